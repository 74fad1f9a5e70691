#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "e2e.h"
#include "re2/re2.h"

namespace zarix::test {

namespace fs = std::filesystem;

std::vector<std::string> ProgramEnv() {
  return {"PATH=/usr/bin:/bin", "TZ=UTC"};
}

namespace {

// The host a request names in its Host header, without the port.
std::string hostName(const RecordedRequest& request) {
  auto header = request.headers.find("host");
  if (header == request.headers.end()) return "";
  const std::string& value = header->second;
  if (!value.empty() && value[0] == '[') {
    return value.substr(0, value.find(']') + 1);
  }
  return value.substr(0, value.find(':'));
}

}  // namespace

Echo::Echo()
    : v4_(FakeServerOptions{true, "server", kEchoAddress4, 443},
          [this](const RecordedRequest& r) { return answer(r, kAddress); }),
      v6_(FakeServerOptions{true, "server", kEchoAddress6, 443},
          [this](const RecordedRequest& r) { return answer(r, kAddress6); }),
      plain_(FakeServerOptions{false, "server", kEchoAddress4, 80},
             [this](const RecordedRequest& r) { return answer(r, kAddress); }) {
}

FakeReply Echo::answer(const RecordedRequest& request, const char* address) {
  Handler fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = host_faults_.find(hostName(request));
    fault = it != host_faults_.end() ? it->second : fault_;
  }
  if (fault) return fault(request);
  FakeReply r;
  r.content_type = "text/plain";
  r.body = std::string(address) + "\n";
  return r;
}

void Echo::SetFault(Handler fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}

void Echo::SetHostFault(const std::string& host, Handler fault) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault) {
    host_faults_[host] = std::move(fault);
  } else {
    host_faults_.erase(host);
  }
}

std::vector<RecordedRequest> Echo::Requests() const {
  std::vector<RecordedRequest> all;
  for (const FakeServer* server : {&v4_, &v6_, &plain_}) {
    std::vector<RecordedRequest> some = server->Requests();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::string DefaultConfigText() {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret +
         "\n\n[domain<www>]\ndomain = example.com\nprefix = www\n\n"
         "[domain<nas>]\ndomain = example.org\nprefix = nas\n";
}

Install::Install(const std::string& config_text) {
  char tmpl[] = "/tmp/zarix-e2e-install-XXXXXX";
  dir_ = mkdtemp(tmpl);
  InstallProgram(Binary());
  std::ofstream(Config()) << config_text;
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

std::function<bool(const std::string& out, const std::string& err)>
LinesAtLeast(std::size_t n) {
  return [n](const std::string& /*out*/, const std::string& err) {
    return CountLines(err) >= n;
  };
}

void ExpectNoSecret(const ChildProcess& zarix) {
  EXPECT_EQ(zarix.out().find(kSecret), std::string::npos);
  EXPECT_EQ(zarix.err().find(kSecret), std::string::npos);
}

std::string Unchanged(const std::string& address) {
  return "公网IP：" + address + "，没有变化";
}
std::string Succeeded(const std::string& record, const std::string& address) {
  return "公网IP：" + address + "，域名记录：" + record + "，刷新成功";
}
std::string Failed(const std::string& record, const std::string& address) {
  return "公网IP：" + address + "，域名记录：" + record + "，刷新失败";
}

}  // namespace zarix::test
