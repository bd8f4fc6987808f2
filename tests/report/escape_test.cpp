/*
 * Feeds the same input to the HTML, Markdown cell and Mermaid label escapers and compares each
 * result with its own expected text. Every row of the table at the end becomes a separate test of
 * the parameterized suite, so one failing row does not hide the others. Plain and non-ASCII text
 * has to pass through all three unchanged.
 */
#include "kestrom-lr/report/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrom::lr::report {
namespace {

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

// The Markdown cell turns "\r\n" into a single <br>, not two, and Mermaid turns it into one space.
// The last input needs its explicit length of 9, because a plain C string would end at the NUL.
// Its expected literals are split before "bell" because the b would otherwise be read as another
// hex digit of \xBD.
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

}  // namespace
}  // namespace kestrom::lr::report
