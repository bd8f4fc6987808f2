// mission transition: PLANNING -> EXECUTING -> COMPLETED / FAILED, each behind its gate.
#include <fmt/format.h>

#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/git_checkpoint.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/locate.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/commands/workspace_setup.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::commands {

using state::StorageManager;

Result<void> runMissionTransition(const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& mission_id = flags.String("mission-id");
  const std::string& to = flags.String("to");
  const bool json = flags.Bool("json");

  auto locked = OpenMissionForUpdate(store, mission_id);
  if (!locked) return std::unexpected(locked.error());
  state::Mission& mission = locked->mission;
  const std::string from = mission.State;

  state::GateResult gate;
  if (from == state::kMissionPlanning && to == state::kMissionExecuting) {
    gate = state::GateMissionPlanningToExecuting(mission);
  } else if (from == state::kMissionExecuting &&
             (to == state::kMissionCompleted || to == state::kMissionFailed)) {
    auto milestones = store.LoadAllMilestones(mission_id);
    if (!milestones) return Wrap(milestones.error(), "load milestones");
    gate = to == state::kMissionCompleted
               ? state::GateMissionExecutingToCompleted(mission, *milestones)
               : state::GateMissionExecutingToFailed(mission, *milestones);
  } else {
    return Failf("invalid transition: {} -> {}", from, to);
  }

  if (gate.IsBlocked()) return ReportGateBlocked(json, fmt::format("{} -> {}", from, to), gate);

  mission.State = to;
  mission.UpdatedAt = NowRFC3339();

  if (to == state::kMissionExecuting && !IsTestMode()) {
    ensureGitignore(mission.Workspace);
    gitBaselineCommit(mission.Workspace, "Mission: baseline", mission.Description);
  }

  state::Metadata data;
  data["from"] = from;
  data["to"] = to;
  data["reason"] = flags.String("reason");
  state::Event event{state::GenerateEventID(), NowRFC3339(),   mission.MissionID, "",
                     "mission.state_changed",  std::move(data)};
  // The record and its event are one change.
  state::MissionChange change(mission.MissionID, mission.Workspace);
  change.SaveMission(mission);
  change.AppendEvent(event);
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
