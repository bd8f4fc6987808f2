// kestrom-lr's side of one task-CLI exchange: the shared exchange loop with kestrom-lr's socket
// discovery and error texts ("connect failed: %w", "read event failed: %w", ...).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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

// socketPath() (its errors of kind kNoDiscoveryFile) and dialByPlatform(), both within the
// exchange deadline when one is set.
Result<UnixConn> DefaultDial();

// From now on every exchange of this process, connect included, gives up at deadline: the
// connect fails with kNoAnswer ("timed out") and so does a read or write that would wait past
// it. For commands that must answer in bounded time whatever the desktop app does. Unset by
// default: an exchange waits as long as the service takes.
void SetExchangeDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// Runs argv as one task-CLI command: relays chunks to out / err as they arrive and returns the
// exit code of the "end" event (whatever its value). On error the exit code has no meaning.
Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err);

}  // namespace kestrom::lr::ipc::transport
