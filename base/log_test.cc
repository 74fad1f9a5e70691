#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "re2/re2.h"

namespace zarix {
namespace {

TEST(LogTest, LineHasLocalTimePrefixAndOneLineFeed) {
  // 2026-03-04 05:06:07 UTC, shown in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1772600767;
  EXPECT_EQ(Logger::FormatLine(when, "公网IP：1.2.3.4，没有变化\n"),
            "2026/03/04 05:06:07 公网IP：1.2.3.4，没有变化\n");
  EXPECT_EQ(Logger::FormatLine(when, "no line feed"),
            "2026/03/04 05:06:07 no line feed\n");
  EXPECT_EQ(Logger::FormatLine(when, ""), "2026/03/04 05:06:07 \n");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, ConcurrentLinesNeverMix) {
  char path[] = "/tmp/zarix-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        // Long lines make a torn write likely if lines were not written whole.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) log.Log(body + "\n");
      });
    }
    for (std::thread& th : threads) th.join();
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  const RE2 shape("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ([a-h]+)$");
  while (std::getline(in, line)) {
    ++lines;
    std::string body;
    ASSERT_TRUE(RE2::FullMatch(line, shape, &body)) << line.substr(0, 60);
    EXPECT_EQ(body, std::string(3000, body[0])) << line.substr(0, 60);
  }
  EXPECT_EQ(lines, 8 * 200);
  unlink(path);
}

}  // namespace
}  // namespace zarix
