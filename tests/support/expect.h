// Assertions shared by the command tests: texts with run-dependent digits, ordinary errors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/process.h"

namespace kestrom::testing {

// pattern == text, where each "*" in pattern stands for a run of one or more decimal digits
// (elapsed seconds that depend on how long a run took).
inline bool MatchesWithDigits(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      size_t digits = 0;
      while (t + digits < text.size() && text[t + digits] >= '0' && text[t + digits] <= '9') {
        ++digits;
      }
      if (digits == 0) return false;
      t += digits;
      ++p;
      continue;
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

// An ordinary error: exit status 1, nothing on stdout (unless allowed), and stderr holding
// "Error: <message>" first and the message again on the last line.
inline void ExpectCommandError(const RunResult& r, const std::string& message,
                               bool allow_stdout = false) {
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  if (!allow_stdout) {
    EXPECT_EQ(r.out, "") << Describe(r);
  }
  EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << Describe(r);
  EXPECT_TRUE(r.err.ends_with("\n" + message + "\n")) << Describe(r);
}

}  // namespace kestrom::testing
