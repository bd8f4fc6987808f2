// Mission gates: pure evaluations that never fail; commands decide what "blocked" means.
#pragma once

#include <vector>

#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

GateResult GateMissionPlanReadyForApproval(const Mission& mission);
GateResult GateMissionPlanningToExecuting(const Mission& mission);
GateResult GateMissionExecutingToCompleted(const Mission& mission,
                                           const std::vector<Milestone>& milestones);
GateResult GateMissionExecutingToFailed(const Mission& mission,
                                        const std::vector<Milestone>& milestones);

}  // namespace kestrom::lr::state
