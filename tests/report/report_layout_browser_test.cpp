// The HTML report's layout as the real headless Chromium draws it, at 8, 40 and 500
// milestones with hostile names: where the panel is, where the arrows run, how wide the page
// gets and in which order the words after a right-to-left override read. Measured on the page
// Chromium laid out (DevTools) and on its screenshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/report/graph_layout.h"
#include "kestrom-lr/report/render.h"
#include "tests/report/graph_geometry.h"
#include "tests/report/report_fixture.h"
#include "tests/support/chromium.h"
#include "tests/support/lr_env.h"
#include "tests/support/png_image.h"
#include "tests/support/process.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::report {
namespace {

using ::testing::HasSubstr;

// What the page measures, as one JSON value: the sections in order with their tops, the page's
// width, the graph's boxes and every arrow sampled every 3 px along the path Chromium drew.
constexpr std::string_view kMeasure = R"js((() => {
  const top = e => e.getBoundingClientRect().top + window.scrollY;
  const sections = [...document.querySelectorAll('main > section')].map(s => [s.id, top(s)]);
  const svg = document.querySelector('svg.graph');
  const boxes = svg ? [...svg.querySelectorAll('rect.box')].map(
      r => [r.x.baseVal.value, r.y.baseVal.value, r.width.baseVal.value, r.height.baseVal.value])
      : [];
  const edges = svg ? [...svg.querySelectorAll('path.edge')].map(p => {
    const length = p.getTotalLength();
    const n = Math.max(8, Math.ceil(length / 3));
    const points = [];
    for (let i = 0; i <= n; i++) {
      const q = p.getPointAtLength(length * i / n);
      points.push([q.x, q.y]);
    }
    return points;
  }) : [];
  const panel = document.getElementById('attention').getBoundingClientRect();
  return {sections, boxes, edges, width: document.documentElement.scrollWidth,
          panel: [panel.left, panel.top + window.scrollY],
          marks: [...document.querySelectorAll('svg.overview path')].reduce(
              (n, p) => n + (p.getAttribute('d').match(/z/g) || []).length, 0),
          outlined: document.querySelectorAll('svg.overview rect.focus').length,
          cards: document.querySelectorAll('.milestone').length,
          rows: document.querySelectorAll('table.pending tbody tr').length};
})())js";

// Left edges of the first characters of the text right after the panel's FAILED milestone name
// (the one with the override), and of the parts of that milestone's card heading.
constexpr std::string_view kBidi = R"js((() => {
  const lefts = (node, count) => {
    const out = [];
    for (let i = 0; i < Math.min(node.length, count); i++) {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      out.push(r.getBoundingClientRect().left);
    }
    return out;
  };
  const item = document.querySelector('#attention li.a-failed');
  const name = item.querySelector('bdi');
  const after = name.nextSibling;
  const h3 = document.querySelector('#m4 h3');
  const left = e => e.getBoundingClientRect().left;
  return {after: after.textContent, lefts: lefts(after, 16), item: item.textContent,
          heading: [left(h3), left(h3.querySelector('bdi')), left(h3.querySelector('.state'))]};
})())js";

class ReportLayoutBrowserTest : public LrEnv, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    std::string why;
    auto binary = FindChromium(&why);
    if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why << " (scripts/setup.sh installs Chromium)";
    binary_ = *binary;
  }

  // The report of ScaledMission(n) on its fixed clock, written to a file: its path.
  std::string WriteReport(int n) {
    MissionBuilder b = ScaledMission(n);
    ClockAfterBase clock(ScaledNow(n));
    const std::string page = Root() + "/report-" + std::to_string(n) + ".html";
    WriteTextFile(page, lr::report::RenderHtml(lr::report::BuildReport(b.input())));
    return page;
  }

  std::string binary_;
};

std::vector<GraphSegment> Polyline(const Json& points) {
  std::vector<GraphSegment> out;
  for (std::size_t i = 1; i < points.size(); ++i) {
    out.push_back({{points[i - 1][0].get<double>(), points[i - 1][1].get<double>()},
                   {points[i][0].get<double>(), points[i][1].get<double>()}});
  }
  return out;
}

