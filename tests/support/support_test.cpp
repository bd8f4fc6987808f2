/*
 * Tests the test helpers themselves: the child runner, the temporary directory, the sandbox
 * fixture, the fake task service and the browser driver. The runner cases go through real shell
 * children, and their expected values are exact, so lost or mixed output shows up. The fixture
 * cases run commands inside the sandbox and look at what the child saw. The last two cases follow
 * a service and a browser through start, use and shutdown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/unix_socket.h"
#include "tests/support/chromium.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/process.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {
namespace {

// Runs script through /bin/sh, since RunProcess itself interprets no shell syntax. Only the
// script, input and time limit vary; environment and working directory are inherited.
RunResult Sh(const std::string& script, std::string stdin_data = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ProcessSpec proc;
  proc.argv = {"/bin/sh", "-c", script};
  proc.stdin_data = std::move(stdin_data);
  proc.timeout = timeout;
  return RunProcess(proc);
}

TEST(RunProcessTest, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  // Both streams well beyond any pipe buffer, interleaved, so a reader that drains one stream
  // at a time would block forever.
  RunResult r =
      Sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' o;"
         " head -c 100000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // 40 rounds of 100000 bytes make 4000000 on each stream. Comparing whole strings also catches a
  // byte that landed in the wrong stream.
  EXPECT_EQ(r.out, std::string(4000000, 'o'));
  EXPECT_EQ(r.err, std::string(4000000, 'e'));
}

// The input is about 3.5 MB and cat echoes it as it reads. A runner that wrote all of it before
// reading would block: cat stops reading once its output pipe is full, and then the input pipe
// fills too.
TEST(RunProcessTest, FeedsLargeStdinWhileReadingOutput) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += "line " + std::to_string(i) + "\n";
  RunResult r = Sh("cat; echo done >&2", input);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, "done\n");
}

TEST(RunProcessTest, ChildIgnoringStdinDoesNotHang) {
  // 1 MiB does not fit in a default pipe, so the runner is still writing when the child exits. The
  // broken pipe must neither end the test process nor spoil the exit code.
  RunResult r = Sh("exit 0", std::string(1 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

TEST(RunProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    bool signaled;
  };
  // 255 is the largest exit status and must stay distinct from the -1 of a killed child. In the
  // last script $$ is the shell's own process id, so the shell dies by the signal instead of
  // exiting.
  for (const Case& c : {Case{"exit 0", 0, false}, Case{"exit 3", 3, false},
                        Case{"exit 255", 255, false}, Case{"kill -TERM $$", -1, true}}) {
    RunResult r = Sh(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signaled, c.signaled) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(RunProcessTest, KillsOnTimeoutIncludingGrandchildren) {
  // The grandchild sleep holds the output pipe; it must be killed too or the run never ends.
  RunResult r = Sh("echo started; sleep 30 & sleep 30", "", std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.exit_code, -1);
  // Output that arrived before the kill is kept in the result.
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcessTest, AppliesCwdAndEnvironment) {
  TempDir dir;
  setenv("KESTROM_SUPPORT_INHERITED", "yes", 1);
  setenv("KESTROM_SUPPORT_REMOVED", "still here", 1);
  ProcessSpec proc;
  // ${NAME-unset} prints "unset" only for a variable that is absent, not for an empty one, so it
  // tells removal from clearing. The program is given by absolute path and uses shell builtins, so
  // it does not depend on PATH in the clear_env run below.
  proc.argv = {"/bin/sh", "-c",
               "pwd; echo \"$KESTROM_SUPPORT_INHERITED|${KESTROM_SUPPORT_REMOVED-unset}|$NEW\""};
  proc.cwd = dir.path();
  proc.env = {{"KESTROM_SUPPORT_REMOVED", std::nullopt}, {"NEW", "a b"}};
  RunResult r = RunProcess(proc);
  EXPECT_EQ(r.out, dir.path() + "\nyes|unset|a b\n") << Describe(r);

  // The inherited variable now prints as empty, while the entries in proc.env still apply on top
  // of the empty environment.
  proc.clear_env = true;
  r = RunProcess(proc);
  EXPECT_EQ(r.out, dir.path() + "\n|unset|a b\n") << Describe(r);
  unsetenv("KESTROM_SUPPORT_INHERITED");
  unsetenv("KESTROM_SUPPORT_REMOVED");
}

TEST(RunProcessTest, ReportsMissingProgram) {
  ProcessSpec proc;
  proc.argv = {"/nonexistent/program"};
  RunResult r = RunProcess(proc);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error, "spawn /nonexistent/program: No such file or directory");
}

TEST(TempDirTest, RemovesEverythingIncludingUnreadableDirectories) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    WriteTextFile(dir.Sub("a/b/c.txt"), "hello");
    EXPECT_EQ(ReadTextFile(dir.Sub("a/b/c.txt")), "hello");
    EXPECT_EQ(TryReadTextFile(dir.Sub("missing")), std::nullopt);
    // With mode 0 an ordinary user can neither list a/b nor delete c.txt from it, so the
    // destructor has to restore access before it can remove the tree.
    chmod(dir.Sub("a/b").c_str(), 0);
  }
  struct stat st;
  // lstat does not follow links, so even a dangling link left at path would count as present.
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(LrEnv, RunsWithIsolatedHomeAndWorkspace) {
  RunResult r = RunCommand(
      {"/bin/sh", "-c",
       "pwd; echo \"$HOME|$TMPDIR|${KESTROM_LR_TEST_MODE-unset}|${EMAIL-unset}|$EXTRA\""},
      std::nullopt, "", {{"EXTRA", "x"}});
  EXPECT_EQ(r.out, Workspace() + "\n" + Home() + "|" + TmpDir() + "|unset|unset|x\n");
  EXPECT_EQ(StateDir(), Home() + "/.kestrom/lr");
  char real[PATH_MAX];
  ASSERT_NE(realpath(Workspace().c_str(), real), nullptr);
  // A child's pwd reports the resolved directory, so the comparison above holds only if
  // Workspace() has no symlinks in it.
  EXPECT_EQ(Workspace(), real);
}

TEST_F(LrEnv, RunsTheLrBinary) {
  RunResult r = Run({"--version"});
  EXPECT_EQ(r.error, "");
  // The exit status itself is left open; anything but -1 shows that the binary started and ended
  // without a signal.
  EXPECT_NE(r.exit_code, -1) << Describe(r);
}

TEST_F(LrEnv, GitRepositoriesWithAndWithoutIdentity) {
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/false));
  WriteTextFile(Workspace() + "/f.txt", "x");
  ASSERT_EQ(RunCommand({"git", "add", "."}).exit_code, 0);
  RunResult r = RunCommand({"git", "commit", "-q", "-m", "m"});
  EXPECT_NE(r.exit_code, 0);
  // A commit can fail for other reasons, such as nothing staged, so the message is checked as well
  // as the status.
  EXPECT_NE(r.err.find("Please tell me who you are"), std::string::npos) << Describe(r);

  std::string other = Root() + "/other";
  ASSERT_TRUE(InitGitRepo(other, /*with_identity=*/true));
  WriteTextFile(other + "/f.txt", "x");
  ASSERT_EQ(RunCommand({"git", "add", "."}, other).exit_code, 0);
  r = RunCommand({"git", "commit", "-q", "-m", "m"}, other);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  r = RunCommand({"git", "log", "--format=%an <%ae>"}, other);
  EXPECT_EQ(r.out, "Test User <test@example.com>\n");
}

