// doctor's checks of a mission's plan against its milestone records and the documents an
// approved plan renders, and their repair.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/upkeep/findings.h"

namespace kestrom::lr::upkeep {

// What is loaded of one mission: the mission record, the milestone records that decode, the
// identifiers of the milestone files that do not (or that name another milestone), and the
// milestones `milestone create` made, from the event log.
struct Loaded {
  state::Mission mission;
  std::vector<state::Milestone> records;
  std::set<std::string> unreadable;
  std::set<std::string> created_by_command;
};

// Loads the mission and its milestone records; a milestone file that does not decode, or names
// another milestone, is reported (when report is given) and listed in unreadable.
Result<Loaded> loadMission(const state::StorageManager& store, const std::string& mission_id,
                           Report* report);

// Reports what is wrong between the plan and its records (entries without a record, records
// outside the plan, repeated indexes, a COMPLETED current milestone) and the approved plan's
// missing or edited documents. The fixable findings share repair, run once.
void reportPlan(const state::StorageManager& store, Loaded& loaded, Report& report,
                const Repair& repair);

// The repair of everything reportPlan finds, as one change under the mission's lock, from the
// records as they are when the lock is held. True when it changed anything.
Result<bool> repairPlan(const state::StorageManager& store, const std::string& mission_id);

}  // namespace kestrom::lr::upkeep
