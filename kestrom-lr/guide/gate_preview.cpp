/*
 * Supplies the plan or summary that a milestone gate looks for, then evaluates the gate.
 * GatherGateInputs checks whether the value is missing and picks its source: a workspace document
 * in test mode, a fetch without writes for a preview, or the SessionCreator's saves for a real
 * transition. PreviewMilestoneGate runs this on copies, so the caller's records stay as they are.
 * Retry transitions take another path, EvaluateRetryGate, which depends on the child session and
 * not on a plan or summary.
 */
#include "kestrom-lr/guide/gate_preview.h"

#include <fmt/format.h>

#include <utility>

#include "common/fileio.h"
#include "common/text.h"
#include "common/warning.h"
#include "kestrom-lr/session/creator.h"
#include "kestrom-lr/session/harvest.h"
#include "kestrom-lr/session/pending_exchange.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::guide {
namespace {

using state::Milestone;
using state::Mission;

// Test mode talks to no child session, so nothing could ever record a summary and no milestone
// could complete. Instead the summary document the child would have written into the workspace
// is taken as the summary, when there is one.
void adoptWorkspaceSummary(const Mission& mission, Milestone& milestone) {
  const std::string dir = state::WorkspaceMilestoneDir(
      mission.Workspace, mission.MissionID, milestone.Index, state::DisplayName(&milestone));
  auto content = ReadFile(dir + "/summary.md");
  if (!content) return;
  // A file holding only blanks counts as no summary: OutputSummary stays unset and the gate still
  // finds it missing.
  std::string summary = TrimSpace(*content);
  if (!summary.empty()) milestone.OutputSummary = std::move(summary);
}

// The fetch of the harvest without its writes. A fetch that finds nothing changes nothing and
// says nothing: the gate then reports what is missing.
void previewHarvest(Milestone& milestone, bool plan) {
  const std::string id = state::CurrentSessionID(milestone);
  if (id.empty()) return;
  auto found =
      plan ? session::tryFetchPlanFromSession(id) : session::tryFetchSummaryFromSession(id);
  // A failed fetch ends in a warning, not an error, so the caller still evaluates the gate on the
  // milestone as it stands.
  if (!found) {
    WriteWarning(fmt::format("could not preview the child session's {}: {}",
                             plan ? "plan" : "summary", found.error().message()));
    return;
  }
  // Storing an empty text would make the optional count as set, and the value would no longer look
  // missing.
  if (found->empty()) return;
  if (plan) {
    milestone.Plan = session::HarvestedPlan(std::move(*found));
  } else {
    milestone.OutputSummary = std::move(*found);
  }
}

}  // namespace

void GatherGateInputs(const RunContext& run, GateInputMode mode, Mission& mission,
                      Milestone& milestone, state::MilestoneGate gate, const std::string& model,
                      state::MissionChange* documents) {
  // Gate, state and absent value must all match. The two conditions name different gates, so at
  // most one of them holds; previewHarvest relies on that when it takes a false need_plan to mean
  // the summary.
  const bool need_plan = gate == state::MilestoneGate::kPlanningToImplementing &&
                         milestone.State == state::kMilestonePlanning && !milestone.Plan;
  const bool need_summary = gate == state::MilestoneGate::kSummarizingToCompleted &&
                            milestone.State == state::kMilestoneSummarizing &&
                            !milestone.OutputSummary;
  if (!need_plan && !need_summary) return;
  // Decided before the mode is looked at, so a harvest and a preview do the same in test mode. A
  // missing plan stays missing here.
  if (run.test_mode) {
    if (need_summary) adoptWorkspaceSummary(mission, milestone);
    return;
  }
  if (mode == GateInputMode::kPreview) {
    previewHarvest(milestone, need_plan);
    return;
  }
  // The creator is not asked to pick a model: a harvest sends nothing.
  session::SessionCreator harvester(mission, milestone, model);
  if (need_plan) harvester.AutoSavePlan(documents);
  if (need_summary) harvester.AutoSaveSummary(documents);
}

state::GateResult EvaluateRetryGate(const RunContext& run, const Milestone& milestone,
                                    const Mission& mission) {
  // When the app cannot answer, only detail is filled in and status keeps its default, which
  // leaves the judgement to the gate. Milestones outside the working states pass this default on
  // without any question to the app.
  state::ChildSessionCheck child;
  if (state::IsWorkingMilestoneState(milestone.State)) {
    const std::string session = state::CurrentSessionID(milestone);
    if (session.empty()) {
      child.status = state::ChildSessionStatus::kGone;
    } else if (run.test_mode) {
      child.status = state::ChildSessionStatus::kKnown;
    } else if (auto gone = session::ChildSessionGone(session); !gone) {
      child.detail = gone.error().message();
    } else {
      child.status = *gone ? state::ChildSessionStatus::kGone : state::ChildSessionStatus::kKnown;
    }
  }
  return state::GateMilestoneRetryToPending(milestone, mission, child);
}

std::optional<state::GateResult> PreviewMilestoneGate(const RunContext& run,
                                                      std::string_view transition,
                                                      const Milestone& milestone,
                                                      const Mission& mission) {
  // Retries are tested first because they have a gate of their own; other texts are looked up in
  // the transition table.
  if (state::IsRetryTransition(transition)) return EvaluateRetryGate(run, milestone, mission);
  const state::MilestoneTransition* row = state::FindMilestoneTransition(transition);
  if (row == nullptr) return std::nullopt;
  return PreviewMilestoneGate(run, row->gate, milestone, mission);
}

state::GateResult PreviewMilestoneGate(const RunContext& run, state::MilestoneGate gate,
                                       const Milestone& milestone, const Mission& mission) {
  // GatherGateInputs writes into the objects it is given, so it gets copies, and the gate must
  // then be evaluated on those same copies.
  Milestone seen = milestone;
  Mission mission_copy = mission;
  // The empty model is not used: the preview branch returns before a SessionCreator is built.
  GatherGateInputs(run, GateInputMode::kPreview, mission_copy, seen, gate, "");
  return state::EvaluateMilestoneGate(gate, seen, mission_copy);
}

}  // namespace kestrom::lr::guide
