// The real program with records of one name on several DNSPod lines ("smart
// resolution"): a section with a line keeps that line's record and never
// another line's, through either API.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_dnspod3.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;

constexpr char kDefaultLine[] = "198.51.100.1";
constexpr char kTelecomLine[] = "198.51.100.2";

// The text goes in unchanged, so it may be a line's name or its number. The section is called
// unicom whatever line it gets, even 电信 in the second test.
std::string LineSection(const std::string& line) {
  return "[domain<unicom>]\ndomain = example.com\nprefix = www\nline = " +
         line + "\n";
}

// Builds the condition for WaitFor. The lambda holds its own copy of the text, because the
// reference parameter may be gone by the time it is called. It matches anywhere in standard error,
// so other log lines do no harm.
std::function<bool(const std::string&, const std::string&)> Logged(
    const std::string& line) {
  return [line](const std::string&, const std::string& err) {
    return err.find(line) != std::string::npos;
  };
}

TEST(LinesTest, TokenApiKeepsTheRecordOfTheLineNamedOrNumbered) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  // Both spellings select record 3: 联通 is its line name, 10=1 its line number. Each pass builds
  // new fakes and a new process, so the second starts from the old values again.
  for (const char* line : {"联通", "10=1"}) {
    SCOPED_TRACE(line);
    Echo echo;
    FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
    // No line is given here; the fake reports this record as 默认, which the expected values rely
    // on.
    api.AddRecord("example.com", {"1", "www", "A", kDefaultLine});
    api.AddRecord("example.com",
                  {"2", "www", "A", kTelecomLine, "电信", "600", "10=0"});
    api.AddRecord("example.com",
                  {"3", "www", "A", "198.51.100.3", "联通", "600", "10=1"});
    Install install(std::string("[common]\nid = 4242\ntoken = ") + kSecret +
                    "\n\n" + LineSection(line));
    ChildProcess zarix({install.Binary(), "-c", install.Config()},
                       ProgramEnv());
    // The log repeats the line as the configuration spells it, so the second pass waits for （10=1）
    // although the record's line is still 联通.
    const std::string label = std::string("www.example.com（") + line + "）";
    ASSERT_TRUE(zarix.WaitFor(Logged(Succeeded(label)), seconds(20)))
        << zarix.err();
    // Comparing the whole list also catches a changed neighbour, a record moved to another line,
    // or one added or removed.
    std::vector<std::string> values;
    for (const FakeRecord& r : api.Records("example.com")) {
      values.push_back(r.line + "=" + r.value);
    }
    EXPECT_EQ(values,
              (std::vector<std::string>{std::string("默认=") + kDefaultLine,
                                        std::string("电信=") + kTelecomLine,
                                        std::string("联通=") + kAddress}));
    EXPECT_TRUE(zarix.Running());
  }
}

TEST(LinesTest, Api3KeepsTheRecordOfTheLineNamed) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  const std::string id = "AKIDlinesTestKeyPairId0000000001";
  const std::string key = "linesTestSecretKeyNeverShown0001";
  Echo echo;
  FakeDnspod3 api(id, key, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {1, "www", "A", kDefaultLine});
  api.AddRecord("example.com", {2, "www", "A", kTelecomLine, "电信", "10=0"});
  api.AddRecord("example.com", {3, "www", "A", "198.51.100.3", "联通", "10=1"});
  Install install("[common]\nsecret_id = " + id + "\nsecret_key = " + key +
                  "\n\n" + LineSection("电信"));
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(
      zarix.WaitFor(Logged(Succeeded("www.example.com（电信）")), seconds(20)))
      << zarix.err();
  std::vector<std::string> values;
  for (const FakeRecord3& r : api.Records("example.com")) {
    values.push_back(r.line + "=" + r.value);
  }
  EXPECT_EQ(values,
            (std::vector<std::string>{std::string("默认=") + kDefaultLine,
                                      std::string("电信=") + kAddress,
                                      std::string("联通=198.51.100.3")}));
  EXPECT_TRUE(zarix.Running());
}

}  // namespace
}  // namespace zarix::test
