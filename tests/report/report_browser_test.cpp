// The HTML report as a browser shows it: rendered by the real headless Chromium, read back as
// the DOM it built and as a screenshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrom-lr/report/render.h"
#include "tests/report/report_fixture.h"
#include "tests/support/chromium.h"
#include "tests/support/lr_env.h"
#include "tests/support/png_image.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One headless Chromium run of binary on a fresh profile, with the shared quiet flags.
RunResult RunChromium(const LrSandbox& sandbox, const std::string& binary,
                      std::vector<std::string> args) {
  static int profiles = 0;
  const std::string profile = sandbox.Root() + "/chromium-" + std::to_string(++profiles);
  std::vector<std::string> argv = {binary};
  for (std::string& flag : HeadlessChromiumFlags(profile)) argv.push_back(std::move(flag));
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess({.argv = argv, .cwd = sandbox.Root(), .timeout = std::chrono::seconds(90)});
}

// Text as the DOM serializer writes it inside an element.
std::string SerializedText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Values of every ` name="..."` attribute (the serializer always writes double quotes).
std::vector<std::string> AttributeValues(const std::string& dom, const std::string& name) {
  std::vector<std::string> values;
  const std::string key = " " + name + "=\"";
  for (std::size_t pos = 0; (pos = dom.find(key, pos)) != std::string::npos;) {
    pos += key.size();
    const std::size_t end = dom.find('"', pos);
    values.push_back(dom.substr(pos, end - pos));
    pos = end;
  }
  return values;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class ReportBrowserTest : public LrEnv {
 protected:
  void SetUp() override {
    std::string why;
    auto binary = FindChromium(&why);
    if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why << " (scripts/setup.sh installs Chromium)";
    chromium_ = *binary;
    MissionBuilder b = RunningMission();
    // Enough milestones for the graph to wrap into a second and third row.
    for (int i = 0; i < 9; ++i) {
      b.Add("Step " + std::to_string(i + 6) + " \"quoted\" & more", "More work.",
            {static_cast<long long>(3 + i)});
      b.input().mission.Plan->Milestones->push_back(b.input().milestones.back().MilestoneID);
    }
    b.input().mission.Workspace = Workspace();
    input_ = b.input();
    WriteToStore(input_, StateDir());
    RunResult r = Run({"mission", "report", "--mission-id", input_.mission.MissionID});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    report_ = r.out.substr(0, r.out.size() - 1);
  }

  std::string chromium_;
  ReportInput input_;
  std::string report_;
};

TEST_F(ReportBrowserTest, DomHoldsEveryMilestoneAndNothingThatRunsOrCallsOut) {
  RunResult r = RunChromium(*this, chromium_, {"--dump-dom", "file://" + report_});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string& dom = r.out;
  ASSERT_THAT(dom, HasSubstr("<footer>")) << "the whole page was parsed";

  for (const auto& m : input_.milestones) {
    const std::string label = "M" + std::to_string(m.Index + 1);
    EXPECT_THAT(dom,
                HasSubstr("<h3>" + label + " <bdi>" + SerializedText(m.Name) +
                          "</bdi> <span class=\"state st-" + m.State + "\">" + m.State + "</span>"))
        << label;
  }
  // Record texts stayed text: no element came from a name, a summary or a description.
  EXPECT_THAT(Lower(dom), Not(HasSubstr("<script")));
  EXPECT_THAT(dom, Not(HasSubstr("<b>")));
  EXPECT_THAT(dom, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));

  EXPECT_THAT(dom, Not(HasSubstr("http://")));
  EXPECT_THAT(dom, Not(HasSubstr("https://")));
  EXPECT_TRUE(AttributeValues(dom, "src").empty());
  for (const std::string& href : AttributeValues(dom, "href")) {
    EXPECT_EQ(href.substr(0, 1), "#") << "href=" << href;
  }
  for (std::size_t pos = 0; (pos = dom.find("url(", pos)) != std::string::npos; ++pos) {
    EXPECT_EQ(dom.substr(pos, 5), "url(#") << dom.substr(pos, 40);
  }

  const std::string graph = "<svg class=\"graph\" width=\"";
  const std::size_t width = dom.find(graph);
  ASSERT_NE(width, std::string::npos);
  EXPECT_LE(std::stoi(dom.substr(width + graph.size(), 8)), 1200);
}

// Rendered on the fixed clock, so the picture (kept in docs/ for the README) is the same on every
// run and its timeline spans the mission's few hours, not the months since the fixture's dates.
TEST_F(ReportBrowserTest, ScreenshotShowsAPage) {
  const std::string page = Root() + "/fixed-clock.html";
  {
    ReportInput input = input_;
    input.mission.Workspace = "/home/ada/greet";
    ClockAfterBase clock(kRunningNow);
    WriteTextFile(page, lr::report::RenderHtml(lr::report::BuildReport(input)));
  }
  const std::string shot = Root() + "/report.png";
  RunResult r = RunChromium(*this, chromium_,
                            {"--window-size=1280,1800", "--screenshot=" + shot, "file://" + page});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string error;
  auto image = ReadPng(shot, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 1280);
  const InkStats ink = MeasureInk(*image);
  // A blank or unstyled page has almost no ink and few colours; the report's boxes, bars and
  // badges give both.
  EXPECT_GT(ink.ink_share, 0.05);
  EXPECT_GT(ink.colours, 50u);
  // The README's picture is this screenshot: KESTROM_REPORT_SCREENSHOT=docs/report.png keeps it.
  if (const char* keep = std::getenv("KESTROM_REPORT_SCREENSHOT"); keep && *keep) {
    WriteTextFile(keep, ReadTextFile(shot));
  }
}

}  // namespace
}  // namespace kestrom::testing::report
