#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zarix {

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write() that takes nothing would take nothing the next time either:
    // give up rather than spin.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Logger::FormatLine(std::time_t when, std::string_view message) {
  std::tm local{};
  char prefix[64] = "";
  if (localtime_r(&when, &local) != nullptr) {
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
  }
  std::string line = prefix;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Logger::Log(std::string_view message) {
  const std::string line = FormatLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(mu_);
  (void)WriteAll(fd_, line);
}

}  // namespace zarix
