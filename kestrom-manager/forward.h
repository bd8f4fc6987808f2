// kestrom-manager's side of one task-CLI exchange: the shared exchange loop with the manager's
// socket resolution and error texts that name the stage, the channel and the socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/task_protocol.h"

namespace kestrom::manager {

// Runs argv as one task-CLI command: resolves the socket through resolveFunc (a resolution
// error is returned unchanged), connects with the resolution's dial, relays each chunk to out /
// err as its event arrives and returns the exit code of the "end" event, whatever its value. On
// error the exit code has no meaning; chunks already written stay written.
Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err);

// How run() forwards; Forward unless a test replaces it.
using ForwardFunc = std::function<Result<int>(const std::vector<std::string>&,
                                              const task::ChunkWriter&, const task::ChunkWriter&)>;
extern ForwardFunc forwardFunc;

}  // namespace kestrom::manager
