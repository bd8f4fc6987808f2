/*
 * Checks that Wrap puts its context and a colon before the message.
 */
#include <gtest/gtest.h>

#include "common/error.h"

TEST(ErrorTest, WrapPrefixesContext) {
  kestrom::Result<int> r = kestrom::Wrap(kestrom::Error("boom"), "load mission");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "load mission: boom");
}
