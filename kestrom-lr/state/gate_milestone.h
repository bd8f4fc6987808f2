// Milestone gates: pure evaluations over the records and the clock (nowFunc). They never fail,
// never write, and always report every rule in a fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// kPendingToPlanning: the milestone is the mission's current one and the mission is EXECUTING.
GateResult GateMilestonePendingToPlanning(const Milestone& milestone, const Mission& mission);
// kPlanningToImplementing: a plan exists and is approved.
GateResult GateMilestonePlanningToImplementing(const Milestone& milestone);
// kImplementingToVerifying: less time than the limit has passed since updated_at.
GateResult GateMilestoneImplementingToVerifying(const Milestone& milestone);
// kImplementingToFailed (trigger): at least the limit has passed since updated_at.
GateResult GateMilestoneImplementingToFailed(const Milestone& milestone);
// kVerifyingToSummarizing: every effective verifier ran and passed.
GateResult GateMilestoneVerifyingToSummarizing(const Milestone& milestone);
// kSummarizingToCompleted: a non-empty output summary is recorded.
GateResult GateMilestoneSummarizingToCompleted(const Milestone& milestone);
// kVerifyingToFixing: some verifier ran and failed, and fix budget remains.
GateResult GateMilestoneVerifyingToFixing(const Milestone& milestone);
// kVerifyingToFailed: some verifier ran and failed, and the fix budget is used up.
GateResult GateMilestoneVerifyingToFailed(const Milestone& milestone);
// kFixingToVerifying: a fix was attempted and the budget is not exceeded.
GateResult GateMilestoneFixingToVerifying(const Milestone& milestone);
// kFixingToFailed (trigger): fix_attempts exceeds the (possibly lowered) budget.
GateResult GateMilestoneFixingToFailed(const Milestone& milestone);

// What the desktop app said of a working milestone's child session, for the retry gate.
enum class ChildSessionStatus { kUnknown, kKnown, kGone };
struct ChildSessionCheck {
  ChildSessionStatus status = ChildSessionStatus::kUnknown;
  std::string detail;  // why it is unknown
};

// "<state> -> PENDING", the gate of `milestone retry`: the milestone is the mission's current
// one, the mission is EXECUTING, and the milestone FAILED or is in a working state with its
// child session gone (as child says).
GateResult GateMilestoneRetryToPending(const Milestone& milestone, const Mission& mission,
                                       const ChildSessionCheck& child);

// One "<verifier>_failed" rule per effective verifier, passing when that verifier ran and
// failed; any_failed tells whether at least one of them passed.
struct VerificationFailureRules {
  std::vector<GateRule> rules;
  bool any_failed = false;
};
VerificationFailureRules buildVerificationFailureRules(const Milestone& milestone);

// Evaluates the gate of one row of the milestone table. The mission is read only by the
// kPendingToPlanning gate.
GateResult EvaluateMilestoneGate(MilestoneGate gate, const Milestone& milestone,
                                 const Mission& mission);

// Evaluates the milestone gate whose transition text equals `transition` exactly (for example
// "VERIFYING -> FIXING"), as the user names it; std::nullopt when no row has that text. The
// retry's transitions are not rows of the table.
std::optional<GateResult> EvaluateMilestoneGate(std::string_view transition,
                                                const Milestone& milestone, const Mission& mission);

// The transition texts of the milestone table, in life-cycle order.
const std::vector<std::string_view>& MilestoneGateTransitions();

}  // namespace kestrom::lr::state
