// Git checkpoints run in-process against real repositories, with git isolated from the host's
// configuration the way the sandbox isolates the binary.
#include "kestrom-lr/workspace/git_checkpoint.h"

#include <gtest/gtest.h>

#include "common/build_config.h"
#include "kestrom-lr/run_context.h"
#include "tests/support/lr_env.h"
#include "tests/support/scoped_env.h"

namespace kestrom::lr::workspace {
namespace {

using kestrom::testing::LrSandbox;
using kestrom::testing::RunResult;
using kestrom::testing::ScopedEnv;
using kestrom::testing::WriteTextFile;

// The body is trimmed at both ends only, so the blank line between its paragraphs survives. A body
// of nothing but white space counts as empty: the message is then the bare title with no line
// break at the end, while a message with a body ends in exactly one.
TEST(CommitMessageTest, BodyIsTrimmedAndSeparatedByABlankLine) {
  struct Case {
    std::string title, body, message;
  } cases[] = {
      {"M1: Parser", "", "M1: Parser"},
      {"M1: Parser", " \n\t \n", "M1: Parser"},
      {"M2: API", "\n  Added the API.\n\nDetails.  \n\n",
       "M2: API\n\nAdded the API.\n\nDetails.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeCommitMessage(c.title, c.body), c.message);
}

// The match is case-sensitive and finds the marker after other text in git's output. A clean
// working tree must not match, or a commit with nothing to do would be tried again under the
// fallback identity.
TEST(CommitMessageTest, IdentityMarkers) {
  EXPECT_TRUE(isGitIdentityError("\n*** Please tell me who you are.\n"));
  EXPECT_TRUE(isGitIdentityError("fatal: Author identity unknown\n"));
  EXPECT_FALSE(isGitIdentityError("please tell me who you are"));
  EXPECT_FALSE(isGitIdentityError("nothing to commit, working tree clean"));
}

class GitCheckpointTest : public ::testing::Test {
 protected:
  GitCheckpointTest() : env_(sandbox_.BaseEnv()) {}

  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    RunResult r = sandbox_.RunCommand(args, dir);
    EXPECT_EQ(r.exit_code, 0) << kestrom::testing::Describe(r);
    return r.out;
  }

  // Must stay ahead of env_: members are initialised in the order they are declared, and env_ is
  // built from sandbox_.BaseEnv().
  LrSandbox sandbox_;
  ScopedEnv env_;
};

TEST_F(GitCheckpointTest, MilestoneCommitFallsBackToTheBuildIdentity) {
  const std::string repo = sandbox_.Root() + "/-repo $x 'q'";
  ASSERT_TRUE(sandbox_.InitGitRepo(repo, /*with_identity=*/false));
  WriteTextFile(repo + "/a.txt", "a");

  ::testing::internal::CaptureStderr();
  gitCommit(repo, "M1: $(touch pwned) `x`", "  summary \"quoted\"\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Both author and committer must be the fallback. The first line break at the end belongs to the
  // message, the second is the one git log puts after each entry.
  EXPECT_EQ(Git(repo, {"log", "--format=%an <%ae>|%cn|%B"}),
            std::string("Kestrom <") + KESTROM_GIT_FALLBACK_EMAIL +
                ">|Kestrom|M1: $(touch pwned) `x`\n\nsummary \"quoted\"\n\n");
  RunResult config = sandbox_.RunCommand({"git", "config", "--local", "--list"}, repo);
  EXPECT_EQ(config.out.find("user."), std::string::npos) << config.out;

  // Nothing left to commit: not an identity problem, so no retry and one warning.
  ::testing::internal::CaptureStderr();
  gitCommit(repo, "M2: again", "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(err.rfind("Warning: git commit failed (may have no changes): exit status 1 (", 0), 0u)
      << err;
  EXPECT_NE(err.find("nothing to commit"), std::string::npos) << err;
  EXPECT_EQ(Git(repo, {"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(GitCheckpointTest, ConfiguredIdentityIsUsedAsIs) {
  const std::string repo = sandbox_.Root() + "/repo";
  ASSERT_TRUE(sandbox_.InitGitRepo(repo, /*with_identity=*/true));
  WriteTextFile(repo + "/a.txt", "a");
  // Untracked files alone are nothing to commit: the error carries git's explanation.
  auto early = gitCommitWithIdentityFallback(repo, "title", "");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message().rfind("exit status 1 (", 0), 0u) << early.error().message();
  // The commit call stages nothing itself: the same call that failed above succeeds once gitAdd
  // has run.
  ASSERT_TRUE(gitAdd(repo));
  ASSERT_TRUE(gitCommitWithIdentityFallback(repo, "title", ""));
  EXPECT_EQ(Git(repo, {"log", "--format=%an|%B"}), "Test User|title\n\n");
}

TEST_F(GitCheckpointTest, OutsideARepositoryOnlyTheAddWarns) {
  const std::string dir = sandbox_.Root() + "/plain";
  WriteTextFile(dir + "/a.txt", "a");
  // The list holds both functions as pointers of one deduced type, so their signatures must stay
  // the same.
  for (auto checkpoint : {gitCommit, gitBaselineCommit}) {
    ::testing::internal::CaptureStderr();
    checkpoint(dir, "Mission: baseline", "body");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: git add failed: exit status 128 (fatal: not a git repository", 0),
              0u)
        << err;
    EXPECT_EQ(err.find("commit"), std::string::npos) << err;
  }

  ::testing::internal::CaptureStderr();
  // With no directory to run in, git never starts, so the warning names the start error instead of
  // an exit status.
  gitBaselineCommit(sandbox_.Root() + "/absent", "t", "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Warning: git add failed: start git: no such file or directory (", 0), 0u)
      << err;
}

TEST_F(GitCheckpointTest, BaselineWithNothingToCommitIsSilent) {
  const std::string repo = sandbox_.Root() + "/repo";
  ASSERT_TRUE(sandbox_.InitGitRepo(repo, true));
  ::testing::internal::CaptureStderr();
  // gitCommit warns when there is nothing to commit; the baseline form drops that failure.
  gitBaselineCommit(repo, "Mission: baseline", "desc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TestModeTest, OnlyExactlyOneEnablesIt) {
  // nullopt stands for an unset variable, which is a different case from an empty value. ScopedEnv
  // is rebuilt in each round, so no value reaches the next.
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"1", true}, {"true", false}, {" 1", false}, {"", false}}) {
    ScopedEnv env({{"KESTROM_LR_TEST_MODE", value}});
    EXPECT_EQ(RunContextFromEnvironment().test_mode, expected) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kestrom::lr::workspace
