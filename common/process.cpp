#include "common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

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
    // A SIGPIPE already pending belongs to the caller, so it is noted here and the destructor
    // leaves it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // This must come before the old mask is restored, or the pending signal would be delivered at
    // that moment. sigwait returns at once because the signal is already pending.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // The mask from before the block, handed to the child so that it does not start with SIGPIPE
  // blocked.
  const sigset_t& old_mask() const { return old_mask_; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

bool MakeCloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  // The child keeps only the copies dup2 makes, which lose this flag. If it also inherited the
  // write end of its own stdin pipe, it would never see end of input.
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// Resetting fd to -1 makes a second call do nothing, so cleanup paths can close without tracking
// what is still open.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string ProcessResult::StatusText() const {
  if (timed_out) return "timed out";
  if (term_signal != 0) return fmt::format("signal {}", term_signal);
  if (exit_status != 0) return fmt::format("exit status {}", exit_status);
  return "";
}

std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) {
    std::string& entry = out.emplace_back(name);
    entry.append("=").append(value);
  }
  return out;
}

std::expected<pid_t, ProcessFailure> StartChild(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const StartOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const ChildFd& fd : options.fds) {
    if (fd.parent_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd.parent_fd, fd.child_fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd.child_fd, fd.path.c_str(), fd.open_flags,
                                       fd.mode);
    }
  }
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (options.reset_signals) {
    sigset_t default_set;
    sigemptyset(&default_set);
    sigaddset(&default_set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &default_set);
    sigset_t empty_set;
    sigemptyset(&empty_set);
    posix_spawnattr_setsigmask(&attr,
                               options.signal_mask != nullptr ? options.signal_mask : &empty_set);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** child_env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  pid_t pid = -1;
  const int spawn_err =
      options.search_path
          ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), child_env)
          : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_err != 0) {
    return std::unexpected(ProcessFailure{ProcessFailure::Step::kSpawn, spawn_err});
  }
  return pid;
}

std::expected<ProcessResult, ProcessFailure> RunChild(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (!MakeCloexecPipe(in_pipe) || !MakeCloexecPipe(out_pipe) ||
      (options.separate_error && !MakeCloexecPipe(err_pipe))) {
    const int err = errno;
    close_pipes();
    return std::unexpected(ProcessFailure{ProcessFailure::Step::kPipe, err});
  }

  SigpipeGuard sigpipe_guard;

  StartOptions start;
  start.fds = {ChildFd::From(in_pipe[0], STDIN_FILENO), ChildFd::From(out_pipe[1], STDOUT_FILENO),
               ChildFd::From(options.separate_error ? err_pipe[1] : out_pipe[1], STDERR_FILENO)};
  // The caller's environment itself unless the options change it.
  if (options.clear_env || !options.env.empty()) start.env = ChildEnvironment(options);
  start.search_path = true;
  start.cwd = options.cwd;
  start.own_process_group = options.own_process_group;
  start.signal_mask = &sigpipe_guard.old_mask();

  const auto started = StartChild(program, args, start);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (!started) {
    close_pipes();
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;

  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  const std::string& input = options.stdin_data;
  if (input.empty()) CloseFd(in_pipe[1]);

  using Clock = std::chrono::steady_clock;
  const bool limited = options.time_limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.time_limit;

  ProcessResult result;
  char buf[65536];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60LL * 60 * 1000));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1;
    int err_slot = -1;
    int in_slot = -1;
    if (out_pipe[0] >= 0) {
      out_slot = static_cast<int>(n);
      fds[n++] = pollfd{out_pipe[0], POLLIN, 0};
    }
    if (err_pipe[0] >= 0) {
      err_slot = static_cast<int>(n);
      fds[n++] = pollfd{err_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = pollfd{in_pipe[1], POLLOUT, 0};
    }
    if (RetryOnInterrupt([&] { return poll(fds, n, wait_ms); }) < 0) break;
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
    const auto drain = [&](int slot, int& fd, std::string& sink) {
      if (slot < 0 || fds[slot].revents == 0) return;
      const ssize_t r = RetryOnInterrupt([&] { return read(fd, buf, sizeof buf); });
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        CloseFd(fd);
      }
    };
    drain(out_slot, out_pipe[0], result.output);
    drain(err_slot, err_pipe[0], result.error_output);
  }
  if (result.timed_out) kill(options.own_process_group ? -pid : pid, SIGKILL);
  close_pipes();

  int status = 0;
  if (RetryOnInterrupt([&] { return waitpid(pid, &status, 0); }) < 0) {
    return std::unexpected(ProcessFailure{ProcessFailure::Step::kWait, errno});
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<ProcessResult> RunProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  auto run = RunChild(program, args, options);
  if (run) return std::move(*run);
  const ProcessFailure& failure = run.error();
  switch (failure.step) {
    case ProcessFailure::Step::kPipe:
      return Failf("create pipe: {}", SystemErrorText(failure.errnum));
    case ProcessFailure::Step::kWait:
      return Failf("wait {}: {}", program, SystemErrorText(failure.errnum));
    case ProcessFailure::Step::kSpawn:
      break;
  }
  return Failf("start {}: {}", program, SystemErrorText(failure.errnum));
}

Result<void> RunProcessCombined(const std::string& program, const std::vector<std::string>& args,
                                const ProcessOptions& options, std::string* output) {
  auto run = RunProcess(program, args, options);
  if (!run) {
    if (output != nullptr) output->clear();
    return std::unexpected(run.error());
  }
  // Copied before the status check, so the caller has the program's output even when it failed.
  if (output != nullptr) *output = run->output;
  if (!run->Succeeded()) return Fail(run->StatusText());
  return {};
}

}  // namespace kestrom
