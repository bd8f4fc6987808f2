// The four mission gates, evaluated directly on records built here. The existence check reads the
// default store, so HOME points at a temporary directory.
#include "kestrom-lr/state/gate_mission.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/timeutil.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "tests/support/clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::state {
namespace {

using kestrom::testing::FixedClock;
using kestrom::testing::ScopedEnv;
using kestrom::testing::TempDir;
using kestrom::testing::WriteTextFile;

// Calls the gate functions on missions and milestones built in memory and checks the name, outcome
// and exact reason of their rules, as well as whether the gate as a whole is blocked. The approval
// and start gates look records up in the store, so PlanWith saves some of them under the temporary
// HOME. The completion and failure gates receive a list of loaded milestones instead, which
// WithState and Planned build without saving. The first three gates need their rules to pass
// together, whereas the failure gate opens as soon as one rule passes.
std::vector<std::string> Names(const std::vector<GateRule>& rules) {
  std::vector<std::string> names;
  for (const auto& r : rules) names.push_back(r.Name);
  return names;
}

class MissionGateTest : public ::testing::Test {
 protected:
  MissionGateTest() : env_({{"HOME", home_.path()}}) {
    mission_ = NewMission(workspace_.path(), "desc", 86400);
  }

  // Gives the mission a plan listing n milestones; the first `stored` of them get record files.
  std::vector<std::string> PlanWith(int n, int stored) {
    // Replaces the previous plan entirely, including its approval, so a test that needs an
    // approved plan sets the flag after this call. Records saved by an earlier call stay on disk
    // but are no longer listed.
    mission_.Plan = MissionPlan{};
    mission_.Plan->Milestones = std::vector<std::string>{};
    const auto store = StorageManager::NewStorageManager();
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Milestone m = NewMilestone(mission_.MissionID, "m", "d", i, false);
      if (i < stored) {
        // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(store.SaveMilestone(m));
      }
      // Listed whether or not it was saved, which is how a plan comes to name a milestone without
      // a record.
      ids.push_back(m.MilestoneID);
      mission_.Plan->Milestones->push_back(m.MilestoneID);
    }
    return ids;
  }

  // The plan document lives in the workspace, while the milestone records live under HOME; the two
  // temporary directories keep them apart.
  std::string PlanPath() const {
    return workspace_.path() + "/.kestrom/lr/" + mission_.MissionID + "/mission-plan.md";
  }

  TempDir home_;
  TempDir workspace_;
  // Must stay below home_: members are initialised in declaration order and the constructor reads
  // home_.path() for it. Destruction runs in reverse, so HOME is restored before the directory
  // goes away.
  ScopedEnv env_;
  Mission mission_;
};

TEST_F(MissionGateTest, ApprovalGateWithoutAPlan) {
  GateResult g = GateMissionPlanReadyForApproval(mission_);
  EXPECT_EQ(g.Transition, "approve-plan");
  EXPECT_TRUE(g.IsBlocked());
  // Without a plan the gate still evaluates and reports all four rules instead of stopping at the
  // first failure.
  ASSERT_EQ(g.Rules.size(), 4u);
  EXPECT_EQ(Names(g.Rules), (std::vector<std::string>{"plan_exists", "plan_content_present",
                                                      "has_milestones", "milestones_exist"}));
  EXPECT_EQ(g.Rules[0].Reason, "Plan must be initialised (run `mission create` first)");
  EXPECT_EQ(g.Rules[1].Reason, "Plan not initialised yet (`plan_exists` must pass first)");
  EXPECT_EQ(g.Rules[2].Reason,
            "Plan must contain at least one milestone (write them to workspace "
            "`.kestrom/lr/<mission-id>/milestones.json` before `mission approve-plan`)");
  // Passes because there are no ids to look up; the lack of milestones is reported by
  // has_milestones alone.
  EXPECT_TRUE(g.Rules[3].Passed);
  EXPECT_EQ(g.Rules[3].Reason, "");
  EXPECT_EQ(Names(g.FailedRules()),
            (std::vector<std::string>{"plan_exists", "plan_content_present", "has_milestones"}));
}

