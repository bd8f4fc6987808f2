/*
 * Runs tables of good and bad text through the parsers for comma-separated fields, integers,
 * integer lists and booleans. A parser hands back either a value or an error, and the error's
 * wording is compared in full where it is checked. The rule running through the tables is
 * strictness: spaces are not trimmed, and a valid beginning does not excuse what follows it.
 */
#include "kestrom-lr/cli/value_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom::lr::cli {
namespace {

struct CsvCase {
  std::string text;
  std::vector<std::string> fields;
};

TEST(SplitCsvTest, SplitsFieldsAndUnquotes) {
  // Three near-empty inputs differ: no text gives no fields, a pair of quotes gives one empty
  // field, and a lone comma gives two. Inside a quoted field a doubled quote stands for one quote,
  // so "say ""hi""" yields say "hi".
  const CsvCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {" a , b ", {" a ", " b "}},
      {R"("a,b",c)", {"a,b", "c"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {R"("")", {""}},
      {R"(a,"")", {"a", ""}},
      {"\"line1\nline2\",b", {"line1\nline2", "b"}},
      // A line break outside quotes is kept: nothing after it may be dropped.
      {"first\nsecond,third", {"first\nsecond", "third"}},
      {"caf\xc3\xa9,\xe2\x9c\x97", {"caf\xc3\xa9", "\xe2\x9c\x97"}},
  };
  for (const auto& c : cases) {
    auto fields = SplitCsv(c.text);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(fields.has_value()) << c.text << ": " << fields.error().message();
    EXPECT_EQ(*fields, c.fields) << c.text;
  }
}

TEST(SplitCsvTest, RefusesMisplacedQuotes) {
  // The message depends on how the field began. A quote inside a field that began without one is
  // "bare"; a field that began with one must close it right before a comma or the end, so even the
  // space in "a" ,c is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"(a"b)", R"(bare " in non-quoted field)"},
      {R"(x,a")", R"(bare " in non-quoted field)"},
      {R"("abc)", R"(extraneous or missing " in quoted field)"},
      {R"("a"b,c)", R"(extraneous or missing " in quoted field)"},
      {R"("a" ,c)", R"(extraneous or missing " in quoted field)"},
  };
  for (const auto& [text, message] : cases) {
    auto fields = SplitCsv(text);
    ASSERT_FALSE(fields.has_value()) << text;
    EXPECT_EQ(fields.error().message(), message) << text;
  }
}

TEST(ParseIntegerTest, AcceptsSignedDecimalsOnly) {
  EXPECT_EQ(ParseInteger("0").value(), 0);
  EXPECT_EQ(ParseInteger("86400").value(), 86400);
  EXPECT_EQ(ParseInteger("-1").value(), -1);
  EXPECT_EQ(ParseInteger("+7").value(), 7);
  // A leading zero does not switch to octal, which would give 8.
  EXPECT_EQ(ParseInteger("010").value(), 10);
  EXPECT_EQ(ParseInteger("9223372036854775807").value(), 9223372036854775807LL);
  // Written as a subtraction because 9223372036854775808 does not fit a long long, so the minimum
  // cannot be spelled as one negated literal.
  EXPECT_EQ(ParseInteger("-9223372036854775808").value(), -9223372036854775807LL - 1);

  // The last case is one above the maximum: its digits are well formed, so it gets the range
  // message instead of the syntax one.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"("" is not an integer)"},
      {"-", R"("-" is not an integer)"},
      {"abc", R"("abc" is not an integer)"},
      {"12abc", R"("12abc" is not an integer)"},
      {" 1", R"(" 1" is not an integer)"},
      {"0x10", R"("0x10" is not an integer)"},
      {"1.5", R"("1.5" is not an integer)"},
      {"9223372036854775808", R"("9223372036854775808" is out of range)"},
  };
  for (const auto& [text, message] : bad) {
    auto value = ParseInteger(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().message(), message);
  }
}

TEST(ParseIntegerListTest, EveryItemMustBeAnInteger) {
  EXPECT_EQ(ParseIntegerList("0,2").value(), (std::vector<long long>{0, 2}));
  EXPECT_EQ(ParseIntegerList("-1").value(), (std::vector<long long>{-1}));
  // The error quotes just the offending item, not the whole list. An item between two commas is
  // empty and fails too.
  EXPECT_EQ(ParseIntegerList("1,x").error().message(), R"("x" is not an integer)");
  EXPECT_EQ(ParseIntegerList("1,,2").error().message(), R"("" is not an integer)");
  EXPECT_EQ(ParseIntegerList("1, 2").error().message(), R"(" 2" is not an integer)");
}

TEST(ParseBooleanTest, AcceptsTheUsualSpellings) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBoolean(text).value()) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBoolean(text).value()) << text;
  }
  // Mixed case such as tRUE is refused, so the match is against fixed spellings and does not
  // ignore case.
  for (const char* text : {"", "yes", "tRUE", "2"}) {
    EXPECT_FALSE(ParseBoolean(text).has_value()) << text;
  }
  EXPECT_EQ(ParseBoolean("yes").error().message(), R"("yes" is not a boolean (use true or false))");
}

}  // namespace
}  // namespace kestrom::lr::cli
