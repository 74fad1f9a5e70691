#include "base/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "status_matchers.h"

namespace zarix {
namespace {

using test::IsOk;
using testing::Not;
using testing::StartsWith;

// Each way a function makes its Result, written as a caller would.
Result<std::string> ReturnsLiteral() { return "192.0.2.1"; }
Result<std::string> ReturnsString() {
  std::string ip = "2001:db8::1";
  return ip;
}
Result<std::string> ReturnsDefault() { return {}; }
Result<std::string> ReturnsError() { return Status::Error("ip not found"); }
Result<std::string> PassesUp(Status s) { return s; }

TEST(StatusTest, ResultHoldsAValueOrAFailure) {
  struct Case {
    const char* name;
    Result<std::string> got;
    bool ok;
    std::string value;
    std::string message;
  } cases[] = {
      {"literal", ReturnsLiteral(), true, "192.0.2.1", ""},
      {"string", ReturnsString(), true, "2001:db8::1", ""},
      {"empty braces", ReturnsDefault(), true, "", ""},
      {"error", ReturnsError(), false, "", "ip not found"},
      {"failure passed up", PassesUp(Status::Error("timed out")), false, "",
       "timed out"},
      {"failure with empty text", PassesUp(Status::Error("")), false, "", ""},
      {"OK status without a value is a failure", PassesUp(Status()), false, "",
       "Result made from an OK Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.ok(), c.ok);
    EXPECT_EQ(c.got.status.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*c.got, c.value);
    }
    EXPECT_EQ(c.got.status.message(), c.message);
  }
}

TEST(StatusDeathTest, ReadingTheValueOfAFailureEndsTheProcess) {
  // A failure read as a value would otherwise pass an empty address or list
  // on as if it had been made.
  const Result<std::string> failed = ReturnsError();
  EXPECT_DEATH((void)failed.value(), "value of a failed Result");
  EXPECT_DEATH((void)*ReturnsError(), "value of a failed Result");
  Result<std::vector<int>> empty = Status::Error("no list");
  EXPECT_DEATH((void)empty->size(), "value of a failed Result");
}

TEST(StatusTest, ResultTakesAMoveOnlyValue) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_THAT(r, IsOk());
  ASSERT_NE(r.value(), nullptr);
  EXPECT_EQ(*r.value(), 7);
}

TEST(StatusTest, ErrnoStatusNamesContextAndError) {
  struct Case {
    const char* name;
    std::string context;
    int err;
    std::string want;
  } cases[] = {
      {"missing file", "open /etc/zarix.ini", ENOENT,
       "open /etc/zarix.ini: No such file or directory"},
      {"no permission", "open /etc/zarix.ini", EACCES,
       "open /etc/zarix.ini: Permission denied"},
      {"no context", "", ENOENT, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ErrnoStatus(c.context, c.err);
    EXPECT_THAT(s, Not(IsOk()));
    EXPECT_EQ(s.message(), c.want);
  }
}

TEST(StatusTest, ErrnoStatusFailsWhateverTheNumber) {
  // The systems word these differently; what matters is that the context
  // stays and something follows it.
  for (int err : {0, -1, 123456}) {
    SCOPED_TRACE(err);
    Status s = ErrnoStatus("read", err);
    EXPECT_THAT(s, Not(IsOk()));
    EXPECT_THAT(s.message(), StartsWith("read: "));
    EXPECT_GT(s.message().size(), std::string("read: ").size());
  }
}

TEST(StatusTest, FailedAssertionsShowTheText) {
  struct Case {
    const char* name;
    std::string printed;
    std::string want;
  } cases[] = {
      {"OK status", testing::PrintToString(Status()), "OK"},
      {"failed status",
       testing::PrintToString(Status::Error("no route to host")),
       "Error(\"no route to host\")"},
      {"OK result", testing::PrintToString(ReturnsLiteral()), "OK"},
      {"failed result", testing::PrintToString(ReturnsError()),
       "Error(\"ip not found\")"},
      {"matcher", testing::DescribeMatcher<Status>(IsOk()), "is OK"},
      {"negated matcher", testing::DescribeMatcher<Status>(Not(IsOk())),
       "is not OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.printed, c.want);
  }
  EXPECT_THAT(ReturnsLiteral(), IsOk());
  EXPECT_THAT(ReturnsError(), Not(IsOk()));
}

}  // namespace
}  // namespace zarix
