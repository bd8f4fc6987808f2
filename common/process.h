// Child processes started directly by program name (no shell), so nothing in an argument, the
// input or the working directory is ever interpreted by a shell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrom {

struct ProcessResult {
  // Standard output and standard error of the child, interleaved as written, in one buffer
  // (standard output alone with ProcessOptions::separate_error).
  std::string output;
  // Standard error, with ProcessOptions::separate_error; empty otherwise.
  std::string error_output;
  // The exit status when the child exited normally; -1 when it was killed by a signal.
  int exit_status = -1;
  // The signal that ended the child, 0 when it exited normally.
  int term_signal = 0;
  // The child outlived ProcessOptions::time_limit and was killed; the output is what it wrote
  // until then.
  bool timed_out = false;

  bool Succeeded() const { return !timed_out && term_signal == 0 && exit_status == 0; }
  // "exit status 1", "signal 9", "timed out"; empty when the child succeeded.
  std::string StatusText() const;
};

// Changes to a child's environment: a value sets the variable, std::nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // Bytes written to the child's standard input, which is then closed (an empty input is an
  // immediately closed standard input).
  std::string stdin_data;
  // Applied to the caller's environment (to an empty one with clear_env) for the child; with
  // neither, the child gets the caller's environment as it is.
  EnvironmentChanges env;
  bool clear_env = false;
  // Standard error captured apart, in ProcessResult::error_output.
  bool separate_error = false;
  // The child leads a process group of its own, so that killing it on the time limit also
  // kills what it started (which could otherwise hold the output pipes open).
  bool own_process_group = false;
  // Zero: the child may run as long as it likes. Otherwise the child (its group, with
  // own_process_group) is killed with SIGKILL once it has run this long.
  std::chrono::milliseconds time_limit{0};
};

// The "NAME=value" environment a child run with options gets: options.env over the caller's
// environment (or over an empty one with clear_env), in name order.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options);

// Runs program (looked up through PATH) with args (argv[1..]) and the caller's environment (as
// options change it), and waits for it. Fails only when the child could not be started ("start
// git: No such file or directory", also for a cwd that does not exist) or the pipes could not be
// set up; a child that exits non-zero is a successful run whose result says so. The child's
// standard input is written while its output is read, so neither side can block the other.
Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

// Why a child could not be run, for callers that word the failure themselves: the step that
// failed and its errno.
struct ProcessFailure {
  enum class Step { kPipe, kSpawn, kWait };
  Step step = Step::kSpawn;
  int errnum = 0;
};

// What a started child's descriptor is: the caller's descriptor parent_fd (dup2, so the child's
// copy is open across exec even when the caller's is close-on-exec), or path opened in the child
// with open_flags and mode (/dev/null through DevNull).
struct ChildFd {
  int child_fd = -1;
  int parent_fd = -1;
  std::string path;
  int open_flags = 0;
  mode_t mode = 0;

  static ChildFd From(int parent_fd, int child_fd) { return {child_fd, parent_fd, "", 0, 0}; }
  // Read-only for standard input, write-only for any other descriptor.
  static ChildFd DevNull(int child_fd) {
    return {child_fd, -1, "/dev/null", child_fd == 0 ? O_RDONLY : O_WRONLY, 0};
  }
  static ChildFd File(int child_fd, std::string path, int open_flags, mode_t mode) {
    return {child_fd, -1, std::move(path), open_flags, mode};
  }
};

struct StartOptions {
  // Set up in this order before the program runs; a descriptor not listed is the caller's when
  // it is not close-on-exec (pipes made with MakeCloexecPipe never are).
  std::vector<ChildFd> fds;
  // The full "NAME=value" environment (ChildEnvironment makes one); unset, the caller's own.
  std::optional<std::vector<std::string>> env;
  // Look program up through PATH; otherwise it is a path.
  bool search_path = false;
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // The child leads a process group of its own, so that killing the group ends what it started.
  bool own_process_group = false;
  // SIGPIPE back at its default (a caller that ignores it would otherwise pass that on) and the
  // child's signal mask set to signal_mask (empty when null). Off, the child inherits both.
  bool reset_signals = true;
  const sigset_t* signal_mask = nullptr;
};

// Starts program with args (argv[1..]) as options say and leaves it running: the caller waits
// for the pid. The failure is the errno of the start (step kSpawn), for the caller to word.
std::expected<pid_t, ProcessFailure> StartChild(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const StartOptions& options = {});

// RunProcess with its failure as data rather than as an error text.
std::expected<ProcessResult, ProcessFailure> RunChild(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options = {});

// RunProcess folded into one error: ok when the child started and exited 0; otherwise an error
// whose text is the start failure or StatusText(). The output is stored in *output (when given)
// in every case.
Result<void> RunProcessCombined(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options, std::string* output);

// A pipe whose ends no child started later inherits (a child gets its own copies through dup2,
// which clears close-on-exec). False with errno set when the pipe cannot be made.
bool MakeCloexecPipe(int fds[2]);

// Closes fd when it is open and marks it closed (-1), so closing twice is harmless.
void CloseFd(int& fd);

}  // namespace kestrom
