/*
 * Turns a bare milestone identifier into its mission's identifier and the loaded record.
 */
#include "kestrom-lr/commands/locate.h"

#include <utility>

namespace kestrom::lr::commands {

Result<LocatedMilestone> LocateMilestone(const state::StorageManager& store,
                                         std::string_view milestone_id, state::MissionLock* lock) {
  auto mission_id = store.FindMissionForMilestone(milestone_id);
  if (!mission_id) return std::unexpected(mission_id.error());
  // The lock belongs to the mission, so it has to wait for the lookup. Loading comes after it, so
  // the caller edits what the lock protects.
  if (lock != nullptr) {
    auto locked = state::LockMission(store, *mission_id);
    if (!locked) return std::unexpected(locked.error());
    *lock = std::move(*locked);
  }
  auto milestone = store.LoadMilestone(*mission_id, milestone_id);
  if (!milestone) return Wrap(milestone.error(), "load milestone");
  return LocatedMilestone{std::move(*mission_id), std::move(*milestone)};
}

}  // namespace kestrom::lr::commands
