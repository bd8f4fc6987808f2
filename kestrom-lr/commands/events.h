// Reading a mission's event log for people and agents: selecting events and one text line each.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timeutil.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::commands {

struct EventFilter {
  std::string milestone_id;        // empty: every event
  std::string type;                // empty: every type
  std::optional<TimePoint> since;  // inclusive; an event whose timestamp does not parse is left out
  long long limit = 0;             // > 0: only the newest limit events
};

// The events of log that pass filter, oldest first.
std::vector<state::LoggedEvent> SelectEvents(std::vector<state::LoggedEvent> log,
                                             const EventFilter& filter);

// "M%02d" (index + 1) of every milestone of the mission, by identifier.
std::map<std::string, std::string> MilestoneLabels(const std::vector<state::Milestone>& milestones);

// "2026-12-20T11:52:47Z milestone.state_changed M02 PENDING -> PLANNING (test failed)": time,
// type, the milestone's label (its identifier when not in labels), then what happened.
std::string EventLine(const state::Event& event, const std::map<std::string, std::string>& labels);

}  // namespace kestrom::lr::commands
