// Clock-dependent milestone gates at exact boundaries (a fixed clock), and the lookup by
// transition text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "common/timeutil.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/clock.h"

namespace kestrom::lr::state {
namespace {

// 2025-03-01T12:00:00Z
constexpr std::chrono::seconds kNow{1740830400};

TimePoint FixedNow() { return TimePoint(kNow); }

// The gate reads the current time itself, so the fixture pins the clock and Implementing() counts
// back from the same kNow. Elapsed time is then exact to the second, however long a test takes to
// run.
class ImplementationTimeoutTest : public ::testing::Test {
 protected:
  // A milestone that entered IMPLEMENTING `ago` seconds before the fixed clock.
  static Milestone Implementing(long long ago) {
    Milestone m;
    m.MilestoneID = "mst_20250301_00000001";
    m.State = "IMPLEMENTING";
    // The gate measures elapsed time from UpdatedAt. An ago of 7200 gives 2025-03-01T10:00:00Z,
    // two hours before the clock; a negative ago lands after it.
    m.UpdatedAt = FormatRFC3339(TimePoint(kNow - std::chrono::seconds(ago)));
    return m;
  }

 private:
  kestrom::testing::FixedClock clock_{FixedNow()};
};

// With no timeout_seconds in the metadata the limit is 7200 s, and reaching it already counts as a
// timeout: 7199 s still lets the milestone go on to VERIFYING, 7200 s does not.
TEST_F(ImplementationTimeoutTest, BoundaryAtTheDefaultLimit) {
  struct Case {
    long long ago;
    bool verifying_passes;
    std::string verifying_reason;
    std::string failed_reason;
  };
  const Case cases[] = {
      {7199, true, "", "Implementation timeout not exceeded: 7199s < 7200s"},
      {7200, false, "Implementation timeout: 7200s > 7200s",
       "Implementation timeout exceeded: 7200s >= 7200s"},
      {7201, false, "Implementation timeout: 7201s > 7200s",
       "Implementation timeout exceeded: 7201s >= 7200s"},
      // A timestamp in the future: negative elapsed time is simply below the limit.
      {-30, true, "", "Implementation timeout not exceeded: -30s < 7200s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ago);
    const Milestone m = Implementing(c.ago);

    GateResult verifying = GateMilestoneImplementingToVerifying(m);
    EXPECT_EQ(verifying.Transition, "IMPLEMENTING -> VERIFYING");
    EXPECT_EQ(GateVerdictText(verifying.Result), c.verifying_passes ? "passed" : "blocked");
    // Rules[0] is read next, so a wrong count has to end the test here.
    ASSERT_EQ(verifying.Rules.size(), 1u);
    EXPECT_EQ(verifying.Rules[0].Name, "implementation_not_timeout");
    EXPECT_EQ(verifying.Rules[0].Passed, c.verifying_passes);
    // A rule that passes in this gate leaves its reason empty; only the blocked cases carry a
    // text.
    EXPECT_EQ(verifying.Rules[0].Reason, c.verifying_reason);

    // The trigger gate is the exact complement and always explains itself.
    GateResult failed = GateMilestoneImplementingToFailed(m);
    EXPECT_EQ(failed.Transition, "IMPLEMENTING -> FAILED");
    EXPECT_EQ(GateVerdictText(failed.Result), c.verifying_passes ? "blocked" : "passed");
    ASSERT_EQ(failed.Rules.size(), 1u);
    EXPECT_EQ(failed.Rules[0].Name, "implementation_timeout");
    EXPECT_EQ(failed.Rules[0].Passed, !c.verifying_passes);
    EXPECT_EQ(failed.Rules[0].Reason, c.failed_reason);
  }
}

// Only a JSON number replaces the default limit; a string, boolean, null, array or object is
// ignored and 7200 s applies. The 75 s elapsed lie between the limits 60 and 100, so the reason
// shows which limit was used.
TEST_F(ImplementationTimeoutTest, MetadataLimitOnlyWhenANumber) {
  struct Case {
    const char* metadata;  // JSON text of metadata["timeout_seconds"]
    const char* reason;    // 75 s have passed
  };
  const Case cases[] = {
      {"60", "Implementation timeout exceeded: 75s >= 60s"},
      {"60.0", "Implementation timeout exceeded: 75s >= 60s"},
      {"1e2", "Implementation timeout not exceeded: 75s < 100s"},
      {"\"60\"", "Implementation timeout not exceeded: 75s < 7200s"},
      {"true", "Implementation timeout not exceeded: 75s < 7200s"},
      {"null", "Implementation timeout not exceeded: 75s < 7200s"},
      {"[60]", "Implementation timeout not exceeded: 75s < 7200s"},
      {"{\"s\": 60}", "Implementation timeout not exceeded: 75s < 7200s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    Milestone m = Implementing(75);
    auto value = Decode(c.metadata);
    ASSERT_TRUE(value.has_value());
    m.Metadata["timeout_seconds"] = *value;
    EXPECT_EQ(GateMilestoneImplementingToFailed(m).Rules[0].Reason, c.reason);
  }
}

TEST_F(ImplementationTimeoutTest, FractionalSecondsRoundInTheReason) {
  Milestone m = Implementing(0);
  // Overwrites the time set by Implementing(0). The reason prints whole seconds, so 7200.4 appears
  // as 7200s on the elapsed side.
  m.UpdatedAt = "2025-03-01T09:59:59.6Z";  // 7200.4 s before the clock
  GateResult verifying = GateMilestoneImplementingToVerifying(m);
  EXPECT_EQ(verifying.Rules[0].Reason, "Implementation timeout: 7200s > 7200s");
  // The limit keeps its fraction: 7200.4 s is below 7200.5 s, so the rule passes. Cut down to
  // 7200, the limit would block it.
  m.Metadata["timeout_seconds"] = 7200.5;
  verifying = GateMilestoneImplementingToVerifying(m);
  EXPECT_TRUE(verifying.Rules[0].Passed);
}

// Default-constructed records are enough here: only the lookup, the echoed transition text and the
// presence of rules are checked, not the verdicts.
TEST(MilestoneGateLookupTest, ExactTransitionTexts) {
  Milestone milestone;
  Mission mission;
  for (std::string_view transition : MilestoneGateTransitions()) {
    auto result = EvaluateMilestoneGate(transition, milestone, mission);
    ASSERT_TRUE(result.has_value()) << transition;
    EXPECT_EQ(result->Transition, transition);
    EXPECT_FALSE(result->Rules.empty()) << transition;
  }
  // Adding or removing a milestone gate means changing this count as well.
  EXPECT_EQ(MilestoneGateTransitions().size(), 10u);
  // Near misses must find no gate. The text is compared as it stands, so missing or doubled spaces
  // and lower case are not forgiven, and neither a self-transition nor an unknown state has a
  // gate.
  for (const char* text :
       {"VERIFYING->SUMMARIZING", "VERIFYING -> VERIFYING", "verifying -> fixing",
        "VERIFYING  -> FIXING", "PLANNING -> EXECUTING", "approve-plan", ""}) {
    EXPECT_FALSE(EvaluateMilestoneGate(text, milestone, mission).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrom::lr::state