TEST_F(MissionGateTest, ApprovalGateChecksThePlanDocumentAndTheRecords) {
  // Three planned and one stored, so ids[1] and ids[2] are the ones the last rule must list, in
  // plan order and separated by a space.
  const auto ids = PlanWith(3, 1);
  GateResult g = GateMissionPlanReadyForApproval(mission_);
  EXPECT_EQ(g.Rules[1].Reason,
            "mission-plan.md missing or unreadable at " + PlanPath() +
                " (write the plan with the Write tool before `mission approve-plan`)");
  EXPECT_TRUE(g.Rules[2].Passed);
  EXPECT_FALSE(g.Rules[3].Passed);
  EXPECT_EQ(g.Rules[3].Reason, "Milestones do not exist on disk: [" + ids[1] + " " + ids[2] + "]");

  WriteTextFile(PlanPath(), "  \n\n \t");
  g = GateMissionPlanReadyForApproval(mission_);
  EXPECT_EQ(g.Rules[1].Reason, "mission-plan.md is empty at " + PlanPath() +
                                   " (write the plan with the Write tool before `mission "
                                   "approve-plan`)");

  // A record that does not decode does not exist.
  WriteTextFile(
      home_.path() + "/.kestrom/lr/" + mission_.MissionID + "/milestones/" + ids[1] + ".json",
      "{not json");
  WriteTextFile(PlanPath(), "# plan");
  g = GateMissionPlanReadyForApproval(mission_);
  EXPECT_TRUE(g.Rules[1].Passed);
  EXPECT_EQ(g.Rules[3].Reason, "Milestones do not exist on disk: [" + ids[1] + " " + ids[2] + "]");

  // The mission id is unchanged, so the "# plan" document written above still counts. Only the
  // records needed replacing for the gate to open.
  PlanWith(2, 2);
  g = GateMissionPlanReadyForApproval(mission_);
  EXPECT_FALSE(g.IsBlocked());
  EXPECT_EQ(GateVerdictText(g.Result), "passed");
  EXPECT_TRUE(g.FailedRules().empty());
}

TEST_F(MissionGateTest, PlanningToExecuting) {
  GateResult g = GateMissionPlanningToExecuting(mission_);
  EXPECT_EQ(g.Transition, "PLANNING -> EXECUTING");
  EXPECT_EQ(Names(g.Rules), (std::vector<std::string>{"plan_exists", "plan_approved",
                                                      "has_milestones", "milestones_exist"}));
  EXPECT_EQ(g.Rules[0].Reason, "Plan must be generated");
  EXPECT_EQ(g.Rules[1].Reason, "Plan must be approved");
  EXPECT_EQ(g.Rules[2].Reason, "Plan must contain at least one milestone");
  EXPECT_TRUE(g.Rules[3].Passed);

  const auto ids = PlanWith(2, 1);
  // Set after PlanWith, which installs a new plan. With approval given, the one missing record is
  // all that still blocks.
  mission_.Plan->Approved = true;
  g = GateMissionPlanningToExecuting(mission_);
  EXPECT_EQ(Names(g.FailedRules()), std::vector<std::string>{"milestones_exist"});
  EXPECT_EQ(g.Rules[3].Reason, "Milestones do not exist: [" + ids[1] + "]");

  PlanWith(1, 1);
  mission_.Plan->Approved = true;
  // Opens although this test never writes mission-plan.md: the document is examined by the
  // approval gate, not by this one.
  EXPECT_FALSE(GateMissionPlanningToExecuting(mission_).IsBlocked());
}

// An unsaved milestone put straight into the given state. The gates that use it work from the list
// they are handed, so the made-up mission id does not matter.
Milestone WithState(const std::string& state, bool critical = false) {
  Milestone m = NewMilestone("mis_x", "n", "d", 0, critical);
  m.State = state;
  return m;
}

