/*
 * Pins the text helpers with tables of input and expected result: quoting, control escaping, list
 * formatting, UTF-8 counting and cutting, trimming, ASCII case and affixes. Inputs deliberately
 * include broken UTF-8, because these functions must give a defined result for any bytes. Each
 * test stands alone and shares no state.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrom {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

TEST(QuoteTest, Table) {
  // The expected side uses raw strings, so a backslash there is a literal character of the output.
  // The control-byte input passes an explicit length of 4, since a plain literal would stop at its
  // leading NUL. "a\xff" and "b" are separate literals because a hex escape would otherwise take
  // the b as another digit.
  const Cases cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"<&>'", R"("<&>'")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\u0085\u009f", R"("\u0085\u009f")"},  // C1 controls
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff\u200b\u202e\u00ad", R"("\ufeff\u200b\u202e\u00ad")"},
      {"nb\u00a0sp\u3000", R"("nb\u00a0sp\u3000")"},  // spaces other than U+0020
      {"\ue000", R"("\ue000")"},                      // private use
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},  // a real replacement character is printable
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: each byte
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  // The message shows want, which is readable where the raw input may hold control bytes.
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(EscapeControlsTest, Table) {
  // Quotes and backslashes pass through unchanged, so the result cannot be turned back into the
  // input: a real newline and a typed \n look alike.
  const Cases cases = {
      {"ordinary \"text\" with \\ and \u00e9", "ordinary \"text\" with \\ and \u00e9"},
      {"two\nlines\r\n", R"(two\nlines\r\n)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"bad\xff", R"(bad\xff)"},
      {"\u2028\u202e", R"(\u2028\u202e)"},
      {"\x7f\u0085\u009f", R"(\x7f\u0085\u009f)"},
      {"\u2029\u202a\u202d\u2066\u2069", R"(\u2029\u202a\u202d\u2066\u2069)"},
      // Characters that are not controls stay, even where Quote escapes them.
      {"a\u00a0b\u200bc\u00ad\u2065\u206a\ufeff\U000e0001",
       "a\u00a0b\u200bc\u00ad\u2065\u206a\ufeff\U000e0001"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << want;
}

TEST(ListFormatTest, Lists) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are neither quoted nor escaped: "b c" reads like two items, and the empty last one
  // leaves a space before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatIntList({}), "[]");
  EXPECT_EQ(FormatIntList({1, -2, 30}), "[1 -2 30]");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(Utf8Test, CountAndPrefix) {
  const std::string text = "a\u00e9\u65e5\U0001F600z";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(Utf8Count(text), 5u);
  EXPECT_EQ(Utf8Count(""), 0u);
  // One for a, one for the stray ff, and one each for the two bytes of the cut-off sequence: 4.
  EXPECT_EQ(Utf8Count("a\xff\xe2\x82"), 4u);  // each invalid byte counts once

  // The limit counts characters, not bytes: 3 gives 6 bytes of this text. Limits past the end
  // return the whole text.
  const Cases prefixes = {
      {Utf8Prefix(text, 0), ""},
      {Utf8Prefix(text, 1), "a"},
      {Utf8Prefix(text, 2), "a\u00e9"},
      {Utf8Prefix(text, 3), "a\u00e9\u65e5"},
      {Utf8Prefix(text, 4), "a\u00e9\u65e5\U0001F600"},
      {Utf8Prefix(text, 5), text},
      {Utf8Prefix(text, 100), text},
      {Utf8Prefix("\xff\xfe"
                  "ab",
                  3),
       "\xff\xfe"
       "a"},
  };
  for (const auto& [got, want] : prefixes) EXPECT_EQ(got, want);
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  // Trimming works on whole characters at both ends, leaves inner spaces alone, and stops at an
  // invalid byte instead of dropping it.
  const Cases cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  word  ", "word"},
      {"\u00a0\u3000in side\u2028\u0085\u205f", "in side"},
      {"\u2000\u200a x \u202f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},
      {"\u00e9 ", "\u00e9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(AsciiCaseTest, OnlyAsciiLettersChange) {
  // The accented letter keeps its case, so these are not suited to caseless comparison of general
  // text.
  EXPECT_EQ(AsciiLower("MiXeD 123 \u00c9"), "mixed 123 \u00c9");
  EXPECT_EQ(AsciiUpper("MiXeD 123 \u00e9"), "MIXED 123 \u00e9");
}

TEST(AffixTest, StartsEnds) {
  EXPECT_TRUE(StartsWith("milestone", "mile"));
  EXPECT_TRUE(StartsWith("x", ""));
  EXPECT_FALSE(StartsWith("mi", "mile"));
  EXPECT_TRUE(EndsWith("plan.json", ".json"));
  EXPECT_FALSE(EndsWith("json", ".json"));
}

}  // namespace
}  // namespace kestrom
