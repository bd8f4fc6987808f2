// Running the real kestrom-manager in a sandbox: private HOME, TMPDIR and working directory, and
// none of the caller's KESTROM_* settings.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

// NOLINTNEXTLINE(readability-redundant-declaration): macOS's unistd.h does not declare it
extern char** environ;

namespace kestrom::testing {

using ManagerEnv = std::map<std::string, std::optional<std::string>>;

class ManagerSandbox {
 public:
  ManagerSandbox() : root_("kmgr") {
    ::mkdir(Home().c_str(), 0755);
    ::mkdir(Tmp().c_str(), 0755);
    ::mkdir(Work().c_str(), 0755);
  }

  std::string Home() const { return root_.Sub("home"); }
  std::string Tmp() const { return root_.Sub("tmp"); }
  std::string Work() const { return root_.Sub("work"); }
  std::string Sub(const std::string& rel) const { return root_.Sub(rel); }

  ManagerEnv Env(const ManagerEnv& extra = {}) const {
    ManagerEnv env = {{"HOME", Home()},
                      {"TMPDIR", Tmp()},
                      {"KESTROM_APP_CHANNEL", std::nullopt},
                      {"KESTROM_TASK_DISCOVERY_FILE", std::nullopt},
                      {"KESTROM_GATEWAY_CONVERSATION_ID", std::nullopt},
                      {"KESTROM_SESSION_ID", std::nullopt},
                      {"KESTROM_USER_ID", std::nullopt},
                      {"KESTROM_CONV_ID", std::nullopt}};
    // Assignment replaces a default, so a test can set a variable again that is null above; insert
    // would keep the null.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  RunResult Run(std::vector<std::string> args, const ManagerEnv& extra = {},
                std::string stdin_data = "", std::optional<std::string> cwd = {}) const {
    ProcessSpec proc;
    proc.argv = {ManagerBinary()};
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.cwd = cwd ? *cwd : Work();
    proc.env = Env(extra);
    proc.stdin_data = std::move(stdin_data);
    proc.timeout = std::chrono::seconds(30);
    return RunProcess(proc);
  }

 private:
  TempDir root_;
};

// kestrom-manager started with a given standard input and pipes for its output, so a test can
// watch the output while the process runs.
class LiveManager {
 public:
  LiveManager(const ManagerSandbox& box, const std::vector<std::string>& args,
              const ManagerEnv& extra, int stdin_fd) {
    std::vector<std::string> env_strings;
    const ManagerEnv overrides = box.Env(extra);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!overrides.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : overrides) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!MakeCloexecPipe(out) || !MakeCloexecPipe(err)) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // The test's signal dispositions and mask pass to the manager as they are.
    StartOptions start;
    start.fds = {ChildFd::From(stdin_fd, 0), ChildFd::From(out[1], 1), ChildFd::From(err[1], 2)};
    start.env = std::move(env_strings);
    start.cwd = box.Work();
    start.reset_signals = false;
    const std::string program = ManagerBinary();
    const auto started = StartChild(program, args, start);
    if (!started) ADD_FAILURE() << "spawn " << program;
    pid_ = started.value_or(-1);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~LiveManager() {
    // Wait resets pid_ once the child is reaped, so after Finish no signal goes to a number the
    // system may have reused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseOut();
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads standard output until it holds want (true) or it ends / 20 seconds pass (false).
  bool ReadOutUntil(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Text kept from earlier reads counts too, so a string that has already arrived returns true
    // without waiting.
    while (out_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(out_fd_, out_, static_cast<int>(left.count()))) {
        return false;
      }
    }
    return true;
  }

  // Closes the reading end of standard output, so the child's next write to it fails.
  void CloseOut() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  // Reads both streams to their end, then reaps the child; returns its exit status (-1 when it
  // was killed).
  int Finish() {
    // The 30 seconds apply to each read, not to the whole drain. After CloseOut only the error
    // stream is read.
    if (out_fd_ >= 0) {
      while (ReadSome(out_fd_, out_, 30000)) {
      }
    }
    while (ReadSome(err_fd_, err_, 30000)) {
    }
    return Wait();
  }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // False covers timeout, end of stream and error alike. At a hang-up poll reports the descriptor
  // ready, and read then returns 0.
  static bool ReadSome(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace kestrom::testing
