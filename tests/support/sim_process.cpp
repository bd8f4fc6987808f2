/*
 * Starts the simulator with its standard output on a pipe and its standard error in a log file,
 * then lets a test wait for output, send signals and collect the exit status. Text read from the
 * pipe accumulates in out_, so a later search also finds what an earlier one consumed. pid_ ties
 * the calls together: a Wait that reaps the child resets it to -1, and the destructor then has
 * nothing left to kill.
 */
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/process.h"
#include "tests/support/test_env.h"

namespace kestrom::testing {

std::string SimBinary() {
  const std::string lr = LrBinary();
  return lr.substr(0, lr.rfind('/')) + "/kestrom-task-sim";
}

SimProcess::SimProcess(const TempDir& dir, const std::vector<std::string>& args)
    : log_path_(dir.Sub("sim.log")) {
  int out[2] = {-1, -1};
  EXPECT_TRUE(MakeCloexecPipe(out)) << "pipe: " << std::strerror(errno);
  // The simulator inherits the test's signal dispositions and mask as they are.
  StartOptions start;
  start.fds = {ChildFd::From(out[1], 1),
               ChildFd::File(2, log_path_, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  start.reset_signals = false;
  const std::string program = SimBinary();
  const auto started = StartChild(program, args, start);
  // While the parent holds a copy of the write end, the pipe cannot reach end of stream, even
  // after the child exits.
  CloseFd(out[1]);
  out_fd_ = out[0];
  const int rc = started ? 0 : started.error().errnum;
  EXPECT_EQ(rc, 0) << "spawn " << program << ": " << std::strerror(rc);
  pid_ = started ? *started : -1;
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string SimProcess::ReadStdout(std::string_view want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    // The 100 ms slices bring a silent child back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n <= 0) break;
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return out_;
}

bool SimProcess::WaitReady(const std::string& discovery_file) {
  const std::string line = "export KESTROM_TASK_DISCOVERY_FILE=" + discovery_file + "\n";
  // The newline is part of the match, so a line for "/t/ab" does not pass for "/t/a".
  return ReadStdout(line).find(line) != std::string::npos;
}

int SimProcess::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void SimProcess::Signal(int sig) { ::kill(pid_, sig); }

std::string SimProcess::Log() const { return TryReadTextFile(log_path_).value_or(""); }

}  // namespace kestrom::testing
