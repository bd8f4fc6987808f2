// Suites that need an outside tool (strace, Chromium) skip where it is missing, saying why. Where
// every suite must run (CI sets KESTROM_REQUIRE_ALL_SUITES=1), a missing tool fails the test
// instead, so a machine without it cannot pass by running less.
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

// Skips the test, or fails it where every suite must run. Use where the reason is a missing tool,
// not where the platform cannot have what the test needs (running as root, say).
#define KESTROM_SKIP_WITHOUT_TOOL(why)                                                       \
  do {                                                                                       \
    if (::kestrom::testing::RequireAllSuites()) {                                            \
      GTEST_FAIL() << (why) << " (KESTROM_REQUIRE_ALL_SUITES=1: every suite must run here)"; \
    }                                                                                        \
    GTEST_SKIP() << (why);                                                                   \
  } while (0)
