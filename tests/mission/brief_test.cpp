// The brief views of mission status and milestone list against the real binary.
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

// Runs the built binary on missions whose stored records were edited by hand, and compares the
// brief output with exact text and JSON. Each test gets an approved mission from the fixture, then
// rewrites milestone records through EditMilestone, so states and verdicts are known without
// running a workflow. The edits have to come before the commands, since the expected output is
// derived from them. One test pins the format and the verdict words, the other the size of the
// output for a long plan.
class BriefTest : public MissionTest {};

TEST_F(BriefTest, OneEntryPerMilestoneInIndexOrder) {
  // The complexities lead to the fix limits expected below: low gives 2, high gives 4 and medium
  // gives 3. The first entry names no verifiers and is expected to end up with test and review.
  const std::string mid = ApprovedMission(
      R"([{"name": "Core greeting", "description": "core", "complexity": "low"},
          {"name": "CLI", "description": "cli", "complexity": "high", "verifiers": ["review"]},
          {"name": "Docs", "description": "docs", "complexity": "medium",
           "verifiers": ["test", "visual"]}])");
  const auto ids = PlanIds(mid);
  EditMilestone(mid, ids[0], [](Json& m) {
    m["state"] = "VERIFYING";
    m["verification"]["results"]["test"] =
        ParseJson(R"({"passed": true, "last_run": "2030-01-01T00:00:00Z"})");
  });
  EditMilestone(mid, ids[1], [](Json& m) {
    m["state"] = "FIXING";
    m["fix_attempts"] = 1;
    // A false result with a run time reads as failed. The first milestone has no review result at
    // all, which reads as pending.
    m["verification"]["results"]["review"] =
        ParseJson(R"({"passed": false, "last_run": "2030-01-01T00:00:00Z"})");
  });
  // Never run: a result without a run time is no verdict.
  EditMilestone(mid, ids[2], [](Json& m) {
    m["verification"]["results"]["test"] = ParseJson(R"({"passed": true, "last_run": null})");
  });

  // The label is the zero-based index plus one, so M02 here is the entry with index 1 in the JSON
  // check.
  const std::string lines = "M01 " + ids[0] +
                            " VERIFYING Core greeting [fix 0/2; test: passed, review: pending]\n" +
                            "M02 " + ids[1] + " FIXING CLI [fix 1/4; review: failed]\n" + "M03 " +
                            ids[2] + " PENDING Docs [fix 0/3; test: pending, visual: pending]\n";
  EXPECT_EQ(RunOk({"mission", "status", "--mission-id", mid, "--brief"}),
            mid + " PLANNING 0/3 completed: Build the thing\n" + lines);
  EXPECT_EQ(RunOk({"milestone", "list", "--mission-id", mid, "--brief"}),
            mid + " PLANNING 0/3 completed: Build the thing\n" + lines);

  const std::string json = RunOk({"mission", "status", "--mission-id", mid, "--brief", "--json"});
  ASSERT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << "one compact line";
  Json data = ParseJson(json)["data"];
  EXPECT_EQ(data["mission"], ParseJson(R"({"mission_id": ")" + mid + R"(", "state": "PLANNING",
      "description": "Build the thing", "current_milestone_index": 0,
      "progress": {"completed": 0, "total": 3}})"));
  ASSERT_EQ(data["milestones"].size(), 3u);
  // Whole objects are compared, so an added or missing key in a brief entry fails here too.
  EXPECT_EQ(data["milestones"][1], ParseJson(R"({"index": 1, "milestone_id": ")" + ids[1] +
                                             R"(", "name": "CLI", "state": "FIXING",
      "fix_attempts": 1, "max_fix_attempts": 4, "verifiers": {"review": "failed"}})"));

  // The state filter keeps matching entries; progress still counts the whole mission.
  Json listed = ParseJson(RunOk({"milestone", "list", "--mission-id", mid, "--brief", "--json",
                                 "--state", "FIXING"}))["data"];
  ASSERT_EQ(listed["milestones"].size(), 1u);
  EXPECT_EQ(listed["milestones"][0]["milestone_id"], ids[1]);
  EXPECT_EQ(listed["mission"]["progress"]["total"], 3);
}

TEST_F(BriefTest, ThirtyCompletedMilestonesFitInSixKilobytes) {
  std::string defs = "[";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) defs += ",";
    // Counting from 100 keeps the names equally long; the last one, at index 29, is number 129.
    defs += R"({"name": "Milestone number )" + std::to_string(100 + i) +
            R"(", "description": "Deliver part )" + std::to_string(i) +
            R"( of the work", "complexity": "medium", "verifiers": ["test", "review"]})";
  }
  defs += "]";
  const std::string mid = ApprovedMission(defs);
  for (const auto& id : PlanIds(mid)) {
    EditMilestone(mid, id, [](Json& m) {
      m["state"] = "COMPLETED";
      for (const char* v : {"test", "review"}) {
        m["verification"]["results"][v] =
            ParseJson(R"({"passed": true, "last_run": "2030-01-01T00:00:00Z"})");
      }
    });
  }
  Json mission = LoadMission(mid);
  mission["state"] = "COMPLETED";
  // One past the last index, 29, as no milestone is left to work on.
  mission["current_milestone_index"] = 30;
  // Longer than the brief view shows: 300 characters go in and 200 are expected back.
  mission["description"] = std::string(300, 'd');
  SaveMissionJson(mid, mission);

  const std::string brief = RunOk({"mission", "status", "--mission-id", mid, "--brief", "--json"});
  // 6144 bytes over 30 milestones leaves about 204 bytes for each, with the mission header
  // included.
  EXPECT_LE(brief.size(), 6u * 1024) << brief.size();
  Json data = ParseJson(brief)["data"];
  EXPECT_EQ(data["mission"]["description"], std::string(200, 'd'));
  EXPECT_EQ(data["mission"]["progress"], ParseJson(R"({"completed": 30, "total": 30})"));
  EXPECT_EQ(data["milestones"][29]["name"], "Milestone number 129");
}

}  // namespace
}  // namespace kestrom::testing
