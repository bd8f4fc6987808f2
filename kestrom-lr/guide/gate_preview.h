// What a milestone gate sees: `milestone transition` completes the milestone from outside the
// records before it evaluates two gates, and `gate check` must see the same to predict it.
//
// PLANNING -> IMPLEMENTING without a plan: the plan the child session submitted.
// SUMMARIZING -> COMPLETED without a summary: the child session's final text; in test mode,
// which talks to no session, the workspace summary.md instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom-lr/run_context.h"
#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::guide {

enum class GateInputMode {
  // The transition: harvested text is set on the milestone in memory and its workspace document
  // (plan.md, summary.md) is staged in the documents given, to be written with the record (or
  // written at once without them); problems are the harvest's warnings.
  kHarvest,
  // A dry run: the same fetch and extraction, set on the milestone only; nothing is written. A
  // failed fetch is one warning, "could not preview the child session's plan: <cause>" (or
  // "summary"), and leaves the milestone as stored.
  kPreview,
};

// Completes milestone for gate. Other gates, and milestones that already hold the plan or
// summary, are left alone.
void GatherGateInputs(const RunContext& run, GateInputMode mode, state::Mission& mission,
                      state::Milestone& milestone, state::MilestoneGate gate,
                      const std::string& model, state::MissionChange* documents = nullptr);

// The retry gate as `milestone retry` evaluates it now. For a working milestone it asks the
// desktop app whether the child session is gone (session::ChildSessionGone); one without a
// session record has none left, and in test mode, which starts no session, the session counts
// as known.
state::GateResult EvaluateRetryGate(const RunContext& run, const state::Milestone& milestone,
                                    const state::Mission& mission);

// The gate of transition evaluated as `milestone transition` (or, for a retry transition,
// `milestone retry`) would evaluate it now: on a copy of the milestone completed with
// GatherGateInputs(kPreview). Nothing is saved or written. std::nullopt when no milestone gate
// has that transition text.
std::optional<state::GateResult> PreviewMilestoneGate(const RunContext& run,
                                                      std::string_view transition,
                                                      const state::Milestone& milestone,
                                                      const state::Mission& mission);
// The same for one row of the milestone table.
state::GateResult PreviewMilestoneGate(const RunContext& run, state::MilestoneGate gate,
                                       const state::Milestone& milestone,
                                       const state::Mission& mission);

}  // namespace kestrom::lr::guide
