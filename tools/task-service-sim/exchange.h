// One exchange of the task-CLI protocol, service side: read the request line, run the command,
// answer with "stdout"/"stderr" chunks and the "end" event, and log it readably.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/unix_socket.h"
#include "tools/task-service-sim/scripted_service.h"

namespace kestrom::sim {

// The longest request line accepted; prompts are far smaller.
inline constexpr std::size_t kMaxRequestLine = std::size_t{16} << 20;

// How long a client may take to send its request line.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// Serves one connection. stop_fd becoming readable (a shutdown signal) abandons the exchange.
// Log lines go to stderr, prefixed with "#<number>".
void ServeConnection(UnixConn conn, ScriptedService& service, int stop_fd, int number);

// The argument vector as one readable line: long or multi-line values are shown by their size
// and start, other values shell-quoted when they need it.
std::string DescribeArgv(const std::vector<std::string>& argv);

}  // namespace kestrom::sim
