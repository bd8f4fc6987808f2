/*
 * Builds missions event by event, sets the clock to a chosen number of seconds after the base
 * time, and checks the facts that BuildReport derives from them. The clock has to be in place
 * before the report is built, since running missions and open phases are measured up to now. The
 * cases cover running and failed missions, verification rounds, damaged input, the attention list
 * and duration text.
 */
#include "kestrom-lr/report/facts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/report/report_fixture.h"

namespace kestrom::testing::report {
namespace {

using lr::report::BuildReport;
using lr::report::Report;

double Seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(ReportFacts, ElapsedRunsToNowWhileRunningAndToTheLastEventWhenOver) {
  {
    MissionBuilder running = RunningMission();
    // Lives only in this block, so the failed mission below sets its own clock after this one is
    // gone.
    ClockAfterBase clock(kRunningNow);
    const Report r = BuildReport(running.input());
    EXPECT_EQ(r.elapsed_seconds, kRunningNow);
    ASSERT_TRUE(r.current);
    EXPECT_EQ(r.milestones[*r.current].label, "M3");
    // The phase still under way ends at now and is marked open.
    const auto& phases = r.milestones[2].phases;
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_TRUE(phases.back().open);
    // M3's open phase began 4800 seconds after the base time, so its length is whatever remains up
    // to now.
    EXPECT_EQ(Seconds(phases.back().start, phases.back().end), kRunningNow - 4800);
  }
  MissionBuilder failed = FailedMission();
  ClockAfterBase clock(kFailedNow);
  const Report r = BuildReport(failed.input());
  // The elapsed time stops at the last event, 3800 seconds in, and not at kFailedNow.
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
  const auto& test = parser.verifiers[0];
  const auto& review = parser.verifiers[1];
  ASSERT_EQ(test.rounds.size(), 3u);
  // The first round was sent without a recorded verdict, and the third failed and is fresh, so the
  // verifier stands as failed.
  EXPECT_EQ(test.rounds[0].verdict, "sent");
  EXPECT_EQ(test.rounds[2].verdict, "failed");
  EXPECT_TRUE(test.rounds[2].fresh);
  EXPECT_EQ(test.standing, "failed");
  EXPECT_EQ(review.rounds[0].verdict, "failed");
  EXPECT_FALSE(review.rounds[0].fresh);
  // An empty verdict means none belongs to this round. The failure from round 0 is not carried
  // forward, which leaves the review standing as stale.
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
  // Damages the PLANNING event just added, so milestone 0 keeps only the IMPLEMENTING phase that
  // follows.
  b.input().events.back().Timestamp = "yesterday";
  b.Move(0, 30, "IMPLEMENTING");
  // A copy of a valid event under an unknown milestone id, which must not add a second phase to
  // milestone 0.
  lr::state::Event stray = b.input().events.back();
  stray.MilestoneID = "mst_unknown";
  b.input().events.push_back(stray);
  ClockAfterBase clock(100);
  const Report r = BuildReport(b.input());
  EXPECT_TRUE(r.milestones[1].depends_on.empty());
  // From {2, 7, 0, 0} only one 0 survives: 2 is the milestone itself, 7 does not exist among three
  // milestones, and the second 0 is a repeat.
  EXPECT_EQ(r.milestones[2].depends_on, (std::vector<long long>{0}));
  ASSERT_EQ(r.milestones[0].phases.size(), 1u) << "the event without a time is skipped";
  EXPECT_EQ(r.milestones[0].phases[0].phase, "IMPLEMENTING");
  EXPECT_EQ(r.milestones[2].state, "SOMETHING ELSE");
}

TEST(ReportFacts, AttentionListsWhatNeedsAPerson) {
  MissionBuilder b("Attention");
  b.Add("Spent", "s", {}, {"test"}, "low").Add("Next", "n").Execute(10);
  b.input().mission.TimeoutSeconds = 1000;
  b.Move(0, 20, "PLANNING").Move(0, 30, "IMPLEMENTING").Move(0, 40, "VERIFYING", "", "test");
  b.Verdict(0, 50, "test", false).Move(0, 60, "FIXING", "x").Move(0, 70, "VERIFYING", "", "test");
  b.Verdict(0, 80, "test", false).Move(0, 90, "FIXING", "y");
  b.input().next = lr::report::NextStep{"run", "kestrom-lr milestone transition --to FAILED",
                                        "The fix budget is spent.", "", ""};
  // At 2000 seconds the mission is well past its 1000-second timeout, which brings in the
  // "timeout" item.
  ClockAfterBase clock(2000);
  const Report r = BuildReport(b.input());
  std::vector<std::string> kinds;
  for (const auto& item : r.attention) kinds.push_back(item.kind);
  // The order matters as well: "next" comes last, which is why the text checks read
  // attention.back().
  EXPECT_EQ(kinds, (std::vector<std::string>{"budget", "timeout", "next"}));
  EXPECT_EQ(r.attention.back().text,
            "mission next: run: kestrom-lr milestone transition --to FAILED. The fix budget is "
            "spent.");

  // With only the last field set, the item reports that error instead of a command and a reason.
  b.input().next = lr::report::NextStep{"", "", "", "", "connect failed"};
  EXPECT_EQ(BuildReport(b.input()).attention.back().text,
            "mission next could not decide: connect failed");
}

TEST(ReportFacts, Durations) {
  EXPECT_EQ(lr::report::FormatDuration(0), "0s");
  // Rounding happens before the split into units: 59.6 becomes 60 seconds and so "1m 00s". Longer
  // times keep two units, so 3725 seconds, or 1h 2m 5s, drops its seconds, and a negative time
  // counts as zero.
  EXPECT_EQ(lr::report::FormatDuration(59.6), "1m 00s");
  EXPECT_EQ(lr::report::FormatDuration(3725), "1h 02m");
  EXPECT_EQ(lr::report::FormatDuration(90000), "1d 01h");
  EXPECT_EQ(lr::report::FormatDuration(-5), "0s");
}

}  // namespace
}  // namespace kestrom::testing::report