TEST_P(ReportLayoutBrowserTest, PanelFirstArrowsOffTheBoxesPageNarrowWordsInOrder) {
  const int n = GetParam();
  const std::string page = WriteReport(n);

  Chromium browser;
  ASSERT_TRUE(browser.Start(binary_, {.extra_flags = {"--window-size=1280,1800"}}))
      << browser.Stderr();
  auto session = browser.OpenPage("file://" + page);
  ASSERT_TRUE(session) << session.error().message() << "\n" << browser.Stderr();
  ASSERT_TRUE(browser.Send(
      "Emulation.setDeviceMetricsOverride",
      Json{{"width", 1280}, {"height", 1800}, {"deviceScaleFactor", 1}, {"mobile", false}},
      *session));
  auto measured = browser.Evaluate(*session, kMeasure);
  ASSERT_TRUE(measured) << measured.error().message();
  const Json& m = *measured;

  // The panel is the first section and starts on the first screen, above the graph.
  ASSERT_GE(m["sections"].size(), 4u);
  EXPECT_EQ(m["sections"][0][0], "attention");
  EXPECT_EQ(m["sections"][1][0], "graph");
  EXPECT_LT(m["sections"][0][1].get<double>(), 600);

  // A 10 KB name without a space breaks instead of widening the page.
  EXPECT_LT(m["width"].get<double>(), 1600) << n << " milestones";

  // No arrow runs under a box; on the fixed 40-milestone graph they cross less than the index
  // order grid's did.
  std::vector<Box> boxes;
  for (const Json& b : m["boxes"]) {
    boxes.push_back(
        {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()});
  }
  ASSERT_FALSE(boxes.empty());
  ASSERT_FALSE(m["edges"].empty());
  std::vector<std::vector<GraphSegment>> lines;
  for (const Json& e : m["edges"]) {
    lines.push_back(Polyline(e));
    EXPECT_EQ(PointsUnderBoxes(lines.back(), boxes), 0) << "arrow " << lines.size();
  }
  if (n == 40) {
    EXPECT_LT(lr::report::CountSegmentCrossings(lines), IndexGridCrossings(TangledGraph(n)));
  }
  if (n > 60) {
    // One mark per milestone in the overview; untouched PENDING milestones are table rows.
    EXPECT_EQ(m["marks"].get<int>(), n);
    EXPECT_EQ(m["rows"].get<int>(), n - n / 2 - 1);
    EXPECT_LE(boxes.size(), 60u);
    EXPECT_EQ(m["outlined"].get<std::size_t>(), boxes.size()) << "the drawn ones are outlined";
  } else {
    EXPECT_EQ(static_cast<int>(boxes.size()), n);
    EXPECT_EQ(m["cards"].get<int>(), n);
  }

  // The words after the name with the override read left to right, and the card heading keeps
  // label, name and state badge in that order.
  auto bidi = browser.Evaluate(*session, kBidi);
  ASSERT_TRUE(bidi) << bidi.error().message();
  EXPECT_THAT((*bidi)["after"].get<std::string>(), ::testing::StartsWith(" failed after 2 of 2"));
  const Json& lefts = (*bidi)["lefts"];
  ASSERT_GE(lefts.size(), 10u);
  for (std::size_t i = 1; i < lefts.size(); ++i) {
    EXPECT_GT(lefts[i].get<double>(), lefts[i - 1].get<double>()) << "character " << i;
  }
  const Json& heading = (*bidi)["heading"];
  EXPECT_LT(heading[0].get<double>(), heading[1].get<double>());
  EXPECT_LT(heading[1].get<double>(), heading[2].get<double>());
  browser.Close();

  // The screenshot: the page's width, and the panel's red frame where the DOM put the panel.
  const std::string shot = Root() + "/report-" + std::to_string(n) + ".png";
  const std::string profile = Root() + "/shot-profile";
  std::vector<std::string> argv = {binary_};
  for (std::string& flag : HeadlessChromiumFlags(profile)) argv.push_back(std::move(flag));
  argv.insert(argv.end(), {"--window-size=1280,1800", "--screenshot=" + shot, "file://" + page});
  RunResult r = RunProcess({.argv = argv, .cwd = Root(), .timeout = std::chrono::seconds(90)});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string error;
  auto image = ReadPng(shot, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 1280);
  const int x = static_cast<int>(std::lround(m["panel"][0].get<double>())) + 1;
  const int y = static_cast<int>(std::lround(m["panel"][1].get<double>())) + 30;
  ASSERT_LT(y, image->height);
  const std::uint8_t* px = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
  EXPECT_GT(px[0], 170) << "red frame at " << x << "," << y;
  EXPECT_LT(px[1], 90);
  EXPECT_LT(px[2], 90);
  EXPECT_GT(MeasureInk(*image).colours, 50u);
  // KESTROM_REPORT_KEEP=<dir> keeps the pages and their screenshots for a look.
  if (const char* keep = std::getenv("KESTROM_REPORT_KEEP"); keep && *keep) {
    WriteTextFile(std::string(keep) + "/report-" + std::to_string(n) + ".html", ReadTextFile(page));
    WriteTextFile(std::string(keep) + "/report-" + std::to_string(n) + ".png", ReadTextFile(shot));
  }
}

INSTANTIATE_TEST_SUITE_P(Milestones, ReportLayoutBrowserTest, ::testing::Values(8, 40, 500),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param);
                         });

}  // namespace
}  // namespace kestrom::testing::report