// A stopped service refuses new clients at once instead of leaving them in its backlog, where
// a client would wait for an answer that never comes.
TEST(FakeTaskServiceTest, StopClosesTheListeningSocket) {
  FakeTaskService service;
  auto before = DialUnix(service.SocketPath(), std::chrono::seconds(5));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  before->Close();

  service.Stop();
  auto after = DialUnix(service.SocketPath(), std::chrono::seconds(5));
  ASSERT_FALSE(after.has_value());
  // Refused, rather than no such file, means the socket's path still exists but nothing listens on
  // it.
  EXPECT_EQ(after.error().message(),
            "dial unix " + service.SocketPath() + ": connect: connection refused");
  service.Stop();  // a second stop, and the destructor's, are harmless
}

// The browser helper end to end: a page from a file, code run in it, a thrown exception, and a
// browser that ends when asked.
TEST(ChromiumTest, RunsCodeInAPageAndCloses) {
  std::string why;
  const auto binary = FindChromium(&why);
  // The macro returns from the test, so binary holds a value wherever it is dereferenced below.
  if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why;
  Chromium browser;
  const std::string page = browser.ProfileDir() + "/page.html";
  WriteTextFile(page, "<title>kestrom</title><p id=p>twenty-one</p>");
  ASSERT_TRUE(browser.Start(*binary));
  auto session = browser.OpenPage("file://" + page);
  ASSERT_TRUE(session) << session.error().message() << "\n" << browser.Stderr();
  auto value = browser.Evaluate(
      *session, "[document.title, document.getElementById('p').textContent, 6 * 7]");
  ASSERT_TRUE(value) << value.error().message();
  // One array covers three things: the title and the paragraph show that the file was loaded and
  // parsed, and 42 shows that the expression was computed and came back as a number, not a string.
  EXPECT_EQ(EncodeCompact(*value), R"(["kestrom","twenty-one",42])");
  auto thrown = browser.Evaluate(*session, "(() => { throw new Error('no such page'); })()");
  ASSERT_FALSE(thrown);
  // A script exception arrives as an error value with the thrown text in it; only the start is
  // compared, so more text may follow.
  EXPECT_TRUE(thrown.error().message().starts_with("evaluate: Error: no such page"))
      << thrown.error().message();
  EXPECT_EQ(browser.Close(), 0) << browser.Stderr();
  EXPECT_EQ(browser.Pid(), -1);
}

}  // namespace
}  // namespace kestrom::testing
