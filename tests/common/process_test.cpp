#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "one\ntwo\nthree\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

TEST(RunProcessTest, FeedsLargeInputWhileDrainingLargeOutput) {
  // Both directions exceed a pipe buffer: writing all input before reading would deadlock.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = RunProcess("cat", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, input);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  std::string input(4 << 20, 'x');
  auto r = RunProcess("true", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcessTest, ArgumentsAndDirectoryAreNeverSeenByAShell) {
  TempDir dir;
  const std::string odd = dir.Sub("-dir with 'quotes' \"and\" $HOME; `x`");
  testing::WriteTextFile(odd + "/f", "");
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
  auto bad_cwd = RunProcess("true", {}, ProcessOptions{dir.Sub("absent"), ""});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message(), "start true: no such file or directory");
}

TEST(RunProcessTest, ReportsTheSignalThatEndedTheChild) {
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
    auto r = RunProcess("sh",
                        {"-c",
                         "echo \"${KESTROM_PROCESS_KEPT-unset}|${KESTROM_PROCESS_DROPPED-unset}|"
                         "${KESTROM_PROCESS_NEW-unset}\""},
                        options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, c.printed) << "clear " << c.clear;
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
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  return line[paren + 2];
}

TEST(RunProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  // The background sleep holds the output pipe open: only killing the whole group ends it.
  ProcessOptions options;
  options.own_process_group = true;
  options.time_limit = std::chrono::milliseconds(300);
  auto r = RunProcess("sh", {"-c", "sleep 60 & echo $!; wait"}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->StatusText(), "timed out");
  ASSERT_FALSE(r->output.empty());
  const std::string grandchild = r->output.substr(0, r->output.find('\n'));
  // Killed at once, it is reaped by whoever inherited it, in its own time.
  std::optional<char> state = ProcessState(grandchild);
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
  EXPECT_EQ(output, "broken\n");
}

}  // namespace
}  // namespace kestrom
