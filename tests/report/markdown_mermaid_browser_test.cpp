// The Markdown report's Mermaid block as a code host renders it: the pinned Mermaid release
// (scripts/setup.sh keeps it, checked) run in the real headless Chromium on the block of missions
// of 8 to 5,000 milestones with hostile names. Mermaid refuses more than 500 arrows and more
// than 50,000 characters by default; every block must render, with one node per milestone named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/json.h"
#include "kestrom-lr/report/render.h"
#include "tests/report/report_fixture.h"
#include "tests/support/chromium.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::report {
namespace {

constexpr const char* kMermaidVersion = "11.17.2";

// $KESTROM_TEST_MERMAID, else where scripts/setup.sh keeps it; "" when neither exists.
std::string MermaidScript() {
  if (const char* path = std::getenv("KESTROM_TEST_MERMAID"); path && *path) return path;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = cache && *cache ? cache : std::string(home ? home : "") + "/.cache";
  const std::string path = base + "/kestrom/mermaid-" + kMermaidVersion + "/mermaid.min.js";
  return TryReadTextFile(path) ? path : "";
}

// The block between "```mermaid" and "```".
std::string MermaidBlock(const std::string& md) {
  const std::string open = "```mermaid\n";
  const std::size_t start = md.find(open);
  if (start == std::string::npos) return "";
  const std::size_t end = md.find("\n```\n", start);
  return md.substr(start + open.size(), end - start - open.size() + 1);
}

TEST(MarkdownMermaidBrowserTest, EveryBlockRenders) {
  std::string why;
  const auto binary = FindChromium(&why);
  if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why << " (scripts/setup.sh installs Chromium)";
  const std::string script = MermaidScript();
  if (script.empty())
    KESTROM_SKIP_WITHOUT_TOOL() << "no Mermaid script (scripts/setup.sh fetches it with npm)";

  Chromium browser;
  const std::string page = browser.ProfileDir() + "/mermaid.html";
  WriteTextFile(page, "<!DOCTYPE html><meta charset=\"utf-8\"><body><script src=\"file://" +
                          script + "\"></script>");
  ASSERT_TRUE(browser.Start(*binary)) << browser.Stderr();
  auto session = browser.OpenPage("file://" + page);
  ASSERT_TRUE(session) << session.error().message() << "\n" << browser.Stderr();
  auto ready = browser.Evaluate(
      *session, "mermaid.initialize({startOnLoad: false, securityLevel: 'strict'}); true");
  ASSERT_TRUE(ready) << ready.error().message();

  for (int n : {8, 40, 500, 5000}) {
    SCOPED_TRACE(std::to_string(n) + " milestones");
    MissionBuilder b = ScaledMission(n);
    ClockAfterBase clock(ScaledNow(n));
    const std::string block =
        MermaidBlock(lr::report::RenderMarkdown(lr::report::BuildReport(b.input())));
    ASSERT_FALSE(block.empty());
    std::size_t declared = 0;
    for (std::size_t pos = 0; (pos = block.find("[\"", pos)) != std::string::npos; ++pos) {
      ++declared;
    }
    // Rendered in the page; the answer is the number of nodes drawn, or Mermaid's refusal.
    const std::string code = "(async () => { try { const {svg} = await mermaid.render('g" +
                             std::to_string(n) + "', " + EncodeCompact(Json(block)) +
                             "); return {nodes: (svg.match(/<g class=\"node /g) || []).length,"
                             " script: (svg.match(/<script/gi) || []).length}; }"
                             " catch (e) { return {error: String(e && e.message || e)}; } })()";
    auto rendered = browser.Evaluate(*session, code, std::chrono::seconds(120));
    ASSERT_TRUE(rendered) << rendered.error().message();
    ASSERT_FALSE(rendered->contains("error")) << (*rendered)["error"].get<std::string>();
    EXPECT_EQ((*rendered)["nodes"].get<std::size_t>(), declared);
    EXPECT_EQ((*rendered)["script"].get<int>(), 0);
  }
  browser.Close();
}

}  // namespace
}  // namespace kestrom::testing::report
