/*
 * Turns a milestone's record, its mission and the clock into named rules and one verdict on
 * whether the milestone may change state. Callers name a row of the transition table by enum or by
 * text, and both EvaluateMilestoneGate overloads end in that row's gate function; the retry gate
 * is called directly. Plain gates build their rules with Check and need all of them, while the two
 * trigger gates fire on a single rule. The two gates taken after a failed verification work out
 * their own verdict from shared rules. Records are only read here, so acting on a verdict is left
 * to the caller.
 */
#include "kestrom-lr/state/gate_milestone.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/timeutil.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {
namespace {

// Two hours. The limit is looked up afresh at each evaluation, so changing this value also moves
// the deadline of milestones already being implemented, unless their metadata sets a number.
constexpr double kDefaultImplementationTimeoutSeconds = 7200;

// Keeps the reason only when the rule fails. Callers can therefore build the text unconditionally,
// even where it would make no sense for a passing rule. Rules that explain both outcomes are built
// as GateRule directly.
GateRule Check(std::string name, bool passed, std::string reason_when_failed) {
  return GateRule{std::move(name), passed, passed ? std::string() : std::move(reason_when_failed)};
}

// Time since updated_at, saturated as every elapsed span is. An unparseable updated_at counts as
// the beginning of the calendar, longer ago than such a span holds, so it saturates too.
double ImplementationElapsedSeconds(const Milestone& m) {
  auto updated = ParseRFC3339Instant(m.UpdatedAt);
  // With a limit below this maximum, a milestone whose timestamp is broken cannot go on to
  // VERIFYING but can be failed, so it does not stay in IMPLEMENTING for good.
  if (!updated) return MaxElapsedSeconds();
  return ElapsedSeconds(nowFunc(), *updated);
}

// metadata["timeout_seconds"] when it holds a JSON number (whatever its spelling); otherwise
// the default. Strings, flags and other types never override the default.
double ImplementationLimitSeconds(const Milestone& m) {
  auto it = m.Metadata.find("timeout_seconds");
  // Integers and floating-point numbers are both accepted and converted to double, so 90 and 90.5
  // work alike, while the string "90" falls through to the default.
  if (it != m.Metadata.end() && it->second.is_number()) return it->second.get<double>();
  return kDefaultImplementationTimeoutSeconds;
}

// The two gates out of VERIFYING on a failure share their rules; neither standard verdict
// builder applies, because non-failed verifiers' rules stay false even when the gate passes.
GateResult VerificationFailureGate(const Milestone& milestone, std::string transition,
                                   GateRule budget_rule) {
  VerificationFailureRules failures = buildVerificationFailureRules(milestone);
  // Both a failed verifier and a passing budget rule are needed. Say verifier A failed, B passed
  // and budget remains: the rules read true, false, true. Requiring all of them would block
  // because of B, and accepting one would pass on the budget alone even if no verifier had failed.
  const bool passed = failures.any_failed && budget_rule.Passed;
  failures.rules.push_back(std::move(budget_rule));
  return GateResult{std::move(transition), VerdictOf(passed), std::move(failures.rules)};
}

}  // namespace

GateResult GateMilestonePendingToPlanning(const Milestone& milestone, const Mission& mission) {
  std::vector<GateRule> rules;
  // Current means equal to the mission's index, so an earlier milestone is refused just as a later
  // one is. The second rule is added whatever this one says, so the user sees both reasons at
  // once.
  rules.push_back(Check("is_current_milestone", milestone.Index == mission.CurrentMilestoneIndex,
                        fmt::format("Not current milestone (index {}, current {})", milestone.Index,
                                    mission.CurrentMilestoneIndex)));
  rules.push_back(
      Check("mission_in_executing", mission.State == kMissionExecuting,
            fmt::format("Mission not in EXECUTING state (current: {})", mission.State)));
  return buildGateResult(MilestoneGateText(MilestoneGate::kPendingToPlanning), std::move(rules));
}

