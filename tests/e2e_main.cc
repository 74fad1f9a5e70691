// The main of the whole-program tests. Before any test runs (and before any
// thread starts), the process moves into a private network of its own (see
// netns.h), where the program under test, started unchanged from inside,
// talks to the fakes on ports 443 and 80 through its compiled-in addresses.
// ctest runs each case as a process of its own, so each case has its own
// namespace and cases run side by side. Without the rights to do this (not
// root), every case is skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e.h"
#include "netns.h"

namespace zarix::test {
namespace {

std::string g_skip_reason = "namespaces not set up";

}  // namespace

const std::string& E2eSkipReason() { return g_skip_reason; }

}  // namespace zarix::test

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  if (!listing) {
    zarix::test::g_skip_reason = zarix::test::EnterPrivateNetwork();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
