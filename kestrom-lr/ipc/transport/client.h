// kestrom-lr's side of one task-CLI exchange: the shared exchange loop with kestrom-lr's socket
// discovery and error texts ("connect failed: %w", "read event failed: %w", ...).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/task_protocol.h"
#include "common/unix_socket.h"

namespace kestrom::lr::ipc::transport {

// Opens the connection for one exchange; by default socketPath() then dialByPlatform(). An
// error from socketPath() is returned unchanged and nothing is dialled.
using DialFunc = std::function<Result<UnixConn>()>;
extern DialFunc dialFunc;

Result<UnixConn> DefaultDial();

// Runs argv as one task-CLI command: relays chunks to out / err as they arrive and returns the
// exit code of the "end" event (whatever its value). On error the exit code has no meaning.
Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err);

}  // namespace kestrom::lr::ipc::transport
