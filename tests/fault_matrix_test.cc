// The fault matrix: the real program against the fakes inside the private
// network (see e2e_main.cc), with one fault in the echo endpoint or the API
// at a time. For each fault the program must log what it logs for that kind
// of failure (nothing for an echo failure, a failure line per record for an
// API failure), keep running, never write the token, stay within a bounded
// peak of memory, and publish the address on the first tick after the fault
// clears. Each case waits for the real
// 30-second tick; ctest runs them side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dnspod/dnspod.h"
#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

// The fakes of one case. The API can be rebuilt with another certificate.
struct Rig {
  Rig() { MakeApi("server"); }

  void MakeApi(const std::string& cert) {
    api.reset();  // free port 443 first
    api = std::make_unique<FakeDnspod>(
        kToken, FakeServerOptions{true, cert, "127.0.0.1", 443});
    api->AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
    api->AddRecord("example.org", {"22", "nas", "A", "198.51.100.2"});
  }

  Echo echo;
  std::unique_ptr<FakeDnspod> api;
};

FakeReply Stall(const RecordedRequest&) {
  FakeReply r;
  r.stall = true;
  return r;
}
FakeReply Reset(const RecordedRequest&) {
  FakeReply r;
  r.reset = true;
  return r;
}
FakeReply Html(int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/html";
  r.body = "<html><body><h1>" + std::to_string(status) +
           " Bad Gateway</h1></body></html>";
  return r;
}
FakeReply Huge(std::size_t bytes) {
  FakeReply r;
  r.content_type = "text/plain";
  r.huge_body = bytes;
  return r;
}
// A well-formed Record.List reply just under the client's 16 MiB limit,
// listing millions of empty records ("{}"): it passes the transport and
// reaches the decoder, which must refuse it without holding a record for
// each.
FakeReply ManyEmptyRecords() {
  static const std::string body = [] {
    const std::string head = R"({"status":{"code":"1"},"records":[{})";
    const std::string tail = "]}";
    const std::size_t limit = kMaxApiReplyBytes;
    std::string text;
    text.reserve(limit);
    text += head;
    while (text.size() + 3 + tail.size() <= limit) text += ",{}";
    text += tail;
    return text;
  }();
  FakeReply r;
  r.body = body;
  return r;
}
FakeReply Redirect(const std::string& location) {
  FakeReply r;
  r.status = 302;
  r.content_type = "text/html";
  r.headers = {{"Location", location}};
  r.body = "<html>moved</html>";
  return r;
}

// The peak resident memory of process `pid` in KiB (VmHWM), or -1 when the
// system does not say.
long PeakResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// No reply may make the program hold more than this at once: its own few
// MiB, and for each of the two cycles' Record.List replies the 16 MiB body
// with the decoding of it. The sanitizers' allocators keep freed memory
// around, so there the figure says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARIX_SANITIZED 1
#endif
#endif
#ifdef ZARIX_SANITIZED
constexpr long kMaxPeakKib = -1;
#else
constexpr long kMaxPeakKib = 256 << 10;
#endif

struct Fault {
  const char* name;
  bool api;  // false: the echo endpoint
  std::function<void(Rig&)> apply;
  std::function<void(Rig&)> clear;
  // How long the first cycle may take to show its outcome.
  int first_cycle_s;
};

void ClearEcho(Rig& rig) { rig.echo.SetFault(nullptr); }
void ClearApi(Rig& rig) { rig.api->SetOverride(nullptr); }
void GoodCert(Rig& rig) { rig.MakeApi("server"); }

