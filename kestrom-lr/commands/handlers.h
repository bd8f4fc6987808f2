// Command handlers. Each reads its parsed flags, writes its result to stdout and warnings to
// stderr, and returns an error for the entry point to report (exit status 1).
#pragma once

#include "common/error.h"
#include "kestrom-lr/cli/flag_values.h"
#include "kestrom-lr/run_context.h"

namespace kestrom::lr::commands {

using Flags = cli::FlagValues;

// mission.cpp
Result<void> runMissionCreate(const RunContext& run, const Flags& flags);
Result<void> runMissionStatus(const RunContext& run, const Flags& flags);
Result<void> runMissionList(const RunContext& run, const Flags& flags);
// mission_report.cpp
Result<void> runMissionReport(const RunContext& run, const Flags& flags);
// mission_transition.cpp
Result<void> runMissionTransition(const RunContext& run, const Flags& flags);
// mission_plan.cpp
Result<void> runMissionUpdatePlan(const RunContext& run, const Flags& flags);
Result<void> runMissionApprovePlan(const RunContext& run, const Flags& flags);
Result<void> runMissionAddMilestone(const RunContext& run, const Flags& flags);
Result<void> runMissionRemoveMilestone(const RunContext& run, const Flags& flags);
Result<void> runMissionShowPlan(const RunContext& run, const Flags& flags);
Result<void> runMissionValidatePlan(const RunContext& run, const Flags& flags);
// mission_next.cpp
Result<void> runMissionNext(const RunContext& run, const Flags& flags);
// events.cpp
Result<void> runMissionEvents(const RunContext& run, const Flags& flags);
// milestone.cpp
Result<void> runMilestoneCreate(const RunContext& run, const Flags& flags);
// Finds the milestone by --milestone-id alone and saves nothing. With --json the record itself is
// printed.
Result<void> runMilestoneStatus(const RunContext& run, const Flags& flags);
// Keeps only exact matches of --state when that flag is not empty; --json works with and without
// --brief.
Result<void> runMilestoneList(const RunContext& run, const Flags& flags);
// Refused outside the planning state. The new plan comes from --plan-file and counts as approved
// at once.
Result<void> runMilestoneUpdatePlan(const RunContext& run, const Flags& flags);
// milestone_transition.cpp
Result<void> runMilestoneTransition(const RunContext& run, const Flags& flags);
// milestone_retry.cpp
Result<void> runMilestoneRetry(const RunContext& run, const Flags& flags);
// verification.cpp
Result<void> runMilestoneUpdateVerification(const RunContext& run, const Flags& flags);
// gate.cpp
Result<void> runGateCheck(const RunContext& run, const Flags& flags);
// context.cpp
Result<void> runContextInspect(const RunContext& run, const Flags& flags);
// doctor.cpp
Result<void> runDoctor(const RunContext& run, const Flags& flags);
// message.cpp
Result<void> runMessageSend(const RunContext& run, const Flags& flags);
// An empty --mode is looked up through the milestone that recorded the task as a session, and left
// out when that gives none. A --think-level of 0 is passed on, a negative one is not.
Result<void> runMessageControl(const RunContext& run, const Flags& flags);
// A --limit of 0 or less is not passed on, nor are empty --before, --after, --source and --order
// values. Unlike send and control, it looks up no milestone.
Result<void> runMessageList(const RunContext& run, const Flags& flags);

}  // namespace kestrom::lr::commands
