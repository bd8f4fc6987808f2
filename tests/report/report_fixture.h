// Missions for the report tests, played into records and an event log the way the commands
// would leave them (session records per phase, counters, verdicts, state-change events), on a
// fixed clock so rendered reports are byte-for-byte stable.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/timeutil.h"
#include "kestrom-lr/report/facts.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "tests/report/graph_geometry.h"
#include "tests/support/clock.h"

namespace kestrom::testing::report {

using lr::report::ReportInput;

// 2026-03-01T09:00:00Z.
inline TimePoint BaseTime() { return TimePoint(std::chrono::seconds(1772355600)); }

// Turns an offset into the timestamp text kept in the records: At(0) is the base time and At(60)
// is one minute later.
inline std::string At(long long seconds) {
  return FormatRFC3339(BaseTime() + std::chrono::seconds(seconds));
}

// The clock fixed the given number of seconds after BaseTime() while the object lives.
class ClockAfterBase : public FixedClock {
 public:
  explicit ClockAfterBase(long long seconds_after_base)
      : FixedClock(BaseTime() + std::chrono::seconds(seconds_after_base)) {}
};

class MissionBuilder {
 public:
  explicit MissionBuilder(std::string description, std::string workspace = "/work/greet") {
    lr::state::Mission& m = input_.mission;
    m.MissionID = "mis_20260301_0000a001";
    m.Workspace = std::move(workspace);
    m.Description = std::move(description);
    m.State = "PLANNING";
    m.CreatedAt = At(0);
    m.UpdatedAt = At(0);
    m.TimeoutSeconds = 86400;
    m.Metadata["lr_agent_session_id"] = "lr-agent";
    // Reads the text back from m, because description was moved into it above and no longer holds
    // it.
    Event(0, "", "mission.created", {{"description", m.Description}});
  }

  // Hands out the live records, so a test can change the workspace or the timeout before it copies
  // them; later builder steps see the change.
  ReportInput& input() { return input_; }
  lr::state::Milestone& milestone(std::size_t i) { return input_.milestones[i]; }

  // Appends a PENDING milestone at the next index.
  MissionBuilder& Add(std::string name, std::string description,
                      const std::vector<long long>& deps = {},
                      std::vector<std::string> verifiers = {}, std::string complexity = "medium") {
    lr::state::Milestone m;
    const std::size_t index = input_.milestones.size();
    m.MilestoneID = fmt::format("mst_20260301_{:08x}", 0xb001 + index);
    m.MissionID = input_.mission.MissionID;
    m.Index = static_cast<long long>(index);
    m.Name = std::move(name);
    m.Description = std::move(description);
    m.State = "PENDING";
    m.Complexity = std::move(complexity);
    m.MaxFixAttempts = m.Complexity == "low" ? 2 : (m.Complexity == "high" ? 4 : 3);
    m.Verifiers = std::move(verifiers);
    m.Verification.emplace();
    m.Sessions.emplace();
    m.CreatedAt = At(30);
    m.UpdatedAt = At(30);
    if (!deps.empty()) {
      Json list = Json::array();
      for (long long d : deps) list.push_back(d);
      m.Metadata["depends_on"] = list;
    }
    input_.milestones.push_back(std::move(m));
    return *this;
  }

  // Plan approved and execution started.
  MissionBuilder& Execute(long long t) {
    // Lists the milestones that exist at this moment, so every Add has to come before Execute; one
    // added later must be pushed into the plan by hand. The plan is stamped ten seconds before the
    // state change.
    input_.mission.Plan = lr::state::MissionPlan{true, std::vector<std::string>{}, At(t - 10), ""};
    for (const auto& m : input_.milestones)
      input_.mission.Plan->Milestones->push_back(m.MilestoneID);
    MissionState(t, "EXECUTING", "plan approved");
    return *this;
  }

