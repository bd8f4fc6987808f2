// The event types of a mission's log (events.jsonl). Stored and compared as these exact texts:
// readers of old logs depend on them, so a type is never renamed.
#pragma once

#include <string_view>

namespace kestrom::lr::state {

inline constexpr std::string_view kMissionCreated = "mission.created";
inline constexpr std::string_view kMissionStateChanged = "mission.state_changed";
inline constexpr std::string_view kMissionMilestonesReplaced = "mission.milestones_replaced";
inline constexpr std::string_view kMissionPlanApproved = "mission.plan_approved";
inline constexpr std::string_view kMilestoneCreated = "milestone.created";
inline constexpr std::string_view kMilestoneCreatedFromPlan = "milestone.created_from_plan";
inline constexpr std::string_view kMilestoneStateChanged = "milestone.state_changed";
inline constexpr std::string_view kMilestoneSessionOrphaned = "milestone.session_orphaned";
inline constexpr std::string_view kMilestoneRetried = "milestone.retried";
inline constexpr std::string_view kMilestoneCheckpointFailed = "milestone.checkpoint_failed";

}  // namespace kestrom::lr::state
