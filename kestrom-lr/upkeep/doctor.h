// doctor: checks the state directory and each mission's workspace documents for what a killed
// command, an older version or a person left inconsistent, and repairs what can be repaired.
// Examining only reads: it inspects through a store that completes no journal.
#pragma once

#include <string>
#include <vector>

#include "kestrom-lr/run_context.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/upkeep/findings.h"

namespace kestrom::lr::upkeep {

// Every check of the missions given, in the order findings are reported; with whole_store, the
// checks of the store's shared files (the session index, missions it does not name, the
// milestone index) too.
Report Examine(const RunContext& run, const state::StorageManager& store,
               const std::vector<std::string>& missions, bool whole_store);

// Runs the repairs of report's findings, journals first (the other repairs start from the
// completed change), each shared repair once, then examines again: a finding counts as fixed
// only when its repair changed something and the second look no longer finds it (fix_error says
// why not). The number of findings fixed.
long long RepairFindings(const RunContext& run, const state::StorageManager& store,
                         const std::vector<std::string>& missions, bool whole_store,
                         Report& report);

}  // namespace kestrom::lr::upkeep