const Fault kFaults[] = {
    {"EchoStall", false, [](Rig& r) { r.echo.SetFault(Stall); }, ClearEcho, 13},
    {"EchoReset", false, [](Rig& r) { r.echo.SetFault(Reset); }, ClearEcho, 3},
    {"Echo5xxHtml", false,
     [](Rig& r) {
       r.echo.SetFault([](const RecordedRequest&) { return Html(503); });
     },
     ClearEcho, 3},
    {"EchoHugeBody", false,
     [](Rig& r) {
       r.echo.SetFault([](const RecordedRequest&) { return Huge(1u << 20); });
     },
     ClearEcho, 5},
    {"ApiStall", true, [](Rig& r) { r.api->SetOverride(Stall); }, ClearApi, 25},
    {"ApiReset", true, [](Rig& r) { r.api->SetOverride(Reset); }, ClearApi, 10},
    {"ApiUntrustedCertificate", true, [](Rig& r) { r.MakeApi("untrusted"); },
     GoodCert, 10},
    {"ApiWrongHostName", true, [](Rig& r) { r.MakeApi("wrongname"); }, GoodCert,
     10},
    {"Api502Html", true,
     [](Rig& r) {
       r.api->SetOverride([](const RecordedRequest&) { return Html(502); });
     },
     ClearApi, 10},
    {"ApiMalformedJson", true,
     [](Rig& r) {
       r.api->SetOverride([](const RecordedRequest&) {
         FakeReply f;
         f.body = "{\"status\":{\"code\":\"1\"},\"records\":[";
         return f;
       });
     },
     ClearApi, 10},
    {"ApiRedirectLoop", true,
     [](Rig& r) {
       r.api->SetOverride([](const RecordedRequest& q) {
         return Redirect("https://dnsapi.cn" + q.path);
       });
     },
     ClearApi, 15},
    {"ApiRedirectToHttp", true,
     [](Rig& r) {
       r.api->SetOverride([](const RecordedRequest& q) {
         return Redirect("http://api.ipify.org" + q.path);
       });
     },
     ClearApi, 10},
    // Each record's cycle decodes 16 MiB of records: under ThreadSanitizer
    // on a busy machine the two take more than 20 s.
    {"ApiHugeBody", true,
     [](Rig& r) {
       r.api->SetOverride(
           [](const RecordedRequest&) { return ManyEmptyRecords(); });
     },
     ClearApi, 45},
    {"ApiBodyOverLimit", true,
     [](Rig& r) {
       r.api->SetOverride(
           [](const RecordedRequest&) { return Huge(20u << 20); });
     },
     ClearApi, 20},
    {"ApiNameNotResolved", true, [](Rig&) { SetHostsFile(false); },
     [](Rig&) { SetHostsFile(true); }, 10},
};

// Names the case in test output, instead of the bytes of the struct.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class FaultMatrixTest : public testing::TestWithParam<Fault> {};

TEST_P(FaultMatrixTest, FailsAsExpectedKeepsRunningAndRecovers) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const Fault& fault = GetParam();
  Rig rig;
  fault.apply(rig);
  Install install;
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());

  const std::vector<std::string> failures = {Failed("www.example.com"),
                                             Failed("nas.example.org")};
  if (fault.api) {
    ASSERT_TRUE(zarix.WaitFor(
        [](const std::string&, const std::string& err) {
          return CountLines(err) >= 2;
        },
        seconds(fault.first_cycle_s)))
        << zarix.err();
    EXPECT_EQ(LogMessages(zarix.err()), failures);
  } else {
    zarix.Drain(seconds(fault.first_cycle_s));
    EXPECT_EQ(zarix.err(), "");
    EXPECT_EQ(rig.api->ListCount(), 0);
  }
  EXPECT_TRUE(zarix.Running());

  fault.clear(rig);
  const std::size_t before = CountLines(zarix.err());
  ASSERT_TRUE(zarix.WaitFor(
      [before](const std::string&, const std::string& err) {
        return CountLines(err) >= before + 2;
      },
      seconds(45)))
      << zarix.err();
  std::vector<std::string> lines = LogMessages(zarix.err());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{Succeeded("www.example.com"),
                                      Succeeded("nas.example.org")}));
  EXPECT_EQ(rig.api->Value("example.com", "www"), kAddress);
  EXPECT_EQ(rig.api->Value("example.org", "nas"), kAddress);
  EXPECT_TRUE(zarix.Running());

  const long peak_kib = PeakResidentKib(zarix.pid());
  if (kMaxPeakKib > 0 && peak_kib >= 0) {
    EXPECT_LT(peak_kib, kMaxPeakKib) << "peak resident memory, KiB";
  }

  // The token is in nothing the program wrote, and nothing but plain GETs
  // reached the plain-http port (a redirect to http is never followed).
  ExpectNoSecret(zarix);
  for (const RecordedRequest& r : rig.echo.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zarix::test
