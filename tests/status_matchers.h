// GoogleTest matchers for Status and Result<T> (status.h), so that a failed
// assertion shows the failure's text without `<< s.message()` on each line:
//   EXPECT_THAT(GetIniConfig(path), IsOk());
//   EXPECT_THAT(s, Not(IsOk()));
// A mismatch shows the Status (or the Result's Status) through zarix::PrintTo
// (status.h): OK, or Error("TEXT"). Safe from any thread, like the rest of
// GoogleTest's matchers.
#ifndef ZARIX_TESTS_STATUS_MATCHERS_H_
#define ZARIX_TESTS_STATUS_MATCHERS_H_

#include <gmock/gmock.h>

#include "base/status.h"

namespace zarix::test {

namespace status_matchers_internal {

inline const Status& StatusOf(const Status& s) { return s; }

template <typename T>
const Status& StatusOf(const Result<T>& r) {
  return r.status;
}

}  // namespace status_matchers_internal

// Matches an OK Status, or a Result<T> whose status is OK.
MATCHER(IsOk, negation ? "is not OK" : "is OK") {
  return status_matchers_internal::StatusOf(arg).ok();
}

}  // namespace zarix::test

#endif  // ZARIX_TESTS_STATUS_MATCHERS_H_
