// Finding records without decoding them all. StorageManager's two finders are defined in
// lookup.cpp: FindMissionForMilestone probes for the file named after the milestone (missions
// named in the session index first, in order of likelihood), FindMilestoneBySessionID decodes
// only the files whose bytes may hold the session identifier. Both give what a plain scan of
// every record in mission order gives. Declared here is what they share with the listings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

inline constexpr std::string_view kMissionPrefix = "mis_";
inline constexpr std::string_view kMilestonePrefix = "mst_";

// The milestone identifier of a directory entry LoadAllMilestones reads: a non-directory named
// "<id>.json", not "..._context_tree.json", whose identifier begins with "mst_"; else nullopt.
std::optional<std::string_view> MilestoneIDOfFile(std::string_view name, bool is_dir);

// Loads a milestone found by a scan; nullopt (after the warning LoadAllMilestones would give)
// when it fails to load or has no identifier.
std::optional<Milestone> LoadScanned(const StorageManager& store, const std::string& mission_id,
                                     const std::string& id);

}  // namespace kestrom::lr::state
