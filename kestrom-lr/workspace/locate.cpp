#include "kestrom-lr/workspace/locate.h"

#include <utility>

#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::workspace {

Result<LocatedMilestone> LocateMilestone(const state::StorageManager& store,
                                         std::string_view milestone_id) {
  auto mission_id = store.FindMissionForMilestone(milestone_id);
  if (!mission_id) return std::unexpected(mission_id.error());
  auto milestone = store.LoadMilestone(*mission_id, milestone_id);
  if (!milestone) return Wrap(milestone.error(), "load milestone");
  return LocatedMilestone{std::move(*mission_id), std::move(*milestone)};
}

Result<LockedMission> OpenMissionForUpdate(const RunContext& run,
                                           const state::StorageManager& store,
                                           std::string_view mission_id) {
  auto lock = state::LockMission(store, mission_id);
  if (!lock) return std::unexpected(lock.error());
  auto mission = store.LoadMission(mission_id);
  if (!mission) return Wrap(mission.error(), "load mission");
  // A completed milestone's commit still owed is made before anything else changes.
  (void)settleCheckpoints(run, store, *mission);
  return LockedMission{std::move(*lock), std::move(*mission)};
}

Result<void> LockedMilestone::Relock(const state::StorageManager& store) {
  auto lock = state::LockMission(store, mission_id);
  if (!lock) return std::unexpected(lock.error());
  lock_ = std::move(*lock);
  return {};
}

Result<LockedMilestone> OpenMilestoneForUpdate(const RunContext& run,
                                               const state::StorageManager& store,
                                               std::string_view milestone_id) {
  auto mission_id = store.FindMissionForMilestone(milestone_id);
  if (!mission_id) return std::unexpected(mission_id.error());
  auto lock = state::LockMission(store, *mission_id);
  if (!lock) return std::unexpected(lock.error());
  (void)settleCheckpointsOf(run, store, *mission_id);
  auto milestone = store.LoadMilestone(*mission_id, milestone_id);
  if (!milestone) return Wrap(milestone.error(), "load milestone");
  return LockedMilestone(std::move(*lock), std::move(*mission_id), std::move(*milestone));
}

}  // namespace kestrom::lr::workspace
