// The approval steps called directly: staged milestone replacement under storage failures, the
// readiness gate's refusal, and definition.md rendering.
#include "kestrom-lr/guide/plan_approval.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "common/fileio.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/utils.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::guide {
namespace {

using kestrom::testing::ReadTextFile;
using kestrom::testing::ScopedEnv;
using kestrom::testing::TempDir;
using kestrom::testing::WriteTextFile;
using state::Milestone;
using state::MilestoneDefinition;
using state::Mission;
using state::StorageManager;

// Drives the approval code in-process: fixture tests call applyMilestones and approvePlan on a
// saved mission, and plain tests hand values to the renderer and the dependency check. A failure
// test seeds two milestones, makes the file system refuse a write or a replacement, and compares
// disk and memory with what was there before. Both record the outcome in the Mission they are
// given, so a test keeps a copy when it needs the earlier state.
MilestoneDefinition Def(std::string name) {
  MilestoneDefinition d;
  d.Name = std::move(name);
  // Reads d.Name because name has already been moved from. Def("A") gets the description "does A".
  d.Description = "does " + d.Name;
  d.Complexity = "low";
  return d;
}

// Returns the ids sorted, so callers must sort the list they compare with. A failed load is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and yields
// an empty list.
std::vector<std::string> StoredIds(const StorageManager& store, const std::string& mid) {
  std::vector<std::string> ids;
  auto loaded = store.LoadAllMilestones(mid);
  EXPECT_TRUE(loaded);
  if (!loaded) return ids;
  for (const auto& m : *loaded) ids.push_back(m.MilestoneID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class PlanApprovalTest : public ::testing::Test {
 protected:
  PlanApprovalTest() : env_({{"HOME", home_.path()}}), store_(StorageManager::NewStorageManager()) {
    mission_ = state::NewMission(workspace_.path(), "desc", 86400);
    mission_.Plan = state::MissionPlan{};
    // EXPECT rather than ASSERT, because a constructor cannot hold the return statement that
    // ASSERT expands to.
    EXPECT_TRUE(store_.SaveMission(mission_));
  }

  // A first plan of two approved-looking draft milestones to be replaced.
  std::vector<std::string> SeedOldMilestones() {
    auto applied = applyMilestones(store_, mission_, {Def("Old A"), Def("Old B")});
    EXPECT_TRUE(applied) << applied.error().message();
    return applied->new_ids;
  }

  // Declaration order matters: members are built from top to bottom, so HOME already points into
  // home_ when the default store is created, and they are destroyed in reverse, so the directories
  // outlive the store and the environment override.
  TempDir home_;
  TempDir workspace_;
  ScopedEnv env_;
  StorageManager store_;
  Mission mission_;
};

// Something in the way of a file makes its atomic replacement fail: rename cannot put a file
// over a directory that is not empty.
void BlockWith(const std::string& path) {
  ::unlink(path.c_str());
  // mkdir needs the name to be free, hence the unlink before it. A failed ASSERT returns from this
  // helper only; the calling test goes on.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  WriteTextFile(path + "/keep", "");
}
// Removes the inner file first, since rmdir accepts only an empty directory. The blocked file does
// not come back by itself: the caller has to write its content again.
void Unblock(const std::string& path) {
  ASSERT_EQ(::unlink((path + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
}

TEST_F(PlanApprovalTest, AChangeWhoseContentCannotBeWrittenLeavesTheOldPlanInPlace) {
  auto old_ids = SeedOldMilestones();
  std::sort(old_ids.begin(), old_ids.end());
  const std::string mission_file = ReadTextFile(store_.MissionPath(mission_.MissionID));
  const std::string events = ReadTextFile(store_.EventsPath(mission_.MissionID));
  // applyMilestones may change the mission it is given; on success it fills Plan->Milestones. The
  // copy shows that a failed call leaves the object in memory untouched too.
  const Mission before = mission_;

  // A file-size limit that no record fits in, as a full disk would: the change fails while its
  // content is written, before its journal.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, write returns an error that the code under test can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto applied = applyMilestones(store_, mission_, {Def("A"), Def("B"), Def("C"), Def("D")});
  // Limit and handler are restored before the first assertion, because a failing ASSERT would
  // leave the test with the limit still in force for the tests that follow in this process.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(applied);
  // rfind with position 0 compares the start only, as the rest of the message holds a path and the
  // system's error. The prefix shows that a milestone file failed, not the journal.
  EXPECT_EQ(applied.error().message().rfind("save milestone: write milestone file: write ", 0), 0u)
      << applied.error().message();

  EXPECT_FALSE(PathExists(state::JournalPath(store_, mission_.MissionID)));
  EXPECT_EQ(StoredIds(store_, mission_.MissionID), old_ids);
  EXPECT_EQ(ReadTextFile(store_.MissionPath(mission_.MissionID)), mission_file);
  EXPECT_EQ(ReadTextFile(store_.EventsPath(mission_.MissionID)), events);
  EXPECT_EQ(state::ToJson(mission_), state::ToJson(before));
}

// The mission record cannot be read as the change begins: it fails before its journal, and
// nothing of it is left to complete.
TEST_F(PlanApprovalTest, AMissionRecordInTheWayFailsTheChangeBeforeAnythingIsWritten) {
  auto old_ids = SeedOldMilestones();
  std::sort(old_ids.begin(), old_ids.end());
  const Mission before = mission_;
  const std::string path = store_.MissionPath(mission_.MissionID);
  // Must be read before BlockWith, which deletes the file.
  const std::string mission_file = ReadTextFile(path);
  BlockWith(path);

  auto applied = applyMilestones(store_, mission_, {Def("A")});
  ASSERT_FALSE(applied);
  // Here the failure is reported from the journal step, unlike the size-limit test, where saving a
  // milestone fails.
  EXPECT_EQ(applied.error().message().rfind("write journal: ", 0), 0u) << applied.error().message();
  EXPECT_FALSE(PathExists(state::JournalPath(store_, mission_.MissionID)));
  EXPECT_EQ(state::ToJson(mission_), state::ToJson(before));

  Unblock(path);
  WriteTextFile(path, mission_file);
  ::testing::internal::CaptureStderr();
  // Taking the lock gives any remainder of the failed change a chance to show. It must succeed,
  // print nothing and leave the old ids in the store.
  auto lock = state::LockMission(store_, mission_.MissionID);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(StoredIds(store_, mission_.MissionID), old_ids);
  // No temporary of the failed change is left beside the records.
  for (const auto& dir :
       {store_.MissionDir(mission_.MissionID), store_.MilestoneDir(mission_.MissionID)}) {
    auto entries = ListDir(dir);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_FALSE(IsAtomicTemporaryName(e.name)) << e.name;
  }
}

// Replaces two milestones with three, so the result cannot come from overwriting records one for
// one. The removed and stored ids are compared sorted.
TEST_F(PlanApprovalTest, SuccessfulReplacementReportsTheRemovedRecords) {
  auto old_ids = SeedOldMilestones();
  auto applied = applyMilestones(store_, mission_, {Def("A"), Def("B"), Def("C")});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->new_ids.size(), 3u);
  auto removed = applied->removed_ids;
  std::sort(removed.begin(), removed.end());
  std::sort(old_ids.begin(), old_ids.end());
  EXPECT_EQ(removed, old_ids);
  auto expected = applied->new_ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(StoredIds(store_, mission_.MissionID), expected);
  // Compared unsorted: the plan must list the new ids in the same order as the result does.
  EXPECT_EQ(*mission_.Plan->Milestones, applied->new_ids);

  // An empty list is refused with an error; it is not a way to clear the plan.
  EXPECT_EQ(applyMilestones(store_, mission_, {}).error().message(),
            "milestones list is empty (need at least one milestone)");
}

TEST_F(PlanApprovalTest, BlockedReadinessGateReportsPlanNotReady) {
  const std::string lr = workspace_.path() + "/.kestrom/lr/" + mission_.MissionID;
  WriteTextFile(lr + "/mission-plan.md", "# plan");
  WriteTextFile(lr + "/milestones.json",
                R"([{"name": "A", "description": "a", "complexity": "low"}])");
  // Records saved into a store other than the default one are missing for the gate.
  TempDir other;
  const auto elsewhere = StorageManager::NewStorageManagerWithBaseDir(other.path());
  // approvePlan writes the generated milestone ids into the mission it gets, so the JSON and text
  // runs each take their own copy of the untouched mission_.
  Mission json_copy = mission_;

  // The approval itself prints nothing: the blocked outcome carries the verdict its caller reports.
  ::testing::internal::CaptureStdout();
  auto outcome = approvePlan(elsewhere, json_copy);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(outcome) << outcome.error().message();
  // A refusal by the gate is a successful result with blocked set. ReportPlanNotReady is what
  // turns it into output and an error.
  ASSERT_TRUE(outcome->blocked);
  EXPECT_TRUE(outcome->warnings.empty());
  ::testing::internal::CaptureStdout();
  auto result = commands::ReportPlanNotReady(/*json=*/true, *outcome->blocked);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "plan not ready for approval");
  // The id is generated during approval, so the expected text can only be built from the mission
  // afterwards.
  const std::string id = json_copy.Plan->Milestones->at(0);
  // The comparison covers the whole text, so indentation, the order of the keys and the final
  // newline are fixed as well.
  EXPECT_EQ(out, R"({
  "error": {
    "code": "PLAN_NOT_READY",
    "details": {
      "failed_rules": [
        {
          "name": "milestones_exist",
          "passed": false,
          "reason": "Milestones do not exist on disk: [)" +
                     id + R"(]"
        }
      ]
    },
    "message": "Plan is not ready for approval"
  },
  "success": false
}
)");
  EXPECT_FALSE(json_copy.Plan->Approved);
  // Reloaded from disk: the mission was saved in this store, still unapproved.
  EXPECT_FALSE(elsewhere.LoadMission(mission_.MissionID)->Plan->Approved);

  Mission text_copy = mission_;
  outcome = approvePlan(elsewhere, text_copy);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->blocked);
  ::testing::internal::CaptureStdout();
  result = commands::ReportPlanNotReady(/*json=*/false, *outcome->blocked);
  const std::string text = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "plan not ready for approval");
  EXPECT_EQ(text,
            "Plan is not ready for approval:\n  ✗ milestones_exist: Milestones do not "
            "exist on disk: [" +
                text_copy.Plan->Milestones->at(0) + "]\n");
}

TEST(RenderDefinitionTest, WritesOnlyTheSectionsAMilestoneHas) {
  // Indexes count from 0 and headings from 1, so index 4 gives M5. An empty name falls back to
  // "milestone 5", and an empty description adds nothing.
  Milestone bare = state::NewMilestone("mis_x", "", "", 4, false);
  EXPECT_EQ(state::renderMilestoneDefinitionMarkdown(bare), "# M5: milestone 5\n\n");

  Milestone full = state::NewMilestone("mis_x", " Parser ", "\n  Parse it.  \n", 2, false);
  // Blank strings and the number 7 are dropped. "  a" keeps its leading spaces, which gives a dash
  // followed by three spaces.
  full.Metadata["acceptance_criteria"] = Json::array({"  a", "", " ", 7, "b"});
  // Whole numbers stored as floating point are accepted: 0.0 becomes M1 and 2.0 becomes M3. The
  // second is this milestone itself, so rendering does not check dependencies.
  full.Metadata["depends_on"] = Json::array({0.0, 2.0});
  EXPECT_EQ(state::renderMilestoneDefinitionMarkdown(full),
            "# M3: Parser\n\nParse it.\n\n## Acceptance Criteria\n\n-   a\n- b\n\n"
            "## Depends On\n\n- M1\n- M3\n\n");

  Milestone odd = state::NewMilestone("mis_x", "X", "", 0, false);
  // An empty array and a value that is not an array both leave their section out, heading
  // included.
  odd.Metadata["acceptance_criteria"] = Json::array();
  odd.Metadata["depends_on"] = Json("0");
  EXPECT_EQ(state::renderMilestoneDefinitionMarkdown(odd), "# M1: X\n\n");
}

// Entries are checked from left to right and the first bad one is reported. For index 2, {1, 1, 5}
// stops at the repeated 1 and never reaches 5, while {5, 1, 1} stops at 5 because 5 >= 2.
TEST(DependsOnValidationTest, FirstOffendingEntryDecides) {
  struct Case {
    std::optional<std::vector<long long>> deps;
    long long index;
    std::string error;  // empty: valid
  } cases[] = {
      {std::nullopt, 0, ""},
      {std::vector<long long>{}, 0, ""},
      {std::vector<long long>{0, 1}, 2, ""},
      {std::vector<long long>{0}, 0,
       "milestone[0].depends_on entry 0 is >= milestone's own index 0 (a milestone can only "
       "depend on prior milestones)"},
      {std::vector<long long>{1, -1}, 2,
       "milestone[2].depends_on contains negative index -1 (must be 0-based and >= 0)"},
      {std::vector<long long>{1, 1, 5}, 2, "milestone[2].depends_on contains duplicate index 1"},
      {std::vector<long long>{5, 1, 1}, 2,
       "milestone[2].depends_on entry 5 is >= milestone's own index 2 (a milestone can only "
       "depend on prior milestones)"},
  };
  for (const auto& c : cases) {
    auto r = state::validateDependsOn(c.deps, c.index);
    // A valid result maps to the empty string, so one comparison covers both outcomes and an
    // unexpected error shows its message.
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestrom::lr::guide