GateResult GateMilestonePlanningToImplementing(const Milestone& milestone) {
  std::vector<GateRule> rules;
  rules.push_back(Check("plan_exists", milestone.Plan.has_value(), "Plan not generated"));
  // Plan is tested again before it is read, because a failed first rule does not end the gate.
  // Without a plan both rules fail, and this one must not read through an empty optional.
  rules.push_back(
      Check("plan_approved", milestone.Plan && milestone.Plan->Approved, "Plan not approved"));
  return buildGateResult(MilestoneGateText(MilestoneGate::kPlanningToImplementing),
                         std::move(rules));
}

GateResult GateMilestoneImplementingToVerifying(const Milestone& milestone) {
  const double elapsed = ImplementationElapsedSeconds(milestone);
  const double limit = ImplementationLimitSeconds(milestone);
  std::vector<GateRule> rules;
  // The strict comparison pairs with the >= in GateMilestoneImplementingToFailed, so for one
  // elapsed time exactly one of the two gates passes. Under the default limit 7199 seconds passes
  // here and 7200 passes there. Changing only one of the comparisons would let both or neither
  // pass at the limit.
  rules.push_back(Check("implementation_not_timeout", elapsed < limit,
                        fmt::format("Implementation timeout: {:.0f}s > {:.0f}s", elapsed, limit)));
  return buildGateResult(MilestoneGateText(MilestoneGate::kImplementingToVerifying),
                         std::move(rules));
}

GateResult GateMilestoneImplementingToFailed(const Milestone& milestone) {
  const double elapsed = ImplementationElapsedSeconds(milestone);
  const double limit = ImplementationLimitSeconds(milestone);
  const bool exceeded = elapsed >= limit;
  std::vector<GateRule> rules;
  // Built without Check because a timeout that has not fired must explain itself too: the reason
  // shows elapsed time and limit in both cases.
  rules.push_back(GateRule{
      "implementation_timeout", exceeded,
      exceeded
          ? fmt::format("Implementation timeout exceeded: {:.0f}s >= {:.0f}s", elapsed, limit)
          : fmt::format("Implementation timeout not exceeded: {:.0f}s < {:.0f}s", elapsed, limit)});
  return buildTriggerGateResult(MilestoneGateText(MilestoneGate::kImplementingToFailed),
                                std::move(rules));
}

GateResult GateMilestoneVerifyingToSummarizing(const Milestone& milestone) {
  std::vector<GateRule> rules;
  // Adds two rules per verifier, so three verifiers give six rules. A verifier without a result in
  // the current round fails both of its rules.
  for (const std::string& verifier : EffectiveVerifiers(milestone)) {
    // A result from before the last fix counts as absent.
    const VerifierRecord* record = CurrentRoundVerifierResult(milestone, verifier);
    // The stored result is consulted only to choose the wording. An older run does not let the
    // rule pass, even if that run had succeeded.
    const bool stale = record == nullptr && StoredVerifierResult(milestone, verifier) != nullptr;
    rules.push_back(Check(verifier + ".executed", record && record->LastRun.has_value(),
                          stale ? verifier + " not executed in this verification round"
                                : verifier + " not executed"));
    rules.push_back(Check(verifier + ".passed", record && record->Passed,
                          verifier + " failed or not executed"));
  }
  return buildGateResult(MilestoneGateText(MilestoneGate::kVerifyingToSummarizing),
                         std::move(rules));
}

GateResult GateMilestoneSummarizingToCompleted(const Milestone& milestone) {
  std::vector<GateRule> rules;
  rules.push_back(Check("output_summary_exists",
                        milestone.OutputSummary && !milestone.OutputSummary->empty(),
                        "Output summary not recorded"));
  return buildGateResult(MilestoneGateText(MilestoneGate::kSummarizingToCompleted),
                         std::move(rules));
}

