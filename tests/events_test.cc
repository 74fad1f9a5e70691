// The real program reacting to what happens between its ticks, inside the
// private network (see e2e_main.cc): an address change on an interface it
// reads starts a cycle within seconds, a burst of changes starts one cycle,
// and SIGUSR1 starts one at once. Each case checks that its cycle came well
// before the program's first 30-second tick, which would otherwise have
// done the same work.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "fake_dnspod.h"
#include "fake_server.h"
#include "process.h"

namespace zarix::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Well before the first tick, 30 s after the program starts.
constexpr auto kBeforeTick = seconds(25);

std::string IfaceConfig() {
  return std::string("[common]\nid = 4242\ntoken = ") + kSecret +
         "\nipv4_from = iface:br0\n\n"
         "[domain<www>]\ndomain = example.com\nprefix = www\ntype = A\n";
}

// Runs each shell command, failing the case at the first that fails.
void RunCommands(const std::vector<std::string>& commands) {
  for (const std::string& c : commands) {
    ASSERT_EQ(std::system(c.c_str()), 0) << c;
  }
}

// Bridges (this kernel may lack the dummy driver): br0 holding the public
// address 198.51.100.9, which the program publishes, and br1 without one.
void MakeInterfaces() {
  RunCommands({"ip link add br0 type bridge", "ip link add br1 type bridge",
               "ip addr add 198.51.100.9/24 dev br0"});
}

TEST(EventsTest, AddressChangeOnAnInterfaceIsPublishedWithinSeconds) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  MakeInterfaces();
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "192.0.2.1"});
  Install install(IfaceConfig());
  const Clock::time_point start = Clock::now();
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(10))) << zarix.err();
  EXPECT_EQ(api.Value("example.com", "www"), "198.51.100.9");

  const Clock::time_point changed = Clock::now();
  RunCommands({"ip addr del 198.51.100.9/24 dev br0",
               "ip addr add 198.51.100.10/24 dev br0"});
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(15))) << zarix.err();
  const Clock::time_point seen = Clock::now();
  EXPECT_EQ(LogMessages(zarix.err()),
            (std::vector<std::string>{
                Succeeded("www.example.com", "198.51.100.9"),
                Succeeded("www.example.com", "198.51.100.10")}));
  EXPECT_EQ(api.Value("example.com", "www"), "198.51.100.10");
  EXPECT_LT(seen - changed, seconds(10));
  EXPECT_LT(seen - start, kBeforeTick) << "the tick, not the change, did it";
  EXPECT_TRUE(zarix.Running());
}

TEST(EventsTest, BurstOfAddressChangesStartsOneCycle) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  MakeInterfaces();
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "192.0.2.1"});
  Install install(IfaceConfig());
  const Clock::time_point start = Clock::now();
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(1), seconds(10))) << zarix.err();
  zarix.Drain(seconds(2));  // nothing pending from the start

  // Ten addresses on another interface, added back to back.
  RunCommands(
      {"for i in 1 2 3 4 5 6 7 8 9 10; do "
       "ip addr add 10.9.0.$i/24 dev br1 || exit 1; done"});
  // Long enough for the settle time and several gaps between cycles.
  zarix.Drain(seconds(12));
  ASSERT_LT(Clock::now() - start, kBeforeTick) << "too slow to tell";
  // The first cycle, then exactly one for the whole burst.
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com", "198.51.100.9"),
                                Unchanged("198.51.100.9")}));
  EXPECT_EQ(api.DdnsCount(), 1);
  EXPECT_TRUE(zarix.Running());
}

TEST(EventsTest, SigusrOneStartsACycleAtOnce) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install;
  const Clock::time_point start = Clock::now();
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(10))) << zarix.err();
  const std::size_t asked = echo.Requests().size();

  ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(3), seconds(10))) << zarix.err();
  EXPECT_LT(Clock::now() - start, kBeforeTick) << "the tick, not the signal";
  EXPECT_EQ(
      LogMessages(zarix.err()),
      (std::vector<std::string>{Succeeded("www.example.com"),
                                Succeeded("nas.example.org"), Unchanged()}));
  EXPECT_EQ(echo.Requests().size(), asked + 1);
  EXPECT_TRUE(zarix.Running());
}

// A hook may fire while the program is still starting: the signal must not
// end it, and the first cycle still comes.
TEST(EventsTest, SigusrOneDuringStartDoesNotEndTheProgram) {
  ZARIX_SKIP_WITHOUT_NAMESPACE();
  Echo echo;
  FakeDnspod api(kToken, FakeServerOptions{true, "server", "127.0.0.1", 443});
  api.AddRecord("example.com", {"11", "www", "A", "198.51.100.1"});
  api.AddRecord("example.org", {"22", "nas", "A", kAddress});
  Install install;
  ChildProcess zarix({install.Binary(), "-c", install.Config()}, ProgramEnv());
  // The banner comes once the program has set its signals up.
  ASSERT_TRUE(zarix.WaitFor(
      [](const std::string& out, const std::string&) {
        return out.find("welcome to our website ") != std::string::npos;
      },
      seconds(10)));
  ASSERT_EQ(kill(zarix.pid(), SIGUSR1), 0);
  ASSERT_TRUE(zarix.WaitFor(LinesAtLeast(2), seconds(10))) << zarix.err();
  // The signal's cycle may come after the first one and add its unchanged
  // line.
  std::vector<std::string> lines = LogMessages(zarix.err());
  lines.resize(2);
  EXPECT_EQ(lines, (std::vector<std::string>{Succeeded("www.example.com"),
                                             Succeeded("nas.example.org")}));
  EXPECT_TRUE(zarix.Running());
}

}  // namespace
}  // namespace zarix::test
