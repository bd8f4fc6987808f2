// Child processes started directly by program name (no shell), so nothing in an argument, the
// input or the working directory is ever interpreted by a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrom {

struct ProcessResult {
  // Standard output and standard error of the child, interleaved as written, in one buffer.
  std::string output;
  // The exit status when the child exited normally; -1 when it was killed by a signal.
  int exit_status = -1;
  // The signal that ended the child, 0 when it exited normally.
  int term_signal = 0;

  bool Succeeded() const { return term_signal == 0 && exit_status == 0; }
  // "exit status 1", "signal 9"; empty when the child succeeded.
  std::string StatusText() const;
};

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // Bytes written to the child's standard input, which is then closed (an empty input is an
  // immediately closed standard input).
  std::string stdin_data;
};

// Runs program (looked up through PATH) with args (argv[1..]) and the caller's environment, and
// waits for it. Fails only when the child could not be started ("start git: No such file or
// directory", also for a cwd that does not exist) or the pipes could not be set up; a child that
// exits non-zero is a successful run whose result says so. The child's standard input is written
// while its output is read, so neither side can block the other.
Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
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