VerificationFailureRules buildVerificationFailureRules(const Milestone& milestone) {
  VerificationFailureRules out;
  for (const std::string& verifier : EffectiveVerifiers(milestone)) {
    const VerifierRecord* record = CurrentRoundVerifierResult(milestone, verifier);
    // Only a run in the current round that did not pass counts as failed. A verifier that has not
    // run yet is no failure, so while none has failed, neither FIXING nor FAILED can be reached
    // through these gates.
    const bool failed = record && record->LastRun.has_value() && !record->Passed;
    out.rules.push_back(
        GateRule{verifier + "_failed", failed,
                 failed ? verifier + " failed" : verifier + " passed or not executed"});
    out.any_failed = out.any_failed || failed;
  }
  return out;
}

GateResult GateMilestoneVerifyingToFixing(const Milestone& milestone) {
  const long long used = milestone.FixAttempts;
  const long long budget = EffectiveMaxFixAttempts(&milestone);
  // The exact opposite of the exhausted test in GateMilestoneVerifyingToFailed, so after a failed
  // verification one of the two gates passes and the other blocks. With a budget of 3, 2 attempts
  // used lead to FIXING and 3 lead to FAILED.
  const bool remaining = used < budget;
  return VerificationFailureGate(
      milestone, MilestoneGateText(MilestoneGate::kVerifyingToFixing),
      GateRule{"fix_budget_remaining", remaining,
               remaining ? fmt::format("Fix budget available: {}/{} used", used, budget)
                         : fmt::format("Fix budget exhausted: {}/{} used", used, budget)});
}

GateResult GateMilestoneVerifyingToFailed(const Milestone& milestone) {
  const long long used = milestone.FixAttempts;
  const long long budget = EffectiveMaxFixAttempts(&milestone);
  const bool exhausted = used >= budget;
  return VerificationFailureGate(
      milestone, MilestoneGateText(MilestoneGate::kVerifyingToFailed),
      GateRule{"fix_budget_exhausted", exhausted,
               exhausted ? fmt::format("Fix budget exhausted: {}/{} used", used, budget)
                         : fmt::format("Fix budget still available: {}/{} used", used, budget)});
}

GateResult GateMilestoneFixingToVerifying(const Milestone& milestone) {
  const long long used = milestone.FixAttempts;
  const long long budget = EffectiveMaxFixAttempts(&milestone);
  std::vector<GateRule> rules;
  rules.push_back(Check("fix_attempted", used > 0, "No fix attempt recorded"));
  // Equality is allowed here, unlike at the gate into FIXING, so with a budget of 3 the third fix
  // still gets its verification. A count of 4, possible once the budget has been lowered, blocks
  // here and fires GateMilestoneFixingToFailed instead.
  rules.push_back(Check("within_fix_budget", used <= budget,
                        fmt::format("Fix budget exceeded: {} > {}", used, budget)));
  return buildGateResult(MilestoneGateText(MilestoneGate::kFixingToVerifying), std::move(rules));
}

GateResult GateMilestoneFixingToFailed(const Milestone& milestone) {
  const long long used = milestone.FixAttempts;
  const long long budget = EffectiveMaxFixAttempts(&milestone);
  const bool exceeded = used > budget;
  std::vector<GateRule> rules;
  rules.push_back(GateRule{"fix_budget_exceeded", exceeded,
                           exceeded
                               ? fmt::format("Fix budget exceeded: {} > {}", used, budget)
                               : fmt::format("Fix budget not exceeded: {} <= {}", used, budget)});
  return buildTriggerGateResult(MilestoneGateText(MilestoneGate::kFixingToFailed),
                                std::move(rules));
}

