// The Markdown report, pinned byte for byte. KESTROM_UPDATE_GOLDEN=1 rewrites the files after a
// deliberate change; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "kestrom-lr/report/render.h"
#include "tests/report/report_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace kestrom::testing::report {
namespace {

struct GoldenCase {
  const char* file;
  std::function<MissionBuilder()> build;
  long long now;
};

MissionBuilder NewMission() {
  MissionBuilder b("Just created");
  b.input().mission.TimeoutSeconds = 3600;
  return b;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.file; }

class MarkdownGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MarkdownGoldenTest, MatchesGoldenFile) {
  const GoldenCase& c = GetParam();
  MissionBuilder builder = c.build();
  ClockAfterBase clock(c.now);
  const std::string rendered = lr::report::RenderMarkdown(lr::report::BuildReport(builder.input()));
  const std::string path = SourceDir() + "/tests/report/golden/" + c.file;
  const char* update = std::getenv("KESTROM_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") WriteTextFile(path, rendered);
  EXPECT_EQ(rendered, ReadTextFile(path)) << "golden file " << path;
}

INSTANTIATE_TEST_SUITE_P(Reports, MarkdownGoldenTest,
                         ::testing::Values(GoldenCase{"running.md", RunningMission, kRunningNow},
                                           GoldenCase{"failed.md", FailedMission, kFailedNow},
                                           // Past its one-hour timeout before any milestone exists.
                                           GoldenCase{"new.md", NewMission, 7200}),
                         [](const ::testing::TestParamInfo<GoldenCase>& param) {
                           std::string name = param.param.file;
                           return name.substr(0, name.find('.'));
                         });

// Unescaped "|" in a line: a table row's cell count.
std::size_t Pipes(const std::string& line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// At every size the file is one a pull request takes: under 60,000 characters, a Mermaid block
// of at most 500 arrows with labels of at most 40 characters, tables whose rows all have the
// header's cells, and no right-to-left override left open by a name.
TEST(MarkdownAtScale, StaysWithinWhatAPullRequestTakes) {
  struct Case {
    int milestones;
    bool summarised;  // PENDING and COMPLETED milestones as tables
    bool cut;         // and their rows cut to fit
    bool reduced;     // the graph of the current, failed and ready milestones only
  };
  for (const Case& c : {Case{8, false, false, false}, Case{40, false, false, false},
                        Case{500, true, false, true}, Case{5000, true, true, true}}) {
    MissionBuilder b = ScaledMission(c.milestones);
    ClockAfterBase clock(ScaledNow(c.milestones));
    const std::string md = lr::report::RenderMarkdown(lr::report::BuildReport(b.input()));
    SCOPED_TRACE(std::to_string(c.milestones) + " milestones");
    EXPECT_LT(Utf8Count(md), 60000u);
    EXPECT_EQ(md.find("\u202E"), std::string::npos) << "the override was not stripped";
    EXPECT_NE(md.find("Evil desrever"), std::string::npos);
    EXPECT_EQ(md.find("summarised in tables") != std::string::npos, c.summarised);
    EXPECT_EQ(md.find("milestones are not listed here") != std::string::npos, c.cut);
    EXPECT_EQ(
        md.find("so this graph shows only the current, failed and ready") != std::string::npos,
        c.reduced);

    const std::vector<std::string> lines = Lines(md);
    std::size_t arrows = 0;
    bool in_mermaid = false;
    std::size_t header_pipes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line == "```mermaid") in_mermaid = true;
      if (line == "```") in_mermaid = false;
      if (in_mermaid && line.find(" --> ") != std::string::npos) ++arrows;
      if (in_mermaid && line.find("[\"") != std::string::npos) {
        const std::size_t open = line.find("[\"") + 2;
        const std::string label = line.substr(open, line.find("<br/>") - open);
        EXPECT_LE(Utf8Count(label), 40u) << line.substr(0, 80);
      }
      if (line.starts_with("|")) {
        if (i == 0 || !lines[i - 1].starts_with("|")) header_pipes = Pipes(line);
        EXPECT_EQ(Pipes(line), header_pipes) << line.substr(0, 120);
      }
    }
    EXPECT_GT(arrows, 0u);
    EXPECT_LE(arrows, 500u);
  }
}

}  // namespace
}  // namespace kestrom::testing::report
