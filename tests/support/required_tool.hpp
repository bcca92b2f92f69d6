#pragma once
// Suites that run a peer or a server from outside the tree (node with the
// js packages, dnsmasq, the Go peer) must not pass by skipping where it is
// missing: that hides a broken setup. They fail, unless the developer asks
// for skips with PEEREXIT_TEST_ALLOW_SKIP=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

namespace peerexit::testing {

inline bool skips_allowed() {
  const char* v = std::getenv("PEEREXIT_TEST_ALLOW_SKIP");
  return v != nullptr && std::string_view(v) == "1";
}

// `missing` says what is missing, empty when everything is there. Returns
// true when the test must end here: it has failed (fatally, so from SetUp
// the body does not run) or, when allowed, been skipped. The caller
// returns at once.
[[nodiscard]] inline bool lacks_tool(std::string_view missing,
                                     std::source_location where = std::source_location::current()) {
  if (missing.empty()) return false;
  const std::string text(missing);
  if (skips_allowed()) {
    GTEST_MESSAGE_AT_(where.file_name(), static_cast<int>(where.line()), text.c_str(),
                      ::testing::TestPartResult::kSkip);
  } else {
    GTEST_MESSAGE_AT_(where.file_name(), static_cast<int>(where.line()),
                      (text + " (set PEEREXIT_TEST_ALLOW_SKIP=1 to skip instead)").c_str(),
                      ::testing::TestPartResult::kFatalFailure);
  }
  return true;
}

}  // namespace peerexit::testing
