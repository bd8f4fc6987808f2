// Mission gates: pure evaluations that never fail; commands decide what "blocked" means.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// staged: records that the change being built writes into the default store; each counts as
// existing when it can be stored and read back (EncodeRecord in types.h). staged_plan: the
// mission-plan.md text that change writes, checked instead of the file.
GateResult GateMissionPlanReadyForApproval(
    const Mission& mission, const std::vector<Milestone>& staged = {},
    const std::optional<std::string>& staged_plan = std::nullopt);
GateResult GateMissionPlanningToExecuting(const Mission& mission);
GateResult GateMissionExecutingToCompleted(const Mission& mission,
                                           const std::vector<Milestone>& milestones);
GateResult GateMissionExecutingToFailed(const Mission& mission,
                                        const std::vector<Milestone>& milestones);

// Evaluates the gate of one row of the mission table; milestones are read only by the rows
// that say reads_milestones.
GateResult EvaluateMissionGate(MissionGate gate, const Mission& mission,
                               const std::vector<Milestone>& milestones);

}  // namespace kestrom::lr::state
