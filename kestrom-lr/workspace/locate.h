// Opening records by identifier: to read them, or to change them under the mission's writer
// lock. A command that saves takes its records only through the ForUpdate calls, which take the
// lock before the first load, so no writer reads without it (see state/lock.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "kestrom-lr/run_context.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::workspace {

struct LocatedMilestone {
  std::string mission_id;
  state::Milestone milestone;
};

// Finds the owning mission (its error returned unchanged) and loads the milestone ("load
// milestone: %w"), without a lock: for commands that only read.
Result<LocatedMilestone> LocateMilestone(const state::StorageManager& store,
                                         std::string_view milestone_id);

// A mission loaded under its writer lock, which is held until this is destroyed: from the first
// load to the last save, so a parallel command cannot lose this update.
struct LockedMission {
  state::MissionLock lock;
  state::Mission mission;
};

// Takes the mission's lock (its error returned unchanged, see state::LockMission) and loads the
// mission ("load mission: %w").
Result<LockedMission> OpenMissionForUpdate(const RunContext& run,
                                           const state::StorageManager& store,
                                           std::string_view mission_id);

// A milestone found by its identifier alone and loaded under its mission's lock. The lock is
// held until this is destroyed, except between Unlock and Relock: a command that waits on
// something slow outside (the desktop app) lets other commands write meanwhile, and checks on
// Relock that the milestone is still the version it loaded.
class LockedMilestone {
 public:
  LockedMilestone(state::MissionLock lock, std::string owner, state::Milestone record)
      : mission_id(std::move(owner)), milestone(std::move(record)), lock_(std::move(lock)) {}

  std::string mission_id;
  state::Milestone milestone;

  void Unlock() { lock_.Release(); }
  // Takes the lock again (its error returned unchanged); reload what is saved afterwards.
  Result<void> Relock(const state::StorageManager& store);

 private:
  state::MissionLock lock_;
};

// Finds the owning mission (its error returned unchanged), takes its lock (its error returned
// unchanged) and loads the milestone ("load milestone: %w").
Result<LockedMilestone> OpenMilestoneForUpdate(const RunContext& run,
                                               const state::StorageManager& store,
                                               std::string_view milestone_id);

}  // namespace kestrom::lr::workspace
