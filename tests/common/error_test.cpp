#include "common/error.h"

#include <gtest/gtest.h>

namespace kestrom {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return std::unexpected(Error("missing", ErrorKind::kNotFound));
  return 7;
}

// Each step either passes its value on or stops at the first failure, with or without context.
Result<int> Steps(bool first, bool second) {
  KESTROM_TRY(Parse(first));
  KESTROM_TRY_WRAP(Parse(second), "read second");
  return 1;
}

TEST(ErrorTest, TryPropagatesAndTryWrapAddsContextKeepingTheKind) {
  EXPECT_EQ(Steps(true, true).value(), 1);

  const auto plain = Steps(false, true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "missing");

  const auto wrapped = Steps(true, false);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "read second: missing");
  EXPECT_TRUE(wrapped.error().IsNotFound());
}

}  // namespace
}  // namespace kestrom
