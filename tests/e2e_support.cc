#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e.h"
#include "re2/re2.h"

namespace zarix::testing {

namespace fs = std::filesystem;

std::vector<std::string> ProgramEnv() { return {"PATH=/usr/bin:/bin", "TZ=UTC"}; }

Echo::Echo()
    : server_(FakeServerOptions{false, "server", "127.0.0.1", 80},
              [this](const RecordedRequest& request) {
                Handler fault;
                {
                  std::lock_guard<std::mutex> lock(mu_);
                  fault = fault_;
                }
                if (fault) return fault(request);
                FakeReply r;
                r.content_type = "text/plain";
                r.body = std::string(kAddress) + "\n";
                return r;
              }) {}

void Echo::SetFault(Handler fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}

Install::Install() {
  char tmpl[] = "/tmp/zarix-e2e-install-XXXXXX";
  dir_ = mkdtemp(tmpl);
  fs::copy_file(ZARIX_BINARY, Binary());
  chmod(Binary().c_str(), 0755);
  std::ofstream(Config()) << "[common]\nid = 4242\ntoken = " << kSecret
                          << "\n\n[domain<www>]\ndomain = example.com\n"
                             "prefix = www\n\n[domain<nas>]\n"
                             "domain = example.org\nprefix = nas\n";
}

Install::~Install() { fs::remove_all(dir_); }

std::vector<std::string> LogMessages(const std::string& err) {
  static const RE2 prefix("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = err.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = err.substr(start, end - start);
    std::string message;
    EXPECT_TRUE(RE2::FullMatch(line, prefix, &message)) << line;
    out.push_back(message);
    start = end + 1;
  }
  return out;
}

std::size_t CountLines(const std::string& err) {
  std::size_t n = 0;
  for (char c : err) n += c == '\n';
  return n;
}

std::string Unchanged() {
  return std::string("公网IP：") + kAddress + "，没有变化";
}
std::string Succeeded(const std::string& record) {
  return std::string("公网IP：") + kAddress + "，域名记录：" + record +
         "，刷新成功";
}
std::string Failed(const std::string& record) {
  return std::string("公网IP：") + kAddress + "，域名记录：" + record +
         "，刷新失败";
}

}  // namespace zarix::testing