GateResult GateMilestoneRetryToPending(const Milestone& milestone, const Mission& mission,
                                       const ChildSessionCheck& child) {
  std::vector<GateRule> rules;
  rules.push_back(Check("is_current_milestone", milestone.Index == mission.CurrentMilestoneIndex,
                        fmt::format("Not current milestone (index {}, current {})", milestone.Index,
                                    mission.CurrentMilestoneIndex)));
  rules.push_back(
      Check("mission_in_executing", mission.State == kMissionExecuting,
            fmt::format("Mission not in EXECUTING state (current: {})", mission.State)));
  const std::string session = CurrentSessionID(milestone);
  std::string why;
  // FAILED is enough by itself, whatever the session check says. For a working state the value is
  // replaced below, and only a session reported gone allows the retry.
  bool retryable = milestone.State == kMilestoneFailed;
  if (IsWorkingMilestoneState(milestone.State)) {
    retryable = child.status == ChildSessionStatus::kGone;
    if (child.status == ChildSessionStatus::kKnown) {
      why = fmt::format(
          "Child session {} is still known to the desktop app (a working milestone "
          "is retried only once its child session is gone)",
          session);
    } else {
      // An unknown status blocks as well, so failing to learn about the session is not taken as
      // proof that it ended. A gone session also comes through here, but then the rule passes and
      // Check drops the text.
      why = fmt::format("Child session {} not known to be gone: {}", session, child.detail);
    }
  } else if (!retryable) {
    why = fmt::format(
        "Milestone is {} (retry needs FAILED, or a working state whose child session is gone)",
        milestone.State);
  }
  rules.push_back(Check("failed_or_session_gone", retryable, why));
  return buildGateResult(RetryTransitionText(milestone.State), std::move(rules));
}

GateResult EvaluateMilestoneGate(MilestoneGate gate, const Milestone& milestone,
                                 const Mission& mission) {
  switch (gate) {
    case MilestoneGate::kPendingToPlanning:
      return GateMilestonePendingToPlanning(milestone, mission);
    case MilestoneGate::kPlanningToImplementing:
      return GateMilestonePlanningToImplementing(milestone);
    case MilestoneGate::kImplementingToVerifying:
      return GateMilestoneImplementingToVerifying(milestone);
    case MilestoneGate::kImplementingToFailed:
      return GateMilestoneImplementingToFailed(milestone);
    case MilestoneGate::kVerifyingToSummarizing:
      return GateMilestoneVerifyingToSummarizing(milestone);
    case MilestoneGate::kVerifyingToFixing:
      return GateMilestoneVerifyingToFixing(milestone);
    case MilestoneGate::kVerifyingToFailed:
      return GateMilestoneVerifyingToFailed(milestone);
    case MilestoneGate::kFixingToVerifying:
      return GateMilestoneFixingToVerifying(milestone);
    case MilestoneGate::kFixingToFailed:
      return GateMilestoneFixingToFailed(milestone);
    case MilestoneGate::kSummarizingToCompleted:
      return GateMilestoneSummarizingToCompleted(milestone);
  }
  return GateMilestonePendingToPlanning(milestone, mission);  // unreachable: every gate is a case
}

std::optional<GateResult> EvaluateMilestoneGate(std::string_view transition,
                                                const Milestone& milestone,
                                                const Mission& mission) {
  const MilestoneTransition* row = FindMilestoneTransition(transition);
  // Unknown text gives no result rather than a blocked one, so a caller can tell a misspelt
  // transition from one that was refused.
  if (row == nullptr) return std::nullopt;
  return EvaluateMilestoneGate(row->gate, milestone, mission);
}

const std::vector<std::string_view>& MilestoneGateTransitions() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const MilestoneTransition& row : MilestoneTransitions()) {
      out.push_back(TransitionText(row.from, row.to));
    }
    return out;
  }();
  // The views point into the strings of texts, so texts has to be static, declared first and left
  // unchanged. Both are built once, on the first call, and C++ makes that initialisation
  // thread-safe.
  static const std::vector<std::string_view> views(texts.begin(), texts.end());
  return views;
}

}  // namespace kestrom::lr::state
