/*
 * Builds throwaway directories for a user's home, workspace and temporary files, and starts
 * programs in them. CommandSpec() is the common path: it joins the base environment with the
 * caller's overrides and fixes the working directory. Run(), RunWithFault() and InitGitRepo() go
 * through RunCommand(), which adds stdin and waits for the result; Start() uses the same
 * specification but hands back a running child.
 */
#include "tests/support/lr_env.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "common/process.h"

namespace kestrom::testing {

LrSandbox::LrSandbox()
    : root_("kestrom-lr"),
      home_(root_.Sub("home")),
      workspace_(root_.Sub("workspace")),
      tmp_(root_.Sub("tmp")) {
  for (const auto* dir : {&home_, &workspace_, &tmp_}) {
    if (mkdir(dir->c_str(), 0755) != 0) ADD_FAILURE() << "mkdir " << *dir << " failed";
  }
  WriteTextFile(home_ + "/.gitconfig",
                "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
}

EnvOverrides LrSandbox::BaseEnv() const {
  EnvOverrides env = {
      {"HOME", home_},
      {"TMPDIR", tmp_},
      {"GIT_CONFIG_NOSYSTEM", "1"},
  };
  // nullopt marks a variable to be removed, not set empty. Without this the programs would inherit
  // the developer's settings: GIT_DIR, for one, would point git at another repository, and
  // GIT_CONFIG_GLOBAL would replace the sandbox's .gitconfig.
  for (const char* name : {"KESTROM_LR_TEST_MODE",
                           "KESTROM_APP_CHANNEL",
                           "KESTROM_TASK_DISCOVERY_FILE",
                           "KESTROM_GATEWAY_CONVERSATION_ID",
                           "KESTROM_SESSION_ID",
                           "KESTROM_USER_ID",
                           "KESTROM_CONV_ID",
                           "EMAIL",
                           "XDG_CONFIG_HOME",
                           "GIT_CONFIG_GLOBAL",
                           "GIT_CONFIG_SYSTEM",
                           "GIT_CONFIG",
                           "GIT_CONFIG_COUNT",
                           "GIT_DIR",
                           "GIT_WORK_TREE",
                           "GIT_INDEX_FILE",
                           "GIT_AUTHOR_NAME",
                           "GIT_AUTHOR_EMAIL",
                           "GIT_AUTHOR_DATE",
                           "GIT_COMMITTER_NAME",
                           "GIT_COMMITTER_EMAIL",
                           "GIT_COMMITTER_DATE"}) {
    env[name] = std::nullopt;
  }
  return env;
}

ProcessSpec LrSandbox::CommandSpec(std::vector<std::string> argv, std::optional<std::string> cwd,
                                   EnvOverrides extra_env) const {
  ProcessSpec proc;
  proc.argv = std::move(argv);
  if (cwd) {
    proc.cwd = std::move(*cwd);
  } else {
    proc.cwd = workspace_;
  }
  proc.env = BaseEnv();
  // Applied after the base, so the caller's value wins: {"TMPDIR", "/x"} replaces the private
  // directory, and nullopt removes a variable BaseEnv() set.
  for (auto& [name, value] : extra_env) proc.env[name] = std::move(value);
  return proc;
}

RunResult LrSandbox::RunCommand(std::vector<std::string> argv, std::optional<std::string> cwd,
                                std::string stdin_data, EnvOverrides extra_env) const {
  ProcessSpec proc = CommandSpec(std::move(argv), std::move(cwd), std::move(extra_env));
  proc.stdin_data = std::move(stdin_data);
  return RunProcess(proc);
}

RunResult LrSandbox::Run(std::vector<std::string> args, std::string stdin_data,
                         EnvOverrides extra_env) const {
  args.insert(args.begin(), LrBinary());
  return RunCommand(std::move(args), std::nullopt, std::move(stdin_data), std::move(extra_env));
}

pid_t LrSandbox::Start(const std::vector<std::string>& args, EnvOverrides extra_env) const {
  // Only the environment and directory of this specification are used; args go to StartChild()
  // separately. CommandSpec() fills in cwd on both of its branches, so it can be dereferenced
  // below.
  const ProcessSpec proc = CommandSpec({LrBinary()}, std::nullopt, std::move(extra_env));
  StartOptions start;
  start.fds = {ChildFd::DevNull(0), ChildFd::DevNull(1), ChildFd::DevNull(2)};
  start.env = BuildEnvironment(proc);
  start.cwd = *proc.cwd;
  start.reset_signals = false;
  const auto started = StartChild(LrBinary(), args, start);
  if (!started) {
    ADD_FAILURE() << "start " << LrBinary() << ": " << std::strerror(started.error().errnum);
    return -1;
  }
  return *started;
}

std::optional<RunResult> LrSandbox::RunWithFault(const InjectedFault& fault,
                                                 std::vector<std::string> args,
                                                 EnvOverrides extra_env) const {
  // Tries strace on a trivial program first, so a machine where tracing does not work yields
  // nullopt instead of what looks like a failure of the program under test.
  if (RunCommand({"strace", "-f", "-qq", "-o", "/dev/null", "true"}).exit_code != 0) {
    return std::nullopt;
  }
  std::string inject = "inject=" + fault.syscalls + ":error=" + fault.error;
  if (fault.when > 0) inject += ":when=" + std::to_string(fault.when);
  // With syscalls "openat", error "EACCES", when 2 and step 3 this gives
  // "inject=openat:error=EACCES:when=2+3", which fails matching calls 2, 5, 8 and so on. With when
  // at 0 the step is ignored and every matching call fails.
  if (fault.when > 0 && fault.step > 0) inject += "+" + std::to_string(fault.step);
  const std::string trace = fault.trace.empty() ? "/dev/null" : fault.trace;
  std::vector<std::string> argv = {
      "strace", "-f",   "-qq",     "-o", trace, "-P", fault.path, "-e", "trace=" + fault.syscalls,
      "-e",     inject, LrBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The leak checker cannot work in a traced process.
  extra_env["ASAN_OPTIONS"] = "detect_leaks=0";
  return RunCommand(std::move(argv), std::nullopt, "", std::move(extra_env));
}

bool LrSandbox::InitGitRepo(const std::string& dir, bool with_identity) const {
  // The result is ignored because dir may exist already; missing parent directories are not
  // created.
  mkdir(dir.c_str(), 0755);
  // init comes first: git config without --global writes to the repository in the working
  // directory, which keeps the identity out of the sandbox's home.
  std::vector<std::vector<std::string>> steps = {{"git", "init", "-q"}};
  if (with_identity) {
    steps.push_back({"git", "config", "user.name", "Test User"});
    steps.push_back({"git", "config", "user.email", "test@example.com"});
  }
  for (auto& step : steps) {
    RunResult r = RunCommand(step, dir);
    if (r.exit_code != 0) {
      ADD_FAILURE() << "git step failed in " << dir << ": " << Describe(r);
      return false;
    }
  }
  return true;
}

}  // namespace kestrom::testing
