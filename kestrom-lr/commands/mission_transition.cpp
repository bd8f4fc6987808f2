// mission transition: PLANNING -> EXECUTING -> COMPLETED / FAILED, each behind its gate.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/workspace/git_checkpoint.h"
#include "kestrom-lr/workspace/locate.h"
#include "kestrom-lr/workspace/workspace_setup.h"

namespace kestrom::lr::commands {

using state::StorageManager;

// Looks up the transition, tests its gate, then commits the new state with its event. Each refusal
// returns before mission.State is changed.
Result<void> runMissionTransition(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& mission_id = flags.String("mission-id");
  const std::string& to = flags.String("to");
  const bool json = flags.Bool("json");

  KESTROM_TRY_ASSIGN(auto locked, workspace::OpenMissionForUpdate(run, store, mission_id));
  state::Mission& mission = locked.mission;
  // A copy, not a reference: mission.State is overwritten below, and the event and the report
  // still need the old value.
  const std::string from = mission.State;

  const state::MissionTransition* row = state::FindMissionTransition(from, to);
  if (row == nullptr) return Failf("invalid transition: {}", state::TransitionText(from, to));
  std::vector<state::Milestone> milestones;
  // Milestones are loaded only for a transition whose row asks for them; otherwise the gate is
  // given an empty vector, so a gate that looks at milestones needs this flag set.
  if (row->reads_milestones) {
    KESTROM_TRY_ASSIGN_WRAP(auto loaded, store.LoadAllMilestones(mission_id), "load milestones");
    milestones = std::move(loaded);
  }
  const state::GateResult gate = state::EvaluateMissionGate(row->gate, mission, milestones);
  if (gate.IsBlocked()) {
    return ReportGateBlocked(json, state::MissionGateText(row->gate), gate);
  }

  mission.State = to;
  mission.UpdatedAt = NowRFC3339();

  // Runs before the new state is saved. The ignore file is written first so that it already
  // applies when the baseline is committed. Test mode leaves git alone.
  if (row->commits_git_baseline && !run.test_mode) {
    workspace::ensureGitignore(mission.Workspace);
    workspace::gitBaselineCommit(mission.Workspace, "Mission: baseline", mission.Description);
  }

  state::Metadata data;
  data["from"] = from;
  data["to"] = to;
  data["reason"] = flags.String("reason");
  const state::Event event =
      state::NewEvent(mission.MissionID, "", state::kMissionStateChanged, std::move(data));
  // The record and its event are one change.
  state::MissionChange change(mission.MissionID, mission.Workspace);
  change.SaveMission(mission);
  change.AppendEvent(event);
  // The success report waits for the commit, so a failed save is never announced as a transition.
  if (auto saved = state::CommitMissionChange(store, change); !saved) {
    return std::unexpected(saved.error());
  }

  if (json) {
    return PrintSuccess(SortedObject(Members{
        {"from", from},
        {"to", to},
        {"timestamp", mission.UpdatedAt},
    }));
  }
  Out(fmt::format("Mission transitioned: {} -> {}\n", from, to));
  return {};
}

}  // namespace kestrom::lr::commands
