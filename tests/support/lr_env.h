// A sandbox for running kestrom-lr as a user would: temporary HOME, workspace and TMPDIR.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace kestrom::testing {

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A system-call failure injected with strace: the calls in `syscalls` (an strace set such as
// "openat", "rename" or "%%stat") that touch `path` fail with `error` ("EACCES", "EIO"); with
// `when` > 0 only the when-th such call fails, and with `step` > 0 also every step-th call
// after it. `trace`, when set, is the file strace writes the calls to (with "(INJECTED)" on
// the failed ones).
struct InjectedFault {
  std::string syscalls;
  std::string path;
  std::string error;
  int when = 0;
  int step = 0;
  std::string trace;
};

// Owns <tmp>/home, <tmp>/workspace and <tmp>/tmp (all real paths) and runs programs in them.
//
// Every run gets HOME = Home(), TMPDIR = a private directory, cwd = Workspace() and has
// KESTROM_LR_TEST_MODE, KESTROM_APP_CHANNEL, KESTROM_TASK_DISCOVERY_FILE,
// KESTROM_GATEWAY_CONVERSATION_ID, KESTROM_SESSION_ID, KESTROM_USER_ID, KESTROM_CONV_ID, EMAIL
// and the GIT_AUTHOR_* / GIT_COMMITTER_* variables removed unless extra_env sets them.
//
// git is isolated too: GIT_CONFIG_NOSYSTEM=1, XDG_CONFIG_HOME unset, and the sandbox HOME holds
// a .gitconfig with user.useConfigOnly=true and no identity. So a repository made with
// InitGitRepo(dir, /*with_identity=*/false) has no committer identity, and git refuses to guess
// one from the host name ("Author identity unknown" / "Please tell me who you are"), whatever
// machine the tests run on. InitGitRepo(dir, true) configures user.name "Test User" and
// user.email "test@example.com" in the repository itself.
class LrSandbox {
 public:
  LrSandbox();

  const std::string& Home() const { return home_; }
  const std::string& Workspace() const { return workspace_; }
  // HOME/.kestrom/lr (not created).
  std::string StateDir() const { return home_ + "/.kestrom/lr"; }
  // The private TMPDIR of every run.
  const std::string& TmpDir() const { return tmp_; }
  // The sandbox root holding home/, workspace/ and tmp/; free space for other test files.
  const std::string& Root() const { return root_.path(); }

  // Runs kestrom-lr with args (without the program name) in the workspace.
  RunResult Run(std::vector<std::string> args, std::string stdin_data = "",
                EnvOverrides extra_env = {}) const;

  // Runs any program (argv[0] looked up in PATH) with the same environment; cwd defaults to
  // the workspace.
  RunResult RunCommand(std::vector<std::string> argv, std::optional<std::string> cwd = {},
                       std::string stdin_data = "", EnvOverrides extra_env = {}) const;

  // What RunCommand starts for argv: the same environment and working directory, for tests that
  // start a child without waiting for it.
  ProcessSpec CommandSpec(std::vector<std::string> argv, std::optional<std::string> cwd = {},
                          EnvOverrides extra_env = {}) const;

  // Starts kestrom-lr with args like Run, without waiting for it, its standard streams on
  // /dev/null; the caller reaps it. -1, with a test failure, when it cannot be started.
  pid_t Start(const std::vector<std::string>& args, EnvOverrides extra_env = {}) const;

  // Runs kestrom-lr like Run, under strace with the fault injected. nullopt when strace cannot
  // trace processes here (not installed, or tracing not permitted).
  std::optional<RunResult> RunWithFault(const InjectedFault& fault, std::vector<std::string> args,
                                        EnvOverrides extra_env = {}) const;

  // The environment overrides every run gets, before extra_env is applied.
  EnvOverrides BaseEnv() const;

  // `git init -q` in dir (created if missing); with_identity also sets a local identity.
  // Records a test failure when git fails. Returns whether it succeeded.
  bool InitGitRepo(const std::string& dir, bool with_identity) const;

 private:
  TempDir root_;
  std::string home_;
  std::string workspace_;
  std::string tmp_;
};

// The sandbox as a gtest fixture: TEST_F(LrEnv, ...) or class MyTest : public LrEnv {}.
class LrEnv : public ::testing::Test, public LrSandbox {
 protected:
  // ::testing::Test has a private Run() of its own; make the sandbox's the one tests see.
  using LrSandbox::Run;
};

}  // namespace kestrom::testing
