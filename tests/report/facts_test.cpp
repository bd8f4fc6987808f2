/*
 * Checks the facts BuildReport derives from a mission's records and events, before they are
 * rendered. Each report test shapes a mission with MissionBuilder, sets the time with
 * ClockAfterBase and then builds the report, since elapsed times, open phases, quiet spells and
 * estimates depend on now. Times are seconds on the builder's scale. The helpers reduce the
 * attention panel to its kinds or to the plain text of one item, so that the tests can compare
 * whole sentences.
 */
#include "kestrom-lr/report/facts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "tests/report/report_fixture.h"

namespace kestrom::testing::report {
namespace {

using lr::report::BuildReport;
using lr::report::Report;

// Signed and fractional: an end before its start gives a negative number instead of being clamped.
double Seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(ReportFacts, ElapsedRunsToNowWhileRunningAndToTheLastEventWhenOver) {
  {
    // The block ends the life of the running mission's clock before the failed mission's clock is
    // made below.
    MissionBuilder running = RunningMission();
    ClockAfterBase clock(kRunningNow);
    const Report r = BuildReport(running.input());
    EXPECT_EQ(r.elapsed_seconds, kRunningNow);
    ASSERT_TRUE(r.current);
    EXPECT_EQ(r.milestones[*r.current].label, "M3");
    // The phase still under way ends at now and is marked open.
    const auto& phases = r.milestones[2].phases;
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_TRUE(phases.back().open);
    EXPECT_EQ(Seconds(phases.back().start, phases.back().end), kRunningNow - 4800);
  }
  MissionBuilder failed = FailedMission();
  ClockAfterBase clock(kFailedNow);
  const Report r = BuildReport(failed.input());
  // The count stops at the last event, 3800 s, whatever the clock says.
  EXPECT_EQ(r.elapsed_seconds, 3800);
  EXPECT_FALSE(r.current) << "a finished mission has no current milestone";
  for (const auto& m : r.milestones) {
    for (const auto& p : m.phases) EXPECT_FALSE(p.open) << m.label << " " << p.phase;
  }
}

TEST(ReportFacts, VerdictsBelongToTheRoundTheyWereRecordedIn) {
  MissionBuilder b = FailedMission();
  ClockAfterBase clock(kFailedNow);
  const Report r = BuildReport(b.input());
  const auto& parser = r.milestones[1];
  ASSERT_EQ(parser.verifiers.size(), 2u);
  // Verifiers are told apart by position, test first and review second. The review failed in round
  // 1 and has no verdict in round 2, so it stands as stale, while the test's failure in round 3 is
  // fresh and stands as failed.
  const auto& test = parser.verifiers[0];
  const auto& review = parser.verifiers[1];
  ASSERT_EQ(test.rounds.size(), 3u);
  EXPECT_EQ(test.rounds[0].verdict, "sent");
  EXPECT_EQ(test.rounds[2].verdict, "failed");
  EXPECT_TRUE(test.rounds[2].fresh);
  EXPECT_EQ(test.standing, "failed");
  EXPECT_EQ(review.rounds[0].verdict, "failed");
  EXPECT_FALSE(review.rounds[0].fresh);
  EXPECT_EQ(review.rounds[1].verdict, "");
  EXPECT_EQ(review.standing, "stale");
  EXPECT_EQ(parser.fix_reasons, (std::vector<std::string>{"review failed", "test failed"}));
}

TEST(ReportFacts, DamagedRecordsAndEventsDrawNothingFalse) {
  MissionBuilder b("Damaged");
  b.Add("A", "a").Add("B", "b").Add("C", "c").Execute(10);
  b.milestone(1).Metadata["depends_on"] = "0";                        // not a list
  b.milestone(2).Metadata["depends_on"] = Json::array({2, 7, 0, 0});  // self, missing, repeat
  b.milestone(2).State = "SOMETHING ELSE";
  b.Move(0, 20, "PLANNING");
  // This must directly follow the PLANNING move, because it spoils the newest event. The stray
  // copy further down is taken from the IMPLEMENTING move in the same way; had it been credited to
  // the first milestone, there would be a second phase.
  b.input().events.back().Timestamp = "yesterday";
  b.Move(0, 30, "IMPLEMENTING");
  lr::state::Event stray = b.input().events.back();
  stray.MilestoneID = "mst_unknown";
  b.input().events.push_back(stray);
  ClockAfterBase clock(100);
  const Report r = BuildReport(b.input());
  EXPECT_TRUE(r.milestones[1].depends_on.empty());
  EXPECT_EQ(r.milestones[2].depends_on, (std::vector<long long>{0}));
  ASSERT_EQ(r.milestones[0].phases.size(), 1u) << "the event without a time is skipped";
  EXPECT_EQ(r.milestones[0].phases[0].phase, "IMPLEMENTING");
  EXPECT_EQ(r.milestones[2].state, "SOMETHING ELSE");
}

// Keeps panel order and repeats, so comparing the result pins the sequence of the items as well as
// their presence.
std::vector<std::string> Kinds(const Report& r) {
  std::vector<std::string> kinds;
  for (const auto& item : r.attention) kinds.push_back(item.kind);
  return kinds;
}

// Gives only the first item of the kind, and an empty string when there is none, so a missing item
// fails the comparison with the expected sentence.
std::string TextOf(const Report& r, const std::string& kind) {
  for (const auto& item : r.attention) {
    if (item.kind == kind) return lr::report::PlainText(item.words);
  }
  return "";
}

// Only builds the event; the caller appends it. The ID comes from the time alone (4900 gives
// evt_4900), so events in one test need different times. The milestone is an index that must
// already exist in the builder, and data must be a JSON object, as its keys are copied one by one.
lr::state::Event LoggedEvent(MissionBuilder& b, long long t, std::size_t milestone,
                             const std::string& type, Json data) {
  lr::state::Event e;
  e.EventID = "evt_" + std::to_string(t);
  e.Timestamp = At(t);
  e.MissionID = b.input().mission.MissionID;
  e.MilestoneID = b.input().milestones[milestone].MilestoneID;
  e.EventType = type;
  for (auto& [k, v] : data.items()) e.Data[k] = v;
  return e;
}

TEST(ReportFacts, PanelListsWhatNeedsAPersonAndKeepsTheNextStepApart) {
  MissionBuilder b("Attention");
  b.Add("Spent", "s", {}, {"test"}, "low").Add("Next", "n").Execute(10);
  // With the clock at 2000 s the mission is far past this limit, which puts the timeout item on
  // the panel.
  b.input().mission.TimeoutSeconds = 1000;
  b.Move(0, 20, "PLANNING").Move(0, 30, "IMPLEMENTING").Move(0, 40, "VERIFYING", "", "test");
  b.Verdict(0, 50, "test", false).Move(0, 60, "FIXING", "x").Move(0, 70, "VERIFYING", "", "test");
  // The second move to FIXING uses up the budget of two attempts, hence the last-fix item.
  b.Verdict(0, 80, "test", false).Move(0, 90, "FIXING", "y");
  b.input().next = lr::report::NextStep{"run", "kestrom-lr milestone transition --to FAILED",
                                        "The fix budget is spent.", "", ""};
  ClockAfterBase clock(2000);
  const Report r = BuildReport(b.input());
  // FIXING for 1910 s with no event: quiet only past the hour.
  EXPECT_EQ(Kinds(r), (std::vector<std::string>{"last-fix", "timeout"}));
  EXPECT_EQ(TextOf(r, "last-fix"),
            "M1 Spent is on its last fix attempt (2 of 2): one more failing verdict fails it.");
  // No argument list came with this step, so its wording stays general, and the command and reason
  // are carried in fields of their own.
  EXPECT_EQ(lr::report::PlainText(r.next_step), "run the command below");
  EXPECT_EQ(r.next_command, "kestrom-lr milestone transition --to FAILED");
  EXPECT_EQ(lr::report::PlainText(r.next_detail), "The fix budget is spent.");
  ASSERT_TRUE(r.last_event);
  EXPECT_EQ(lr::report::PlainText(r.last_event_what),
            "M1 Spent: milestone.state_changed VERIFYING → FIXING");
  ASSERT_EQ(r.state_counts.size(), 2u);
  EXPECT_EQ(r.state_counts[0].state, "FIXING");
  EXPECT_FALSE(r.estimate_seconds) << "nothing completed yet";

  // Only the threshold changes; the clock still stands at 2000 s. FIXING began at 90 s, so 1910 s
  // (31m 50s) have passed, more than 600.
  b.input().quiet_after_seconds = 600;
  EXPECT_EQ(TextOf(BuildReport(b.input()), "quiet"),
            "M1 Spent has been in FIXING for 31m 50s with no event (flagged after 10m 00s).");
}

TEST(ReportFacts, FailedMilestonesSayWhyAndWhatTheyBlock) {
  MissionBuilder b = FailedMission();
  // Blocking passes down the chain: M3 needs the failed M2, and M4 needs M3, so both are counted.
  // M5 depends on M1 alone and stays out.
  b.Add("After parser", "a", {1}).Add("After that", "b", {2}).Add("Free", "c", {0});
  b.milestone(4).State = "COMPLETED";
  ClockAfterBase clock(kFailedNow);
  const Report r = BuildReport(b.input());
  EXPECT_EQ(Kinds(r), (std::vector<std::string>{"failed", "mission-failed", "blocked"}));
  EXPECT_EQ(TextOf(r, "failed"),
            "M2 Parser failed after 2 of 2 fix attempts: fix budget spent. Last failing verdict: "
            "test failed in round 3.");
  EXPECT_EQ(TextOf(r, "mission-failed"), "The mission failed: M2 failed.");
  EXPECT_EQ(TextOf(r, "blocked"), "2 milestones blocked by failed M2 Parser: M3, M4");
  EXPECT_EQ(r.milestones[1].failure_reason, "fix budget spent");
  EXPECT_EQ(r.state_counts.front().state, "FAILED") << "failed first";
  EXPECT_TRUE(r.next_step.empty()) << "no next step was asked for";
}

// Events other commands log: orphaned child sessions, failed completion commits (unless the
// history has the commit after all) and retries.
TEST(ReportFacts, LoggedTroubleAndRetries) {
  MissionBuilder b = RunningMission();
  auto& events = b.input().events;
  events.push_back(LoggedEvent(
      b, 4900, 2, "milestone.session_orphaned",
      {{"name", "M3 implement"}, {"started_at", At(4800)}, {"session_id", "child-lost"}}));
  // M1's commit subject is still in the history, so this failure must not reach the panel, unlike
  // the one logged for M2 next.
  events.push_back(LoggedEvent(b, 2900, 0, "milestone.checkpoint_failed",
                               {{"title", "M1: Core greeting"}, {"error", "index.lock exists"}}));
  events.push_back(LoggedEvent(b, 4500, 1, "milestone.checkpoint_failed",
                               {{"title", "M2: x"}, {"error", "disk full"}}));
  b.input().commit_subjects.erase(1);  // M2's commit is not in the history
  events.push_back(LoggedEvent(b, 4700, 1, "milestone.retried", {{"from", "FAILED"}}));
  ClockAfterBase clock(kRunningNow);
  const Report r = BuildReport(b.input());
  EXPECT_EQ(
      TextOf(r, "orphaned"),
      "M3 Command line: a child task M3 implement may have been created at " + At(4800) +
          " by an interrupted command and is in no record; session child-lost was created in its "
          "place: close it in the desktop app if it exists.");
  // All checkpoint items are gathered, because TextOf would show just the first and could hide a
  // wrong one for M1.
  std::vector<std::string> checkpoints;
  for (const auto& item : r.attention) {
    if (item.kind == "checkpoint") checkpoints.push_back(lr::report::PlainText(item.words));
  }
  EXPECT_EQ(checkpoints,
            (std::vector<std::string>{
                "M2 <script>x</script>: the completion commit M2: x failed: disk full."}));
  EXPECT_EQ(r.milestones[1].retries, 1);
  EXPECT_EQ(r.retried, 1);
  // Two completed milestones took 2780 s and 1550 s; three to go, the current one 7500 s in.
  ASSERT_TRUE(r.estimate_seconds);
  EXPECT_EQ(r.estimate_basis, 2);
  EXPECT_EQ(r.estimate_left, 3);
  // The mean is (2780 + 1550) / 2 = 2165 s, and three milestones to go make 6495 s. The current
  // one has already run 7500 s, but no more than one mean is taken off for it, which leaves 4330
  // s.
  EXPECT_DOUBLE_EQ(*r.estimate_seconds, 2165.0 * 3 - 2165.0);
}

TEST(ReportFacts, NextStepInPlainWords) {
  struct Case {
    lr::report::NextStep next;
    std::string said;
  };
  // Has to be the ID of the running mission's third milestone, since the expected sentences name
  // it as M3.
  const std::string id = "mst_20260301_0000b003";
  // The command text in the record and run cases is just "x", so the phase and the target state in
  // the sentence can only come from the argument list. The second case has no decision at all: the
  // failed socket connection in its error text is enough for the unreachable message.
  const std::vector<Case> cases = {
      {{"unavailable", "", "the desktop app's socket is missing", "", "", {}},
       "desktop app unreachable: start it"},
      {{"", "", "", "", "message list: dial unix /tmp/x.sock: connect: no such file", {}},
       "desktop app unreachable: start it"},
      {{"record",
        "x",
        "",
        "",
        "",
        {"kestrom-lr", "milestone", "update-verification", "--milestone-id", id, "--phase",
         "review", "--result", "<passed|failed>", "--json"}},
       "record the review verdict of M3"},
      {{"run",
        "x",
        "",
        "",
        "",
        {"kestrom-lr", "milestone", "transition", "--milestone-id", id, "--to", "VERIFYING",
         "--json"}},
       "move M3 to VERIFYING"},
      {{"wait", "", "", "", "", {}}, "wait: the child session is still working"},
      {{"done", "", "", "", "", {}}, "nothing: the mission is done"},
  };
  for (const Case& c : cases) {
    // A fresh mission for each case keeps one step from leaking into the next.
    MissionBuilder b = RunningMission();
    b.input().next = c.next;
    ClockAfterBase clock(kRunningNow);
    const Report r = BuildReport(b.input());
    EXPECT_EQ(lr::report::PlainText(r.next_step), c.said) << c.next.decision;
    for (const auto& item : r.attention) EXPECT_NE(item.kind, "next");
  }
}

// Rounding comes before the split into units, so 59.6 becomes 60 and reads 1m 00s, not 60s. Only
// the two largest units are shown: 3725 s is 1h 2m 5s and loses its 5 seconds, and 90000 s is 25
// hours, or 1d 01h. Negative spans read as 0s.
TEST(ReportFacts, Durations) {
  EXPECT_EQ(lr::report::FormatDuration(0), "0s");
  EXPECT_EQ(lr::report::FormatDuration(59.6), "1m 00s");
  EXPECT_EQ(lr::report::FormatDuration(3725), "1h 02m");
  EXPECT_EQ(lr::report::FormatDuration(90000), "1d 01h");
  EXPECT_EQ(lr::report::FormatDuration(-5), "0s");
}

}  // namespace
}  // namespace kestrom::testing::report
