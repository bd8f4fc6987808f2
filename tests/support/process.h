// Runs a child process with captured output, for tests that drive the real binaries: the
// runner of common/process.h with the two output streams apart and a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::testing {

struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up in PATH. No shell is involved.
  std::vector<std::string> argv;
  // Working directory of the child; the caller's when unset.
  std::optional<std::string> cwd;
  // Overrides on top of the inherited environment (or of an empty one with clear_env):
  // a value sets the variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  // Written to the child's standard input, which is then closed.
  std::string stdin_data;
  // The child (and its process group) is killed when it runs longer than this.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct RunResult {
  // Standard output and standard error, captured separately. (Not named stdout/stderr: those
  // are macros on some C libraries.)
  std::string out;
  std::string err;
  // Exit status; -1 when the child was killed by a signal or could not be started.
  int exit_code = -1;
  bool signaled = false;
  int term_signal = 0;
  bool timed_out = false;
  // Non-empty when the child could not be started ("spawn <program>: <reason>").
  std::string error;
};

// Starts the process, feeds stdin and reads both output streams concurrently until they close,
// then reaps the child. Never throws.
RunResult RunProcess(const ProcessSpec& proc);

// The "NAME=value" environment a child of proc gets (proc.env over the inherited environment,
// or over an empty one with clear_env), for tests that start children themselves (StartChild).
std::vector<std::string> BuildEnvironment(const ProcessSpec& proc);

// A writer on a pipe whose reader has gone must get EPIPE, not kill the test process. Safe to
// call any number of times.
void IgnoreSigpipeOnce();

// Short human-readable account of a result for assertion messages.
std::string Describe(const RunResult& result);

}  // namespace kestrom::testing
