// The two transition tables: each gate reports under its own row's text, every row is found
// by its states and by its exact text, and text that is not a row's finds nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {
namespace {

TEST(TransitionTableTest, MilestoneRowsAreFoundAndTheirGatesReportUnderThem) {
  // Default-constructed records are enough here: the loop compares the text a gate reports, never
  // its verdict.
  const Milestone milestone;
  const Mission mission;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const MilestoneTransition& row : MilestoneTransitions()) {
    const std::string text = TransitionText(row.from, row.to);
    SCOPED_TRACE(text);
    // emplace returns false in second when the pair is already in the set, so a repeated from/to
    // pair fails here with a clear message.
    EXPECT_TRUE(seen.emplace(row.from, row.to).second) << "two rows join the same states";
    // Addresses are compared, not contents, so the lookups by gate, by states and by text must all
    // hand back the table's own element and never a copy.
    EXPECT_EQ(&MilestoneTransitionOf(row.gate), &row);
    EXPECT_EQ(FindMilestoneTransition(row.from, row.to), &row);
    EXPECT_EQ(FindMilestoneTransition(text), &row);
    EXPECT_EQ(MilestoneGateText(row.gate), text);
    EXPECT_EQ(EvaluateMilestoneGate(row.gate, milestone, mission).Transition, text);
  }
}

TEST(TransitionTableTest, MissionRowsAreFoundAndTheirGatesReportUnderThem) {
  const Mission mission;
  for (const MissionTransition& row : MissionTransitions()) {
    const std::string text = TransitionText(row.from, row.to);
    SCOPED_TRACE(text);
    EXPECT_EQ(FindMissionTransition(row.from, row.to), &row);
    EXPECT_EQ(FindMissionTransition(text), &row);
    EXPECT_EQ(MissionGateText(row.gate), text);
    // The empty third argument will do, since the gate's verdict is not looked at.
    EXPECT_EQ(EvaluateMissionGate(row.gate, mission, {}).Transition, text);
  }
}

TEST(TransitionTableTest, OnlyExactTextFindsARow) {
  // Variants of one text: spaces missing, leading, trailing or doubled, lower case, an extra last
  // letter, then the empty string and a bare arrow. A lookup that trimmed, folded case or matched
  // a prefix would fail.
  for (std::string_view text :
       {"PLANNING->EXECUTING", " PLANNING -> EXECUTING", "PLANNING -> EXECUTING ",
        "PLANNING  -> EXECUTING", "planning -> executing", "PLANNING -> EXECUTINGX", "", "->"}) {
    EXPECT_EQ(FindMissionTransition(text), nullptr) << text;
  }
  // The two machines share state names but not rows.
  EXPECT_EQ(FindMilestoneTransition("PLANNING -> EXECUTING"), nullptr);
  EXPECT_EQ(FindMissionTransition("PENDING -> PLANNING"), nullptr);
  // The lookup by states must also refuse a pair that no row joins, here a state paired with
  // itself.
  EXPECT_EQ(FindMilestoneTransition(kMilestoneVerifying, kMilestoneVerifying), nullptr);
}

TEST(TransitionTableTest, RetryTextsLeaveFailedAndTheWorkingStates) {
  EXPECT_EQ(RetryTransitionText(kMilestoneFixing), "FIXING -> PENDING");
  // A round trip: the text built for a state must be recognised as a retry.
  for (std::string_view from : {kMilestoneFailed, kMilestonePlanning, kMilestoneImplementing,
                                kMilestoneVerifying, kMilestoneFixing, kMilestoneSummarizing}) {
    EXPECT_TRUE(IsRetryTransition(RetryTransitionText(from))) << from;
  }
  // Rejected are the wrong source states PENDING and COMPLETED, an empty source, a target other
  // than PENDING, missing spaces and empty text.
  for (std::string_view text : {"PENDING -> PENDING", "COMPLETED -> PENDING", " -> PENDING",
                                "FAILED -> PLANNING", "FAILED->PENDING", ""}) {
    EXPECT_FALSE(IsRetryTransition(text)) << text;
  }
}

}  // namespace
}  // namespace kestrom::lr::state