TEST_F(MissionGateTest, ExecutingToCompleted) {
  struct Case {
    std::vector<std::string> states;
    std::string all_completed_reason;  // empty: passes
    // True only for the five states listed together below. FAILED and SUMMARIZING are not
    // completed but do not count as in progress either, so they trip the first rule alone.
    bool in_progress;
  } cases[] = {
      {{}, "", false},
      {{"COMPLETED", "COMPLETED"}, "", false},
      {{"COMPLETED", "FAILED"}, "1 milestones not completed", false},
      {{"SUMMARIZING", "COMPLETED"}, "1 milestones not completed", false},
      {{"PENDING", "PLANNING", "IMPLEMENTING", "VERIFYING", "FIXING"},
       "5 milestones not completed",
       true},
      {{"COMPLETED", "FIXING"}, "1 milestones not completed", true},
  };
  for (const auto& c : cases) {
    std::vector<Milestone> milestones;
    for (const auto& s : c.states) milestones.push_back(WithState(s));
    // mission_ has no plan here, so only the list counts and an empty list passes. Planned
    // milestones that are absent from the list are covered by a later test.
    GateResult g = GateMissionExecutingToCompleted(mission_, milestones);
    SCOPED_TRACE(::testing::PrintToString(c.states));
    EXPECT_EQ(g.Transition, "EXECUTING -> COMPLETED");
    ASSERT_EQ(Names(g.Rules),
              (std::vector<std::string>{"all_milestones_completed", "no_pending_milestones"}));
    EXPECT_EQ(g.Rules[0].Passed, c.all_completed_reason.empty());
    EXPECT_EQ(g.Rules[0].Reason, c.all_completed_reason);
    EXPECT_EQ(g.Rules[1].Passed, !c.in_progress);
    EXPECT_EQ(g.Rules[1].Reason, c.in_progress ? "Some milestones are still in progress" : "");
    EXPECT_EQ(g.IsBlocked(), !c.all_completed_reason.empty() || c.in_progress);
  }
}

TEST_F(MissionGateTest, ExecutingToFailed) {
  const auto created = *ParseRFC3339("2026-01-01T00:00:00Z");
  const FixedClock clock(created);
  mission_.CreatedAt = "2026-01-01T00:00:00Z";
  mission_.TimeoutSeconds = 86400;

  Milestone critical = WithState("FAILED", true);
  Milestone plain = WithState("FAILED", false);
  Milestone critical2 = WithState("FAILED", true);

  // Exactly at the limit. The comparison is strict, so 86400 seconds elapsed out of 86400 is not
  // yet a timeout.
  FixedClock::Set(created + std::chrono::seconds(86400));
  // Neither entry may open the gate: one failed but is not critical, the other is critical but
  // completed.
  GateResult g = GateMissionExecutingToFailed(mission_, {plain, WithState("COMPLETED", true)});
  EXPECT_EQ(g.Transition, "EXECUTING -> FAILED");
  EXPECT_TRUE(g.IsBlocked());
  EXPECT_EQ(g.Rules[0].Reason, "No critical milestone failures");
  EXPECT_EQ(g.Rules[1].Reason, "Mission timeout not exceeded: 86400s <= 86400s");

  g = GateMissionExecutingToFailed(mission_, {critical, plain, critical2});
  // One passing rule is enough, even though the other two fail.
  EXPECT_FALSE(g.IsBlocked());
  EXPECT_TRUE(g.Rules[0].Passed);
  // Lists the critical failures in the order given and skips the plain one between them.
  EXPECT_EQ(g.Rules[0].Reason, "Critical milestone failed: [" + critical.MilestoneID + " " +
                                   critical2.MilestoneID + "]");
  EXPECT_FALSE(g.Rules[1].Passed);
  EXPECT_EQ(Names(g.FailedRules()),
            (std::vector<std::string>{"mission_timeout", "current_milestone_failed"}));

  FixedClock::Set(created + std::chrono::seconds(86401));
  g = GateMissionExecutingToFailed(mission_, {});
  EXPECT_FALSE(g.IsBlocked());
  EXPECT_EQ(g.Rules[1].Reason, "Mission timeout exceeded: 86401s > 86400s");

  // A fraction of a second past the limit counts; the elapsed time is shown rounded.
  FixedClock::Set(created + std::chrono::seconds(86400) + std::chrono::milliseconds(600));
  g = GateMissionExecutingToFailed(mission_, {});
  EXPECT_TRUE(g.Rules[1].Passed);
  EXPECT_EQ(g.Rules[1].Reason, "Mission timeout exceeded: 86401s > 86400s");

  // Zero is a real limit, not "no limit": one millisecond after creation the mission has already
  // timed out.
  mission_.TimeoutSeconds = 0;
  FixedClock::Set(created + std::chrono::milliseconds(1));
  EXPECT_FALSE(GateMissionExecutingToFailed(mission_, {}).IsBlocked());

  // An unreadable creation time makes only the timeout rule fail. The critical failure still opens
  // the gate, and without one it stays blocked. The reason quotes the value with its newline
  // escaped, which keeps the message on one line.
  mission_.CreatedAt = "yesterday\n";
  g = GateMissionExecutingToFailed(mission_, {critical});
  EXPECT_EQ(g.Rules[1].Reason, "Invalid mission created_at: \"yesterday\\n\"");
  EXPECT_FALSE(g.IsBlocked());
  EXPECT_TRUE(GateMissionExecutingToFailed(mission_, {}).IsBlocked());
}

