// Suites that need an outside tool (strace, Chromium, git) skip where it is missing, saying why.
// Where every suite must run (CI sets KESTROM_REQUIRE_ALL_SUITES=1), a missing tool fails the
// test instead, so a machine without the tool cannot pass by running less.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kestrom::testing {

inline bool RequireAllSuites() {
  const char* value = std::getenv("KESTROM_REQUIRE_ALL_SUITES");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace kestrom::testing

// Like GTEST_SKIP(), streamed the same way (`KESTROM_SKIP_WITHOUT_TOOL() << why;`), but a fatal
// failure where every suite must run. Only for a missing tool, not for what the platform cannot
// have (running as root, say).
#define KESTROM_SKIP_WITHOUT_TOOL()                                                            \
  return ::testing::internal::AssertHelper(                                                    \
             ::kestrom::testing::RequireAllSuites() ? ::testing::TestPartResult::kFatalFailure \
                                                    : ::testing::TestPartResult::kSkip,        \
             __FILE__, __LINE__,                                                               \
             ::kestrom::testing::RequireAllSuites()                                            \
                 ? "KESTROM_REQUIRE_ALL_SUITES=1, but this suite cannot run here"              \
                 : "") = ::testing::Message()
