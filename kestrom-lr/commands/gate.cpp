// gate check: evaluates a transition's gate without performing the transition.
#include "kestrom-lr/state/gate.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/gate_preview.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {
namespace {

using state::GateResult;
using state::StorageManager;

// The two sides of a transition, trimmed and never empty when they come from
// parseTransitionStates.
struct TransitionStates {
  std::string from;
  std::string to;
};

// "FROM -> TO": exactly one arrow with non-blank text on both sides.
Result<TransitionStates> parseTransitionStates(std::string_view text) {
  // The second search starts just past the first arrow, so "A -> B -> C" is refused, as are a text
  // without an arrow and one with a blank side, such as "-> B". Spaces around the arrow are
  // optional: "A->B" gives A and B.
  const auto arrow = text.find("->");
  const bool one_arrow =
      arrow != std::string_view::npos && text.find("->", arrow + 2) == std::string_view::npos;
  if (one_arrow) {
    TransitionStates states{TrimSpace(text.substr(0, arrow)), TrimSpace(text.substr(arrow + 2))};
    if (!states.from.empty() && !states.to.empty()) return states;
  }
  return Failf("invalid transition format: {}", text);
}

// Locates the milestone, loads its mission, checks the source state and then asks the preview for
// the verdict. A blocked gate is an ordinary result here; errors are kept for failed loads, a
// wrong source state or an unknown transition.
Result<GateResult> CheckMilestoneTransition(const RunContext& run, const StorageManager& store,
                                            const std::string& milestone_id,
                                            const std::string& transition,
                                            const TransitionStates& states) {
  KESTROM_TRY_ASSIGN(auto located, workspace::LocateMilestone(store, milestone_id));
  const state::Milestone* milestone = &located.milestone;
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(located.mission_id), "load mission");
  // Checked before the gate is evaluated, because a verdict for a transition that starts in
  // another state would say nothing about the milestone as it stands.
  if (states.from != milestone->State) {
    return Failf("transition source state {} does not match current milestone state {}",
                 states.from, milestone->State);
  }
  // As the transition would see it, including the plan or summary it would harvest first.
  auto result = guide::PreviewMilestoneGate(run, transition, *milestone, mission);
  // An empty result means that the preview does not know the transition. Only the source state was
  // compared above, so a wrong target state is caught here.
  if (!result) return Failf("invalid milestone transition: {}", transition);
  return std::move(*result);
}

// Follows the same order as the milestone check, but looks up the gate in the transition table and
// evaluates it against the mission together with all its milestones.
Result<GateResult> CheckMissionTransition(const StorageManager& store,
                                          const std::string& mission_id,
                                          const std::string& transition,
                                          const TransitionStates& states) {
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(mission_id), "load mission");
  if (states.from != mission.State) {
    return Failf("transition source state {} does not match current mission state {}", states.from,
                 mission.State);
  }
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission_id), "load milestones");
  const state::MissionTransition* row = state::FindMissionTransition(transition);
  // A null row means the table has no such transition, and this must be ruled out before row->gate
  // is read.
  if (row == nullptr) return Failf("invalid mission transition: {}", transition);
  return state::EvaluateMissionGate(row->gate, mission, milestones);
}

}  // namespace

// The transition text is parsed before any state is loaded, so a malformed one is reported first,
// whichever identifier was given.
Result<void> runGateCheck(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& transition = flags.String("transition");
  KESTROM_TRY_ASSIGN(auto states, parseTransitionStates(transition));

  // Starts as the error for the case that neither identifier is given; either branch below
  // replaces it. When both are given, the milestone wins and the mission identifier is not looked
  // at.
  Result<GateResult> result = Fail("either --milestone-id or --mission-id must be specified");
  if (const std::string& milestone_id = flags.String("milestone-id"); !milestone_id.empty()) {
    result = CheckMilestoneTransition(run, store, milestone_id, transition, states);
  } else if (const std::string& mission_id = flags.String("mission-id"); !mission_id.empty()) {
    result = CheckMissionTransition(store, mission_id, transition, states);
  }
  // The error is wrapped anew because this function returns Result<void> and cannot return a
  // Result<GateResult> as it is.
  if (!result) return std::unexpected(result.error());

  // JSON mode reports a blocked verdict as data, not as a failure.
  if (flags.Bool("json")) return PrintSuccess(state::ToJson(*result));

  std::string text = fmt::format("Gate Check: {}\n", result->Transition);
  // Lists passed and failed rules alike, in the order of the result, with the reason only where
  // the rule has one.
  for (const state::GateRule& rule : result->Rules) {
    text += fmt::format("  {} {}", rule.Passed ? "✓" : "✗", rule.Name);
    if (!rule.Reason.empty()) text += fmt::format(" (reason: {})", rule.Reason);
    text += "\n";
  }
  text += fmt::format("Result: {}\n", state::GateVerdictText(result->Result));
  Out(text);
  // Comes after the output, so the user sees which rules failed before the command ends with an
  // error. Scripts that use text mode can thus rely on the failure, while those that use JSON have
  // to read the verdict.
  if (result->IsBlocked()) return Fail("gate check blocked");
  return {};
}

}  // namespace kestrom::lr::commands
