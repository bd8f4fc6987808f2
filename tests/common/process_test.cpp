/*
 * Runs real programs through RunProcess and RunProcessCombined and checks what comes back: output,
 * exit status or signal, and start errors. A result exists once the child has started, so a
 * non-zero exit still passes ASSERT_TRUE(r), while RunProcessCombined turns that same exit into an
 * error. The children are small standard commands, so the tests need a POSIX system with sh, cat
 * and true on the path.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace kestrom {
namespace {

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
  // Each line is 6 bytes plus its digits, so 200000 lines come to 2288890 bytes each way.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = RunProcess("cat", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, input);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  std::string input(4 << 20, 'x');
  // `true` exits without reading, so the parent is left writing into a pipe that has no reader.
  auto r = RunProcess("true", {}, ProcessOptions{"", input});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Succeeded());
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was merely blocked during the write would still be pending here and strike once
  // unblocked.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcessTest, ArgumentsAndDirectoryAreNeverSeenByAShell) {
  TempDir dir;
  const std::string odd = dir.Sub("-dir with 'quotes' \"and\" $HOME; `x`");
  testing::WriteTextFile(odd + "/f", "");
  // The "sh" after the script becomes $0, so the odd text arrives as $1.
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
  // The message names the program even though the directory is what is absent.
  EXPECT_EQ(bad_cwd.error().message(), "start true: no such file or directory");
}

TEST(RunProcessTest, ReportsTheSignalThatEndedTheChild) {
  auto r = RunProcess("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->term_signal, 9);
  EXPECT_EQ(r->StatusText(), "signal 9");
}

TEST(RunProcessCombinedTest, FoldsStatusIntoErrorAndKeepsOutput) {
  std::string output;
  auto ok = RunProcessCombined("sh", {"-c", "echo fine"}, {}, &output);
  EXPECT_TRUE(ok);
  EXPECT_EQ(output, "fine\n");

  auto failed = RunProcessCombined("sh", {"-c", "echo broken; exit 128"}, {}, &output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 128");
  // The buffer still held "fine\n" from the first call, so output is replaced, not appended.
  EXPECT_EQ(output, "broken\n");
}

}  // namespace
}  // namespace kestrom
