// `kestrom-lr mcp`: a Model Context Protocol server on standard input and output. Each message is
// one line of JSON-RPC 2.0; nothing else is written to the output. A tool call runs its command
// as a child process of this program with --json, so locks, journal and exit semantics are those
// of the command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::mcp {

// The protocol versions served, newest first; initialize settles on the client's when it is one
// of them, else on the newest.
inline const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18"};
  return versions;
}

struct ServerOptions {
  std::string program;  // this program's executable, which tool calls run
  long long call_timeout_seconds = 600;
  std::size_t max_answer_chars = 100000;
  std::size_t max_line_bytes = std::size_t{64} << 20;
  int progress_interval_ms = 1000;
};

// The path of the running executable (/proc/self/exe on Linux), else fallback looked up like
// a shell would: as given when it holds a "/", else in PATH.
Result<std::string> SelfExecutable(const std::string& fallback);

// Serves root's tools on in_fd/out_fd until the input ends (ok) or the output cannot be written.
// Tool calls still running when the input ends are ended with their process groups.
Result<void> Serve(const cli::Command& root, const ServerOptions& options, int in_fd, int out_fd);

// Attaches `mcp` to root.
void AddMcpCommand(cli::Command& root);

}  // namespace kestrom::lr::mcp
