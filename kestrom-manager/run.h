// kestrom-manager's entry: native-messaging host when Chrome starts it, else a thin client of
// the desktop app's task service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task_protocol.h"

namespace kestrom::manager {

// Ends the process with a status; std::exit unless a test replaces it.
using ExitFunc = std::function<void(int status)>;
extern ExitFunc exitFunc;

// Writes each chunk straight to fd, nothing buffered. Errors read "write <name>: <reason>".
task::ChunkWriter FdWriter(int fd, std::string name);

// Dispatches on args (the arguments after the program name) and returns the process status.
// A first argument starting with "chrome-extension://" runs the native-messaging host on
// standard input and out (status 0, or 1 after its error on err). Anything else is forwarded
// through forwardFunc: an error gives status 1 after its text on err; otherwise the command's
// exit code, which passes through when it fits a process status (0 to 255) and otherwise becomes
// 1 after a line on err saying so, so that no failure can read as success.
int run(const std::vector<std::string>& args, const task::ChunkWriter& out,
        const task::ChunkWriter& err);

}  // namespace kestrom::manager
