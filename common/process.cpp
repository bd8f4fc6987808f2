#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fileio.h"
#include "common/syscall.h"

// NOLINTNEXTLINE(readability-redundant-declaration): macOS's unistd.h does not declare it
extern char** environ;

namespace kestrom {

namespace {

// Writing to a child that has stopped reading raises SIGPIPE; it is blocked in this thread while
// the input is fed and a signal raised by our own writes is consumed afterwards, so the caller's
// signal handling is left as it was.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  const sigset_t& old_mask() const { return old_mask_; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

bool MakeCloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string ProcessResult::StatusText() const {
  if (term_signal != 0) return fmt::format("signal {}", term_signal);
  if (exit_status != 0) return fmt::format("exit status {}", exit_status);
  return "";
}

Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (!MakeCloexecPipe(in_pipe)) return Failf("create pipe: {}", SystemErrorText(errno));
  if (!MakeCloexecPipe(out_pipe)) {
    int err = errno;
    CloseFd(in_pipe[0]);
    CloseFd(in_pipe[1]);
    return Failf("create pipe: {}", SystemErrorText(err));
  }

  SigpipeGuard sigpipe_guard;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_set;
  sigemptyset(&default_set);
  sigaddset(&default_set, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_set);
  posix_spawnattr_setsigmask(&attr, &sigpipe_guard.old_mask());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  if (spawn_err != 0) {
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    return Failf("start {}: {}", program, SystemErrorText(spawn_err));
  }

  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  const std::string& input = options.stdin_data;
  if (input.empty()) CloseFd(in_pipe[1]);

  ProcessResult result;
  char buf[65536];
  while (out_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int out_slot = -1;
    int in_slot = -1;
    if (out_pipe[0] >= 0) {
      out_slot = static_cast<int>(n);
      fds[n++] = pollfd{out_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = pollfd{in_pipe[1], POLLOUT, 0};
    }
    if (RetryOnInterrupt([&] { return poll(fds, n, -1); }) < 0) break;
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      if (fds[in_slot].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        CloseFd(in_pipe[1]);
      } else {
        const ssize_t w = RetryOnInterrupt(
            [&] { return write(in_pipe[1], input.data() + written, input.size() - written); });
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) CloseFd(in_pipe[1]);
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          // The child stopped reading (EPIPE); the rest of the input is dropped.
          CloseFd(in_pipe[1]);
        }
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      const ssize_t r = RetryOnInterrupt([&] { return read(out_pipe[0], buf, sizeof buf); });
      if (r > 0) {
        result.output.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        CloseFd(out_pipe[0]);
      }
    }
  }
  CloseFd(in_pipe[1]);
  CloseFd(out_pipe[0]);

  int status = 0;
  if (RetryOnInterrupt([&] { return waitpid(pid, &status, 0); }) < 0) {
    return Failf("wait {}: {}", program, SystemErrorText(errno));
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<void> RunProcessCombined(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options, std::string* output) {
  auto run = RunProcess(program, args, options);
  if (!run) {
    if (output != nullptr) output->clear();
    return std::unexpected(run.error());
  }
  if (output != nullptr) *output = run->output;
  if (!run->Succeeded()) return Fail(run->StatusText());
  return {};
}

}  // namespace kestrom
