// Placeholder handlers; replaced as the commands are implemented.
#include "kestrom-lr/commands/handlers.h"

namespace kestrom::lr::commands {

Result<void> runMessageSend(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMessageControl(const Flags&) { return Fail("not implemented yet"); }
Result<void> runMessageList(const Flags&) { return Fail("not implemented yet"); }

}  // namespace kestrom::lr::commands
