/*
 * Finds and loads missions and milestones for commands, either as a plain read or under the
 * mission's lock. Both functions that open for update take the lock first, then settle owed
 * commits, then hand over the record together with the lock, so the caller can change it while no
 * other holder can.
 */
#include "kestrom-lr/workspace/locate.h"

#include <utility>

#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::workspace {

// Takes no lock, so the record returned may be out of date by the time it is used.
Result<LocatedMilestone> LocateMilestone(const state::StorageManager& store,
                                         std::string_view milestone_id) {
  KESTROM_TRY_ASSIGN(auto mission_id, store.FindMissionForMilestone(milestone_id));
  KESTROM_TRY_ASSIGN_WRAP(auto milestone, store.LoadMilestone(mission_id, milestone_id),
                          "load milestone");
  return LocatedMilestone{std::move(mission_id), std::move(milestone)};
}

// Settling works on the same mission object that is returned. A copy loaded earlier would still
// list the settled commits and would bring them back when saved. A commit that fails does not stop
// the command.
Result<LockedMission> OpenMissionForUpdate(const RunContext& run,
                                           const state::StorageManager& store,
                                           std::string_view mission_id) {
  KESTROM_TRY_ASSIGN(auto lock, state::LockMission(store, mission_id));
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(mission_id), "load mission");
  // A completed milestone's commit still owed is made before anything else changes.
  (void)settleCheckpoints(run, store, mission);
  return LockedMission{std::move(lock), std::move(mission)};
}

// The new lock is obtained before lock_ is replaced, so on failure lock_ keeps what it had. The
// milestone held here is not loaded again.
Result<void> LockedMilestone::Relock(const state::StorageManager& store) {
  KESTROM_TRY_ASSIGN(auto lock, state::LockMission(store, mission_id));
  lock_ = std::move(lock);
  return {};
}

Result<LockedMilestone> OpenMilestoneForUpdate(const RunContext& run,
                                               const state::StorageManager& store,
                                               std::string_view milestone_id) {
  // The lock belongs to the mission, so its identifier has to be found first.
  KESTROM_TRY_ASSIGN(auto mission_id, store.FindMissionForMilestone(milestone_id));
  KESTROM_TRY_ASSIGN(auto lock, state::LockMission(store, mission_id));
  (void)settleCheckpointsOf(run, store, mission_id);
  KESTROM_TRY_ASSIGN_WRAP(auto milestone, store.LoadMilestone(mission_id, milestone_id),
                          "load milestone");
  return LockedMilestone(std::move(lock), std::move(mission_id), std::move(milestone));
}

}  // namespace kestrom::lr::workspace