  MissionBuilder& MissionState(long long t, std::string to, std::string reason) {
    // The event goes first, because it needs the old state as "from" and copies to before the next
    // line moves it away.
    Event(t, "", "mission.state_changed",
          {{"from", input_.mission.State}, {"reason", reason}, {"to", to}});
    input_.mission.State = std::move(to);
    input_.mission.UpdatedAt = At(t);
    return *this;
  }

  // One milestone transition as the command makes it; phase is the verifier for VERIFYING.
  MissionBuilder& Move(std::size_t i, long long t, const std::string& to, std::string reason = "",
                       const std::string& phase = "") {
    lr::state::Milestone& m = input_.milestones[i];
    // A copy, since m.State is overwritten below while the counters and the event still need the
    // old value.
    const std::string from = m.State;
    // Entering a working state adds a session record under its phase name, such as "plan" or
    // "verify-test"; COMPLETED and FAILED add none.
    if (to == "PLANNING") Session(m, t, "plan");
    if (to == "VERIFYING") Session(m, t, "verify-" + phase);
    if (to == "IMPLEMENTING" || to == "FIXING" || to == "SUMMARIZING") Session(m, t, to);
    // The first verification leaves VerifyRound alone, and each return from FIXING raises it.
    // FixAttempts counts the failed verifications that led to a fix.
    if (from == "FIXING" && to == "VERIFYING") ++m.VerifyRound;
    if (from == "VERIFYING" && to == "FIXING") ++m.FixAttempts;
    if (to == "PLANNING") m.Plan = lr::state::MilestonePlan{"# Plan", true, std::nullopt, At(t)};
    m.State = to;
    m.UpdatedAt = At(t);
    // The mission advances when its current milestone completes; one that finishes out of turn
    // leaves the index where it is.
    if (to == "COMPLETED" && input_.mission.CurrentMilestoneIndex == m.Index) {
      ++input_.mission.CurrentMilestoneIndex;
    }
    // front() needs at least one session, so a milestone's first move must be one that records a
    // session, as PLANNING does.
    Event(t, m.MilestoneID, "milestone.state_changed",
          {{"from", from},
           {"reason", reason},
           {"session_id", m.Sessions->front().SessionID},
           {"to", to}});
    return *this;
  }

  // Another verification sub-phase sent while VERIFYING (no event, as the command does).
  MissionBuilder& Resend(std::size_t i, long long t, const std::string& phase) {
    // Adds a session record but leaves the state and both counters as they are, so the next
    // verdict still belongs to the same round.
    Session(input_.milestones[i], t, "verify-" + phase);
    input_.milestones[i].UpdatedAt = At(t);
    return *this;
  }

  MissionBuilder& Verdict(std::size_t i, long long t, const std::string& kind, bool passed) {
    auto& m = input_.milestones[i];
    // Keyed by verifier, so a later verdict replaces the earlier one of that kind. It takes the
    // current round, so call it before the next move back to VERIFYING.
    m.Verification->Results[kind] = lr::state::VerifierRecord{passed, At(t), m.VerifyRound};
    return *this;
  }

  MissionBuilder& Summary(std::size_t i, std::string text) {
    input_.milestones[i].OutputSummary = std::move(text);
    return *this;
  }

  MissionBuilder& Commit(std::size_t i) {
    const auto& m = input_.milestones[i];
    // The index counts from 0 and the label from 1: index 0 gives "M1: Core greeting".
    input_.commit_subjects[m.Index] = fmt::format("M{}: {}", m.Index + 1, m.Name);
    return *this;
  }

 private:
  void Session(lr::state::Milestone& m, long long t, std::string phase) {
    // Skips the 13 characters of "mst_20260301_", so mst_20260301_0000b001 gives child-0000b001.
    // All sessions of a milestone therefore share one ID.
    m.Sessions->push_back(lr::state::SessionRecord{
        std::move(phase), "child-" + m.MilestoneID.substr(13), At(t), std::nullopt});
  }

