// Placeholder handlers; replaced as the commands are implemented.
#include "kestrom-lr/commands/handlers.h"

namespace kestrom::lr::commands {

Result<void> runMissionUpdatePlan(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionApprovePlan(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionAddMilestone(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionRemoveMilestone(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionShowPlan(const Flags&) { return Fail("not implemented yet"); }

}  // namespace kestrom::lr::commands
