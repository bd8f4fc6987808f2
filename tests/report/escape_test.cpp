/*
 * Pins the exact text the report's escapers produce for HTML, Markdown table cells and Mermaid
 * labels, and which bidirectional controls survive. One table feeds each input to all three
 * escapers, so a character special in one format is also checked for staying as typed where it is
 * harmless. A second table drives StripUnpairedBidi alone, and the checks after it show that the
 * escapers do the same stripping themselves.
 */
#include "kestrom-lr/report/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom::lr::report {
namespace {

// The table below fills the fields by position, so reordering them would compare an escaper with
// another format's text.
struct EscapeCase {
  std::string input;
  std::string html;
  std::string markdown;
  std::string mermaid;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, EachFormat) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(EscapeHtml(c.input), c.html);
  EXPECT_EQ(EscapeMarkdownCell(c.input), c.markdown);
  EXPECT_EQ(EscapeMermaidLabel(c.input), c.mermaid);
}

// The last input gives its length, 9, because it holds a NUL, where a plain literal would end. Its
// expected texts are split before "bell" since the hex escape would otherwise take the b and e as
// further digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(EscapeCase{"plain text, ünïcode — ok", "plain text, ünïcode — ok",
                                 "plain text, ünïcode — ok", "plain text, ünïcode — ok"},
                      EscapeCase{"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;",
                                 "&lt;script&gt;x&lt;/script&gt;",
                                 "#60;script#62;x#60;/script#62;"},
                      EscapeCase{"a | b", "a | b", "a \\| b", "a | b"},
                      EscapeCase{"one\ntwo\r\nthree\rfour", "one\ntwo\r\nthree\rfour",
                                 "one<br>two<br>three<br>four", "one two three four"},
                      EscapeCase{"say \"hi\" & 'bye'", "say &quot;hi&quot; &amp; &#39;bye&#39;",
                                 "say \"hi\" &amp; 'bye'", "say #quot;hi#quot; #38; 'bye'"},
                      // Markdown syntax shows as typed; a Mermaid entity in a name stays literal.
                      EscapeCase{"*b* _i_ `c` [l](u) ~s~ \\", "*b* _i_ `c` [l](u) ~s~ \\",
                                 "\\*b\\* \\_i\\_ \\`c\\` \\[l\\](u) \\~s\\~ \\\\",
                                 "*b* _i_ #96;c#96; [l](u) ~s~ \\"},
                      EscapeCase{"#quot; #1", "#quot; #1", "#quot; #1", "#35;quot; #35;1"},
                      EscapeCase{std::string("nul\0bell\a", 9),
                                 "nul\xEF\xBF\xBD"
                                 "bell\xEF\xBF\xBD",
                                 "nul\xEF\xBF\xBD"
                                 "bell\xEF\xBF\xBD",
                                 "nul bell "}));

// Overrides, embeddings and isolates that a text leaves open are dropped, as are closers of
// nothing; balanced pairs stay.
TEST(StripUnpairedBidi, KeepsOnlyBalancedControls) {
  // PDF closes an override (RLO) or an embedding (LRE); an isolate (FSI) is closed by PDI.
  const std::string rlo = "\u202E";
  const std::string lre = "\u202A";
  const std::string pdf = "\u202C";
  const std::string fsi = "\u2068";
  const std::string pdi = "\u2069";
  struct Case {
    std::string in;
    std::string out;
  };
  // Closing an isolate also ends what was opened inside it: in FSI x RLO y PDI z the PDI pairs
  // with the FSI, so the RLO has no closer left and is dropped.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"evil " + rlo + "name", "evil name"},
      {"a" + rlo + "b" + pdf + "c", "a" + rlo + "b" + pdf + "c"},
      {"a" + pdf + "b" + pdi, "ab"},
      {fsi + "x" + rlo + "y" + pdi + "z", fsi + "xy" + pdi + "z"},
      // A pop inside an isolate pops nothing outside it; the embedding outside stays open.
      {lre + fsi + "x" + pdf + pdi, fsi + "x" + pdi},
      {rlo + rlo + "x" + pdf, rlo + "x" + pdf},
      {"\xE2\x80", "\xE2\x80"},  // a torn sequence is left to the escapes
  };
  for (const Case& c : cases) EXPECT_EQ(StripUnpairedBidi(c.in), c.out) << c.in;
  EXPECT_EQ(EscapeHtml("<" + rlo + ">"), "&lt;&gt;");
  EXPECT_EQ(EscapeMarkdownCell(rlo + "|"), "\\|");
  EXPECT_EQ(EscapeMermaidLabel("#" + rlo), "#35;");
}

}  // namespace
}  // namespace kestrom::lr::report
