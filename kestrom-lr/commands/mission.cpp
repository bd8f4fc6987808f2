// Placeholder handlers; replaced as the commands are implemented.
#include "kestrom-lr/commands/handlers.h"

namespace kestrom::lr::commands {

Result<void> runMissionCreate(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionStatus(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMissionList(const Flags&) { return Fail("not implemented yet"); }

}  // namespace kestrom::lr::commands
