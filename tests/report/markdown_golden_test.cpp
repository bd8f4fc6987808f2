// The Markdown report, pinned byte for byte. KESTROM_UPDATE_GOLDEN=1 rewrites the files after a
// deliberate change; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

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

}  // namespace
}  // namespace kestrom::testing::report
