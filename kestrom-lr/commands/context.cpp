// Placeholder handlers; replaced as the commands are implemented.
#include "kestrom-lr/commands/handlers.h"

namespace kestrom::lr::commands {

Result<void> runContextInspect(const Flags&) { return Fail("not implemented yet"); }

}  // namespace kestrom::lr::commands
