/*
 * Runs a child program to its end and turns the outcome into one flat result that tests can
 * compare and print. RunProcess() translates the specification into runner options, waits, and
 * maps either the failed step or the exit, signal and timeout onto the result. BuildEnvironment()
 * derives the environment from the same fields, for callers that start a child themselves.
 */
#include "tests/support/process.h"

#include <signal.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"

namespace kestrom::testing {

// A child that exits without reading its stdin could otherwise end the test process with SIGPIPE;
// with the signal ignored, the write fails with EPIPE instead. The setting is process-wide and
// stays in force.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

namespace {

// The runner's options for proc: a child in its own process group, so the time limit also ends
// grandchildren holding the pipes, with its two output streams apart.
ProcessOptions OptionsOf(const ProcessSpec& proc) {
  ProcessOptions options;
  options.cwd = proc.cwd.value_or("");
  options.stdin_data = proc.stdin_data;
  options.env = proc.env;
  options.clear_env = proc.clear_env;
  options.separate_error = true;
  options.own_process_group = true;
  options.time_limit = proc.timeout;
  return options;
}

}  // namespace

std::vector<std::string> BuildEnvironment(const ProcessSpec& proc) {
  ProcessOptions options;
  options.env = proc.env;
  options.clear_env = proc.clear_env;
  return ChildEnvironment(options);
}

RunResult RunProcess(const ProcessSpec& proc) {
  RunResult result;
  // Checked first because begin() + 1 below is invalid on an empty vector.
  if (proc.argv.empty()) {
    result.error = "spawn: empty argv";
    return result;
  }
  IgnoreSigpipeOnce();
  const std::vector<std::string> args(proc.argv.begin() + 1, proc.argv.end());
  auto run = RunChild(proc.argv[0], args, OptionsOf(proc));
  if (!run) {
    const ProcessFailure& failure = run.error();
    switch (failure.step) {
      case ProcessFailure::Step::kPipe:
        result.error = "pipe";
        break;
      case ProcessFailure::Step::kSpawn:
        result.error = "spawn " + proc.argv[0];
        break;
      case ProcessFailure::Step::kWait:
        result.error = "wait";
        break;
    }
    result.error += std::string(": ") + std::strerror(failure.errnum);
    return result;
  }
  result.out = std::move(run->output);
  result.err = std::move(run->error_output);
  result.timed_out = run->timed_out;
  result.term_signal = run->term_signal;
  // A timeout counts as signaled and gives -1 whatever status the child left; a plain exit with 3
  // gives signaled false and exit_code 3.
  result.signaled = run->timed_out || run->term_signal != 0;
  result.exit_code = run->timed_out ? -1 : run->exit_status;
  return result;
}

std::string Describe(const RunResult& result) {
  std::string text = "exit_code=" + std::to_string(result.exit_code);
  if (result.signaled) text += " signal=" + std::to_string(result.term_signal);
  if (result.timed_out) text += " (timed out)";
  if (!result.error.empty()) text += " error=" + result.error;
  // Each stream is cut to its first 4000 bytes, so a long output does not swamp the failure
  // message.
  text += "\n--- stdout ---\n" + result.out.substr(0, 4000);
  text += "\n--- stderr ---\n" + result.err.substr(0, 4000);
  return text;
}

}  // namespace kestrom::testing
