// The pending-exchange notes: who holds one (a reused pid does not), what its phase moves to,
// and the prompt digest.
#include "kestrom-lr/session/pending_exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrom::lr::session {
namespace {

// A note is built for the current process and then altered to show when its holder counts as
// alive: the pid must be running and, where a start time is recorded, that must match too. The
// child's checks depend on their order, from running through killed but not reaped to reaped. The
// second test covers phase targets, digests and the progress text.
TEST(PendingExchangeTest, TheHolderIsTheProcessThatStartedThen) {
  const state::PendingExchange own =
      NewPendingExchange(state::kExchangeMessage, "verify-test", "child-1", "prompt", "why");
  EXPECT_EQ(own.Pid, getpid());
  EXPECT_EQ(own.Kind, "message");
  EXPECT_EQ(own.SessionID, "child-1");
  EXPECT_EQ(own.Reason, "why");
  EXPECT_TRUE(HolderAlive(own));
  EXPECT_TRUE(IsOwnNote(own));
#if defined(__linux__) || defined(__APPLE__)
  EXPECT_FALSE(own.ProcessStart.empty());
  // The same pid given to a process that started at another time.
  state::PendingExchange reused = own;
  reused.ProcessStart += "0";
  EXPECT_FALSE(HolderAlive(reused));
  EXPECT_FALSE(IsOwnNote(reused));
#endif

  // A child killed and not yet reaped, then reaped.
  const pid_t child = fork();
  // The child must never return into the test body, or it would run the remaining assertions a
  // second time.
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  state::PendingExchange gone = own;
  gone.Pid = child;
  // Without a start time the pid alone decides, so the child counts as a holder while it runs.
  gone.ProcessStart.clear();
  EXPECT_TRUE(HolderAlive(gone));
  kill(child, SIGKILL);
  siginfo_t info{};
  // Waits for the death, since kill only sends the signal, but WNOWAIT leaves the zombie in place
  // for the next check.
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
#if defined(__linux__)
  EXPECT_FALSE(HolderAlive(gone)) << "a zombie holds nothing";
#endif
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(HolderAlive(gone));
  // For kill, pid 0 means the caller's own process group, so it must not pass as a live holder.
  gone.Pid = 0;
  EXPECT_FALSE(HolderAlive(gone));
}

TEST(PendingExchangeTest, PhasesNameTheirTargetAndPromptsTheirDigest) {
  struct Case {
    std::string phase, to, verify;
  };
  for (const auto& c : std::vector<Case>{{"plan", "PLANNING", ""},
                                         {"verify-review", "VERIFYING", "review"},
                                         {"IMPLEMENTING", "IMPLEMENTING", ""},
                                         {"FIXING", "FIXING", ""}}) {
    state::PendingExchange note;
    note.Phase = c.phase;
    EXPECT_EQ(TargetOf(note).to, c.to) << c.phase;
    EXPECT_EQ(TargetOf(note).verify_phase, c.verify) << c.phase;
  }
  // The digest of empty text is the FNV-1a starting value itself.
  EXPECT_EQ(PromptDigest(""), "fnv1a64:cbf29ce484222325");
  EXPECT_EQ(PromptDigest("a"), "fnv1a64:af63dc4c8601ec8c");
  EXPECT_NE(PromptDigest("test the code"), PromptDigest("test the code "));
  const state::PendingExchange note =
      NewPendingExchange(state::kExchangeCreate, "plan", "", "the prompt", "");
  EXPECT_EQ(note.PromptDigest, PromptDigest("the prompt"));
  EXPECT_EQ(ExchangeInProgressText("mst_1", note),
            "milestone mst_1 has a desktop exchange in progress (plan since " + note.StartedAt +
                ", pid " + std::to_string(getpid()) + ")");
}

}  // namespace
}  // namespace kestrom::lr::session
