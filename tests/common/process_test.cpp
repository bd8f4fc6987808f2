/*
 * Starts real programs (sh, cat, true, sleep, yes) and checks what the parent sees of them.
 * RunProcess and RunProcessCombined feed input, collect output and wait, so their tests need only
 * look at the result. StartChild returns as soon as the program runs or has failed to start, which
 * leaves the test to close its pipe ends, read with ReadToEnd and collect the status with Reap.
 * ProcessState follows a process that is not the test's own child and so cannot be waited for.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(RunProcessTest, CapturesStdoutAndStderrInOrderInOneBuffer) {
  auto r = RunProcess("sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  // A nonzero exit is still a value, not an error: the status is read from the result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "one\ntwo\nthree\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

TEST(RunProcessTest, FeedsLargeInputWhileDrainingLargeOutput) {
  // Both directions exceed a pipe buffer: writing all input before reading would deadlock.
  std::string input;
  // The numbers make a lost or reordered chunk show. The text comes to 2,288,890 bytes, against
  // the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = RunProcess("cat", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, input);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  // true exits without reading, so writing these 4 MiB runs into a pipe with no reader, which
  // raises SIGPIPE and by default ends the writer.
  std::string input(4 << 20, 'x');
  auto r = RunProcess("true", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  // Getting this far shows the signal did not end the process. A SIGPIPE that was blocked during
  // the write and left pending would strike later, once unblocked, so none may remain.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcessTest, ArgumentsAndDirectoryAreNeverSeenByAShell) {
  TempDir dir;
  const std::string odd = dir.Sub("-dir with 'quotes' \"and\" $HOME; `x`");
  testing::WriteTextFile(odd + "/f", "");
  // The "sh" after the script becomes $0 and the odd text $1, which the script prints quoted. Had
  // another shell parsed the arguments, $(echo no) would come out as "no" and the semicolon would
  // split the command.
  auto r = RunProcess("sh", {"-c", "pwd; printf '%s\\n' \"$1\"", "sh", "$(echo no) ; *"},
                      ProcessOptions{odd, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, odd + "\n$(echo no) ; *\n");
}

TEST(RunProcessTest, StartFailuresAreErrors) {
  auto missing = RunProcess("kestrom-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start kestrom-no-such-program: no such file or directory");

  TempDir dir;
  // A missing working directory gives the same text as a missing program, and the message names
  // the program, not the directory.
  auto bad_cwd = RunProcess("true", {}, ProcessOptions{dir.Sub("absent"), ""});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message(), "start true: no such file or directory");
}

TEST(RunProcessTest, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid, so the child itself dies of the signal.
  auto r = RunProcess("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->term_signal, 9);
  EXPECT_EQ(r->StatusText(), "signal 9");
}

TEST(RunProcessTest, EnvironmentChangesApplyToTheCallersOrToAnEmptyOne) {
  ScopedEnv env({{"KESTROM_PROCESS_KEPT", "kept"}, {"KESTROM_PROCESS_DROPPED", "dropped"}});
  struct Case {
    EnvironmentChanges changes;
    bool clear;
    std::string printed;
  };
  // A nullopt removes a variable, while "" sets it to an empty value. ${NAME-unset} prints "unset"
  // only for a variable that does not exist, so the third case ends in "|" and nothing after it.
  const std::vector<Case> cases = {
      {{}, false, "kept|dropped|unset\n"},
      {{{"KESTROM_PROCESS_DROPPED", std::nullopt}, {"KESTROM_PROCESS_NEW", "a b=c"}},
       false,
       "kept|unset|a b=c\n"},
      {{{"KESTROM_PROCESS_NEW", ""}}, true, "unset|unset|\n"},
      {{}, true, "unset|unset|unset\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.env = c.changes;
    options.clear_env = c.clear;
    // echo is built into the shell, so the script needs no PATH in the cleared cases, but sh
    // itself must still be found there.
    auto r = RunProcess("sh",
                        {"-c",
                         "echo \"${KESTROM_PROCESS_KEPT-unset}|${KESTROM_PROCESS_DROPPED-unset}|"
                         "${KESTROM_PROCESS_NEW-unset}\""},
                        options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, c.printed) << "clear " << c.clear;
    // Only a cleared environment can be compared whole, since otherwise the caller's own variables
    // are in it. The third case gives exactly "KESTROM_PROCESS_NEW=", the fourth an empty list.
    if (c.clear) {
      std::vector<std::string> expected;
      for (const auto& [name, value] : c.changes)
        expected.push_back(name + "=" + value.value_or(""));
      EXPECT_EQ(ChildEnvironment(options), expected);
    }
  }
}

TEST(RunProcessTest, StandardErrorApartAndATimeLimitNotReached) {
  ProcessOptions options;
  options.separate_error = true;
  options.time_limit = std::chrono::seconds(60);
  auto r = RunProcess("sh", {"-c", "echo one; echo two >&2; echo three; exit 4"}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "one\nthree\n");
  EXPECT_EQ(r->error_output, "two\n");
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->StatusText(), "exit status 4");
}

// The state letter of process pid ('Z' for a zombie), or nullopt once it is gone.
std::optional<char> ProcessState(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses. In
  // "42 (a) b) S 1" the last ")" is the one before the state, which stands two places further on.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  return line[paren + 2];
}

TEST(RunProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  // The background sleep holds the output pipe open: only killing the whole group ends it.
  ProcessOptions options;
  options.own_process_group = true;
  options.time_limit = std::chrono::milliseconds(300);
  // $! is the pid of the background sleep, printed so that the test can look for it afterwards;
  // wait keeps the shell alive until the limit strikes.
  auto r = RunProcess("sh", {"-c", "sleep 60 & echo $!; wait"}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->Succeeded());
  // The timeout takes precedence in the text: term_signal is 9, yet this is not "signal 9".
  EXPECT_EQ(r->StatusText(), "timed out");
  ASSERT_FALSE(r->output.empty());
  const std::string grandchild = r->output.substr(0, r->output.find('\n'));
  // Killed at once, it is reaped by whoever inherited it, in its own time.
  std::optional<char> state = ProcessState(grandchild);
  // At most 1000 waits of 10 ms, about 10 s. A zombie counts as ended, as it runs no more code.
  for (int i = 0; i < 1000 && state && *state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = ProcessState(grandchild);
  }
  EXPECT_TRUE(!state || *state == 'Z') << "process " << grandchild << " still runs";
}

TEST(RunProcessCombinedTest, FoldsStatusIntoErrorAndKeepsOutput) {
  std::string output;
  auto ok = RunProcessCombined("sh", {"-c", "echo fine"}, {}, &output);
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "fine\n");

  auto failed = RunProcessCombined("sh", {"-c", "echo broken; exit 128"}, {}, &output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 128");
  // The second call replaces what the first left in output; appending would give "fine\nbroken\n".
  EXPECT_EQ(output, "broken\n");
}

// Everything written to fd until every writer has closed it; what came within 10 s otherwise (a
// writer's copy leaked into a child would keep the pipe open for good).
std::string ReadToEnd(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the deadline be checked about every 100 ms. A hangup also makes poll
    // return a positive count, so the read below gets to see the end of the pipe.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "the pipe never closed; read so far: " << out;
  return out;
}

// The child's exit status, or 128 + the signal that ended it.
int Reap(pid_t pid) {
  int status = 0;
  // Blocks until the child ends. A signal maps as in a shell, so SIGKILL gives 137; -1 means the
  // wait itself failed.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(StartChildTest, MapsDescriptorsAndGivesExactlyTheEnvironmentListed) {
  TempDir dir;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  ASSERT_TRUE(MakeCloexecPipe(in));
  ASSERT_TRUE(MakeCloexecPipe(out));
  StartOptions options;
  // The number given to each entry is the descriptor in the child. Standard input is /dev/null, so
  // $(cat) yields nothing and the script prints a bare "stdin:", while the piped text arrives on
  // 3.
  options.fds = {ChildFd::DevNull(0), ChildFd::From(out[1], 1),
                 ChildFd::File(2, dir.Sub("err"), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                 ChildFd::From(in[0], 3)};
  // This is the whole environment, not an addition to the caller's: HOME must come out unset, and
  // PATH is listed so that the script finds cat.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KESTROM_START=a b"};
  options.search_path = true;
  options.cwd = dir.path();
  auto pid = StartChild("sh",
                        {"-c",
                         "cat <&3; echo \"stdin:$(cat)\"; echo to-file >&2; pwd; "
                         "echo \"${KESTROM_START-unset}|${HOME-unset}\"; exit 7"},
                        options);
  ASSERT_TRUE(pid) << std::strerror(pid.error().errnum);
  // The parent's copies must go once the child has its own: with out[1] still open here, ReadToEnd
  // would never see the end of the pipe.
  CloseFd(in[0]);
  CloseFd(out[1]);
  // The child's cat ends only if no copy of the write end (close-on-exec) reached it.
  ASSERT_EQ(write(in[1], "through 3\n", 10), 10);
  CloseFd(in[1]);
  EXPECT_EQ(ReadToEnd(out[0]), "through 3\nstdin:\n" + dir.path() + "\na b|unset\n");
  CloseFd(out[0]);
  EXPECT_EQ(Reap(*pid), 7);
  // Read only after Reap, when the child can write no more.
  EXPECT_EQ(testing::ReadTextFile(dir.Sub("err")), "to-file\n");
  struct stat st{};
  ASSERT_EQ(stat(dir.Sub("err").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(StartChildTest, LeadsItsOwnProcessGroupOnlyWhenAsked) {
  for (const bool own : {true, false}) {
    StartOptions options;
    options.fds = {ChildFd::DevNull(0), ChildFd::DevNull(1), ChildFd::DevNull(2)};
    options.search_path = true;
    options.own_process_group = own;
    auto pid = StartChild("sleep", {"30"}, options);
    ASSERT_TRUE(pid) << std::strerror(pid.error().errnum);
    // The group is set before the program runs, so it is in place once StartChild returns.
    EXPECT_EQ(getpgid(*pid), own ? *pid : getpgrp()) << "own group " << own;
    // Ends the 30 s sleep early; a status of 137 also shows that the child was still running until
    // then.
    kill(*pid, SIGKILL);
    EXPECT_EQ(Reap(*pid), 128 + SIGKILL);
  }
}

TEST(StartChildTest, SigpipeIsBackAtItsDefaultUnlessTheSignalsAreInherited) {
  // A caller that ignores SIGPIPE (as the MCP server does): a child writing to a pipe nobody
  // reads dies of it by default, and gets EPIPE (yes then exits 1) when it inherits the ignore.
  struct sigaction ignore{};
  // An ignored signal stays ignored across exec, whereas a caught one returns to its default, so
  // only SIG_IGN can reach the child.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  for (const bool reset : {true, false}) {
    int out[2] = {-1, -1};
    ASSERT_TRUE(MakeCloexecPipe(out));
    // With the read end closed before the start, the first write of yes already finds no reader,
    // so the outcome does not depend on timing.
    CloseFd(out[0]);
    StartOptions options;
    options.fds = {ChildFd::DevNull(0), ChildFd::From(out[1], 1), ChildFd::DevNull(2)};
    options.search_path = true;
    options.reset_signals = reset;
    auto pid = StartChild("yes", {}, options);
    CloseFd(out[1]);
    ASSERT_TRUE(pid) << std::strerror(pid.error().errnum);
    EXPECT_EQ(Reap(*pid), reset ? 128 + SIGPIPE : 1) << "reset " << reset;
  }
  // The disposition belongs to the whole test process, so the former one is put back for the tests
  // that follow.
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(StartChildTest, StartFailuresCarryTheirErrno) {
  TempDir dir;
  testing::WriteTextFile(dir.Sub("not-executable"), "#!/bin/sh\n");
  struct Case {
    std::string program;
    bool search_path;
    std::string cwd;
    int errnum;
  };
  // /bin/sh exists, so in its case ENOENT can come only from the absent directory.
  const std::vector<Case> cases = {
      {"kestrom-no-such-program", true, "", ENOENT},
      // Without the PATH lookup a bare name is a path relative to the working directory.
      {"sh", false, "", ENOENT},
      {"/bin/sh", false, dir.Sub("absent"), ENOENT},
      {dir.Sub("not-executable"), false, "", EACCES},
  };
  for (const Case& c : cases) {
    StartOptions options;
    options.search_path = c.search_path;
    options.cwd = c.cwd;
    auto pid = StartChild(c.program, {}, options);
    ASSERT_FALSE(pid) << c.program;
    // A bad working directory or a file without execute permission is reported by StartChild
    // itself, not as the exit status of a child to be reaped.
    EXPECT_EQ(pid.error().step, ProcessFailure::Step::kSpawn);
    EXPECT_EQ(pid.error().errnum, c.errnum)
        << c.program << ": " << std::strerror(pid.error().errnum);
  }
}

}  // namespace
}  // namespace kestrom