// The plan's milestones with the given states; an empty state leaves that record out of the
// loaded list, as a record that cannot be loaded is.
std::vector<Milestone> Planned(Mission& mission, const std::vector<std::string>& states) {
  mission.Plan = MissionPlan{};
  mission.Plan->Milestones = std::vector<std::string>{};
  std::vector<Milestone> loaded;
  for (std::size_t i = 0; i < states.size(); ++i) {
    Milestone m = NewMilestone(mission.MissionID, "m", "d", static_cast<long long>(i), false);
    // Added before the empty-state check, so the plan still lists a record that is then left out.
    // With states {"", "FAILED", ""} the plan has three ids and the returned list one milestone,
    // whose index is 1 although it stands first.
    mission.Plan->Milestones->push_back(m.MilestoneID);
    if (states[i].empty()) continue;
    m.State = states[i];
    loaded.push_back(m);
  }
  return loaded;
}

TEST_F(MissionGateTest, CompletionCountsPlannedMilestonesThatDidNotLoad) {
  struct Case {
    std::vector<std::string> states;
    std::string reason;  // empty: passes
  } cases[] = {
      {{"COMPLETED", "COMPLETED"}, ""},
      {{"COMPLETED", ""}, "1 milestones not completed"},
      {{"", "FAILED", ""}, "3 milestones not completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.states));
    // Also fills in mission_.Plan, so it has to run before the gate is evaluated.
    const auto loaded = Planned(mission_, c.states);
    GateResult g = GateMissionExecutingToCompleted(mission_, loaded);
    // Planned ids without a loaded record count as not completed: in the last case two missing
    // records and one failed milestone make 3.
    EXPECT_EQ(g.Rules[0].Passed, c.reason.empty());
    EXPECT_EQ(g.Rules[0].Reason, c.reason);
    EXPECT_TRUE(g.Rules[1].Passed) << "records that did not load are not in progress";
  }
}

TEST_F(MissionGateTest, FailedCurrentMilestoneFailsTheMission) {
  struct Case {
    std::vector<std::string> states;
    // An index into the plan, not into the loaded list. Values outside the plan, such as 2 of 2 or
    // -1, must simply make the rule fail.
    long long current;
    bool passes;
  } cases[] = {
      {{"FAILED", "PENDING"}, 0, true},
      {{"COMPLETED", "FAILED"}, 1, true},
      {{"FAILED", "PENDING"}, 1, false},
      {{"COMPLETED", "COMPLETED"}, 2, false},  // past the end of the plan
      {{"COMPLETED", ""}, 1, false},           // the current record did not load
      {{"FAILED"}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.states) + " current " + std::to_string(c.current));
    const auto loaded = Planned(mission_, c.states);
    mission_.CurrentMilestoneIndex = c.current;
    GateResult g = GateMissionExecutingToFailed(mission_, loaded);
    ASSERT_EQ(Names(g.Rules),
              (std::vector<std::string>{"critical_milestone_failed", "mission_timeout",
                                        "current_milestone_failed"}));
    EXPECT_EQ(g.Rules[2].Passed, c.passes);
    // The plan is indexed only when the case passes, so the out-of-range values never reach the
    // vector.
    EXPECT_EQ(g.Rules[2].Reason,
              c.passes ? "Current milestone failed: " + (*mission_.Plan->Milestones)[c.current]
                       : "Current milestone not failed");
    // The milestones are not critical and the mission was only just created, so the
    // current-milestone rule alone decides whether the gate opens.
    EXPECT_EQ(g.IsBlocked(), !c.passes);
  }
}

}  // namespace
}  // namespace kestrom::lr::state