  void Event(long long t, std::string milestone_id, std::string type,
             const std::vector<std::pair<std::string, std::string>>& data) {
    lr::state::Event e;
    e.EventID = fmt::format("evt_{}_{:08x}", UnixNanos(BaseTime() + std::chrono::seconds(t)),
                            input_.events.size());
    e.Timestamp = At(t);
    e.MissionID = input_.mission.MissionID;
    e.MilestoneID = std::move(milestone_id);
    e.EventType = std::move(type);
    for (auto& [k, v] : data) e.Data[k] = v;
    input_.events.push_back(std::move(e));
  }

  ReportInput input_;
};

// A mission under way: two milestones done (one after a fix), the current one implementing
// past its limit, the rest waiting on it. Names and texts carry markup and table syntax.
inline MissionBuilder RunningMission() {
  MissionBuilder b("Build greet, a <tiny> greeting library & its \"CLI\"");
  b.Add("Core greeting", "Add greet(name) with a fallback for an empty name.", {}, {}, "low")
      .Add("<script>x</script>", "Pipes | in text,\nand a second line.", {0})
      .Add("Command line", "A greet command that prints the greeting.", {0, 1})
      .Add("Docs", "README for the library and the command.", {2}, {"review"})
      .Add("Packaging", "A release archive.", {2})
      .Execute(60);
  b.Move(0, 120, "PLANNING").Move(0, 300, "IMPLEMENTING").Move(0, 1500, "VERIFYING", "", "test");
  // The failed test sends the milestone through one fix. The passing verdict at 2500 then replaces
  // this one and carries the next round number.
  b.Verdict(0, 1600, "test", false).Move(0, 1620, "FIXING", "test failed: empty name");
  b.Move(0, 2400, "VERIFYING", "fixed", "test").Verdict(0, 2500, "test", true);
  b.Resend(0, 2520, "review").Verdict(0, 2700, "review", true);
  b.Move(0, 2720, "SUMMARIZING")
      .Summary(0, "greet() is done.\nEmpty names give \"Hello, friend!\".");
  b.Move(0, 2900, "COMPLETED").Commit(0);
  b.Move(1, 2950, "PLANNING").Move(1, 3100, "IMPLEMENTING").Move(1, 4000, "VERIFYING", "", "test");
  b.Verdict(1, 4100, "test", true).Resend(1, 4120, "review").Verdict(1, 4300, "review", true);
  b.Move(1, 4320, "SUMMARIZING").Summary(1, "Done with <b>bold</b> | pipes and `code`.");
  b.Move(1, 4500, "COMPLETED").Commit(1);
  // No further move follows, so the implementing session that starts at 4800 is the one
  // kRunningNow is measured against.
  b.Move(2, 4600, "PLANNING").Move(2, 4800, "IMPLEMENTING");
  return b;
}

// The sum is 12300, which puts the session 300 seconds over.
inline constexpr long long kRunningNow = 4800 + 7500;  // past the 7200 s implementation limit

// A mission that ended FAILED: its second milestone spent the fix budget.
inline MissionBuilder FailedMission() {
  MissionBuilder b("Parser | lexer");
  b.Add("Lexer", "Tokens.", {}, {"test"}).Add("Parser", "Trees.", {0}, {"test", "review"}, "low");
  b.Execute(100);
  b.Move(0, 200, "PLANNING").Move(0, 400, "IMPLEMENTING").Move(0, 900, "VERIFYING", "", "test");
  b.Verdict(0, 1000, "test", true).Move(0, 1100, "SUMMARIZING").Summary(0, "Lexer done.");
  b.Move(0, 1200, "COMPLETED");
  b.Move(1, 1300, "PLANNING").Move(1, 1500, "IMPLEMENTING").Move(1, 2000, "VERIFYING", "", "test");
  b.Verdict(1, 2100, "test", true).Resend(1, 2150, "review").Verdict(1, 2200, "review", false);
  b.Move(1, 2300, "FIXING", "review failed").Move(1, 2900, "VERIFYING", "", "test");
  // This failure replaces the first round's passing test verdict, while the failed review keeps
  // its older round number. It is also the second move to FIXING, which uses up the 2 attempts of
  // a "low" milestone.
  b.Verdict(1, 3000, "test", false).Move(1, 3100, "FIXING", "test failed");
  b.Move(1, 3500, "VERIFYING", "", "test").Verdict(1, 3600, "test", false);
  b.Move(1, 3700, "FAILED", "fix budget spent");
  b.MissionState(3800, "FAILED", "M2 failed");
  return b;
}

inline constexpr long long kFailedNow = 90000;  // long after the last event

// The unbroken 10 KB name and the name with an unclosed right-to-left override (U+202E) that
// ScaledMission gives M2 and M4.
inline std::string LongName() { return std::string(10240, 'x'); }
inline std::string OverrideName() { return "Evil \u202Edesrever"; }

// A mission of n milestones (n >= 8) on the dependencies of TangledGraph: the first half done
// but M4, which FAILED after spending its fixes; the next one current and FIXING; the rest
// PENDING. M2 and M4 carry the hostile names above.
inline MissionBuilder ScaledMission(int n) {
  MissionBuilder b(fmt::format("A plan of {} milestones", n));
  const auto deps = TangledGraph(n);
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("Step {} of the plan", i + 1);
    if (i == 1) name = LongName();
    if (i == 3) name = OverrideName();
    b.Add(name, "Work of step " + std::to_string(i + 1) + ".", deps[static_cast<std::size_t>(i)],
          {"test"}, "low");
  }
  b.Execute(60);
  const int half = n / 2;
  long long t = 100;
  for (int i = 0; i < half; ++i) {
    const auto m = static_cast<std::size_t>(i);
    b.Move(m, t, "PLANNING")
        .Move(m, t + 60, "IMPLEMENTING")
        .Move(m, t + 300, "VERIFYING", "", "test");
    if (i == 3) {
      b.Verdict(m, t + 360, "test", false).Move(m, t + 380, "FIXING", "test failed");
      b.Move(m, t + 500, "VERIFYING", "", "test").Verdict(m, t + 560, "test", false);
      b.Move(m, t + 580, "FIXING", "test failed").Move(m, t + 700, "VERIFYING", "", "test");
      b.Verdict(m, t + 760, "test", false).Move(m, t + 780, "FAILED", "fix budget spent");
    } else {
      b.Verdict(m, t + 360, "test", true).Move(m, t + 380, "SUMMARIZING");
      b.Summary(m, "Step done.").Move(m, t + 440, "COMPLETED").Commit(m);
    }
    t += 900;
  }
  const auto current = static_cast<std::size_t>(half);
  b.input().mission.CurrentMilestoneIndex = half;
  b.Move(current, t, "PLANNING").Move(current, t + 60, "IMPLEMENTING");
  b.Move(current, t + 300, "VERIFYING", "", "test").Verdict(current, t + 360, "test", false);
  b.Move(current, t + 380, "FIXING", "test failed: off by one");
  return b;
}

// The clock a little after ScaledMission(n)'s last event.
inline long long ScaledNow(int n) { return 100 + (n / 2) * 900 + 1000; }

// Writes the records and the event log into a state directory.
inline void WriteToStore(const ReportInput& input, const std::string& state_dir) {
  // The ASSERT macros need a void function and leave just this one, so after a failed save the
  // caller carries on with its next statement.
  const auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(state_dir);
  ASSERT_TRUE(store.SaveMission(input.mission));
  for (const auto& m : input.milestones) ASSERT_TRUE(store.SaveMilestone(m));
  for (const auto& e : input.events) ASSERT_TRUE(store.AppendEvent(e));
}

}  // namespace kestrom::testing::report
