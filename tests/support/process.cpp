#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/process.h"

// NOLINTNEXTLINE(readability-redundant-declaration): macOS's unistd.h does not declare it
extern char** environ;

namespace kestrom::testing {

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

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::vector<std::string> BuildEnvironment(const ProcessSpec& proc) {
  std::map<std::string, std::string> vars;
  if (!proc.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : proc.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void InitOwnGroupSpawnAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

RunResult RunProcess(const ProcessSpec& proc) {
  RunResult result;
  if (proc.argv.empty()) {
    result.error = "spawn: empty argv";
    return result;
  }
  IgnoreSigpipeOnce();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (!MakeCloexecPipe(in_pipe) || !MakeCloexecPipe(out_pipe) || !MakeCloexecPipe(err_pipe)) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (proc.cwd) posix_spawn_file_actions_addchdir_np(&actions, proc.cwd->c_str());

  // Own process group, so a timeout also kills grandchildren holding the pipes; default signal
  // handling, since an ignored SIGPIPE would otherwise be inherited.
  posix_spawnattr_t attr;
  InitOwnGroupSpawnAttr(&attr);

  std::vector<std::string> argv_strings = proc.argv;
  std::vector<std::string> env_strings = BuildEnvironment(proc);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    result.error = "spawn " + proc.argv[0] + ": " + std::strerror(rc);
    CloseFd(in_pipe[1]);
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    return result;
  }

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  SetNonBlocking(in_fd);
  SetNonBlocking(out_fd);
  SetNonBlocking(err_fd);
  size_t written = 0;
  if (proc.stdin_data.empty()) CloseFd(in_fd);

  const auto deadline = std::chrono::steady_clock::now() + proc.timeout;
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_fd >= 0) {
      out_idx = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_idx = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_idx = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    int ready = poll(fds, static_cast<nfds_t>(n),
                     static_cast<int>(std::min<long long>(left.count() + 1, 1000LL * 60 * 60)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = std::string("poll: ") + std::strerror(errno);
      result.timed_out = true;  // treat like a timeout so the child is killed below
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fd);
      }
    };
    drain(out_idx, out_fd, result.out);
    drain(err_idx, err_fd, result.err);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t put =
          write(in_fd, proc.stdin_data.data() + written, proc.stdin_data.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == proc.stdin_data.size()) CloseFd(in_fd);
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        CloseFd(in_fd);  // the child closed its stdin; the rest is dropped
      }
    }
  }

  if (result.timed_out) kill(-pid, SIGKILL);
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !result.timed_out) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.term_signal = WTERMSIG(status);
    result.exit_code = -1;
  } else {
    result.exit_code = -1;
  }
  if (result.timed_out) result.signaled = true;
  return result;
}

std::string Describe(const RunResult& result) {
  std::string text = "exit_code=" + std::to_string(result.exit_code);
  if (result.signaled) text += " signal=" + std::to_string(result.term_signal);
  if (result.timed_out) text += " (timed out)";
  if (!result.error.empty()) text += " error=" + result.error;
  text += "\n--- stdout ---\n" + result.out.substr(0, 4000);
  text += "\n--- stderr ---\n" + result.err.substr(0, 4000);
  return text;
}

}  // namespace kestrom::testing
