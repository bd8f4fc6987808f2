// Command handlers. Each reads its parsed flags, writes its result to stdout and warnings to
// stderr, and returns an error for the entry point to report (exit status 1).
#pragma once

#include "common/error.h"
#include "kestrom-lr/cli/flag_values.h"

namespace kestrom::lr::commands {

using Flags = cli::FlagValues;

// mission.cpp
Result<void> runMissionCreate(const Flags& flags);
Result<void> runMissionStatus(const Flags& flags);
Result<void> runMissionList(const Flags& flags);
// mission_report.cpp
Result<void> runMissionReport(const Flags& flags);
// mission_transition.cpp
Result<void> runMissionTransition(const Flags& flags);
// mission_plan.cpp
Result<void> runMissionUpdatePlan(const Flags& flags);
Result<void> runMissionApprovePlan(const Flags& flags);
Result<void> runMissionAddMilestone(const Flags& flags);
Result<void> runMissionRemoveMilestone(const Flags& flags);
Result<void> runMissionShowPlan(const Flags& flags);
Result<void> runMissionValidatePlan(const Flags& flags);
// mission_next.cpp
Result<void> runMissionNext(const Flags& flags);
// events.cpp
Result<void> runMissionEvents(const Flags& flags);
// milestone.cpp
Result<void> runMilestoneCreate(const Flags& flags);
Result<void> runMilestoneStatus(const Flags& flags);
Result<void> runMilestoneList(const Flags& flags);
Result<void> runMilestoneUpdatePlan(const Flags& flags);
// milestone_transition.cpp
Result<void> runMilestoneTransition(const Flags& flags);
// milestone_retry.cpp
Result<void> runMilestoneRetry(const Flags& flags);
// verification.cpp
Result<void> runMilestoneUpdateVerification(const Flags& flags);
// gate.cpp
Result<void> runGateCheck(const Flags& flags);
// context.cpp
Result<void> runContextInspect(const Flags& flags);
// doctor.cpp
Result<void> runDoctor(const Flags& flags);
// message.cpp
Result<void> runMessageSend(const Flags& flags);
Result<void> runMessageControl(const Flags& flags);
Result<void> runMessageList(const Flags& flags);

}  // namespace kestrom::lr::commands
