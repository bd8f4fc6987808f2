// The brief views of `mission status --brief` and `milestone list --brief`: one short entry per
// milestone, in index order, small enough for an agent to read on every step.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::guide {

// The milestones sorted by index (ties keep their order).
std::vector<state::Milestone> InIndexOrder(std::vector<state::Milestone> milestones);

// The members every short milestone entry starts with: {"index", "milestone_id", "name" (display
// name), "state", "fix_attempts", "max_fix_attempts" (effective)}; each view adds its own after.
Json MilestoneHeadJson(const state::Milestone& milestone);

// MilestoneHeadJson and "verifiers": {verifier: "passed" | "failed" | "stale" | "pending"}.
Json BriefMilestoneJson(const state::Milestone& milestone);

// "M01 mst_... PENDING Core greeting [fix 0/2; test: passed, review: pending]".
std::string BriefMilestoneLine(const state::Milestone& milestone);

// {"mission": {"mission_id", "state", "description" (first 200 characters),
// "current_milestone_index", "progress"}, "milestones": [BriefMilestoneJson...]}. milestones are
// listed as given; progress counts all_milestones.
Json BriefJson(const state::Mission& mission, const std::vector<state::Milestone>& milestones,
               const std::vector<state::Milestone>& all_milestones);

// The text view: a mission line, then one BriefMilestoneLine per milestone.
std::string BriefText(const state::Mission& mission,
                      const std::vector<state::Milestone>& milestones,
                      const std::vector<state::Milestone>& all_milestones);

}  // namespace kestrom::lr::guide
