#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zarix {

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
  const char* p = line.data();
  std::size_t left = line.size();
  // One write() carries the whole line; the loop only finishes a write that
  // a signal or a full pipe cut short.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zarix
