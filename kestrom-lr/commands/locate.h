// Finding a milestone by its identifier alone, as every milestone command does.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::commands {

struct LocatedMilestone {
  std::string mission_id;
  state::Milestone milestone;
};

// Finds the owning mission (its error returned unchanged) and loads the milestone ("load
// milestone: ..."). With lock given, the mission's writer lock is taken in between and handed to
// the caller, so it is held from the first load on.
Result<LocatedMilestone> LocateMilestone(const state::StorageManager& store,
                                         std::string_view milestone_id,
                                         state::MissionLock* lock = nullptr);

}  // namespace kestrom::lr::commands
