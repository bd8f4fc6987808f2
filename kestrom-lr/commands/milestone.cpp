// Placeholder handlers; replaced as the commands are implemented.
#include "kestrom-lr/commands/handlers.h"

namespace kestrom::lr::commands {

Result<void> runMilestoneCreate(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMilestoneStatus(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMilestoneList(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMilestoneUpdatePlan(const Flags&) { return Fail("not implemented yet"); }

}  // namespace kestrom::lr::commands
