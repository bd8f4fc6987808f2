// gate check against the real binary: every milestone gate's rules and verdicts in both output
// forms, the mission gates, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"

namespace kestrom::testing {
namespace {

using nlohmann::json;
namespace rec = records;

// One expected line of a gate verdict. An empty reason is itself an expectation: the text form
// must then print no "(reason: ...)" part, and the JSON object must have no "reason" key at all.
struct Rule {
  std::string name;
  bool passed;
  std::string reason;  // "*" stands for a run of digits
};

// One row of the milestone table. The setup callback edits the default records before they are
// written to disk and may be null when the defaults already fit. The rules must stand in the order
// the binary prints them, because they are compared by position.
struct GateCase {
  std::string label;
  std::string transition;
  // Takes the milestone first and the mission second. Both are plain json, so swapping them would
  // still compile and would edit the wrong record.
  std::function<void(json& milestone, json& mission)> setup;
  std::string result;
  std::vector<Rule> rules;
};

// Cuts the transition at its first space, so "VERIFYING -> FAILED" gives "VERIFYING". With no
// space, find returns npos and the whole string comes back.
std::string SourceState(const std::string& transition) {
  return transition.substr(0, transition.find(' '));
}

// Builds the whole text report as a pattern rather than a literal string. Any "*" in a reason is
// carried over unchanged, so the result has to go through MatchesWithDigits and not a plain
// comparison. A failed rule becomes, for example, "  ✗ plan_approved (reason: Plan not approved)".
std::string ExpectedText(const GateCase& c) {
  std::string text = "Gate Check: " + c.transition + "\n";
  for (const Rule& r : c.rules) {
    text += std::string("  ") + (r.passed ? "✓" : "✗") + " " + r.name;
    if (!r.reason.empty()) text += " (reason: " + r.reason + ")";
    text += "\n";
  }
  return text + "Result: " + c.result + "\n";
}

// Compares the "data" object of the JSON form with the case. The ASSERT macros return from this
// function alone, so after a mismatch here the caller still goes on to check the text form.
void ExpectRules(const json& data, const GateCase& c) {
  ASSERT_TRUE(data.is_object()) << data.dump();
  // Exactly transition, result and rules. An extra field fails the test even if the three known
  // ones are right.
  EXPECT_EQ(data.size(), 3u) << data.dump();
  EXPECT_EQ(data.value("transition", ""), c.transition);
  EXPECT_EQ(data.value("result", ""), c.result);
  const json& rules = data["rules"];
  ASSERT_TRUE(rules.is_array()) << data.dump();
  // Has to stop on a mismatch, since the loop below indexes the array with the expected count and
  // a shorter array would be read past its end.
  ASSERT_EQ(rules.size(), c.rules.size()) << data.dump(2);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    const Rule& want = c.rules[i];
    const json& got = rules[i];
    EXPECT_EQ(got.value("name", ""), want.name) << "rule " << i;
    // The fallback is the opposite of the wanted value, so a rule without a "passed" field fails
    // whichever verdict was expected. A fixed default of false would let a missing field slip
    // through for rules expected to fail.
    EXPECT_EQ(got.value("passed", !want.passed), want.passed) << want.name;
    if (want.reason.empty()) {
      EXPECT_FALSE(got.contains("reason")) << want.name << ": " << got.dump();
    } else {
      EXPECT_TRUE(MatchesWithDigits(want.reason, got.value("reason", "")))
          << want.name << ": want " << want.reason << ", got " << got.dump();
    }
  }
}

// Runs one case in a sandbox of its own, so records from an earlier case cannot affect the
// verdict. The same records are checked twice, first with --json and then as text, and both
// answers must describe the same rules and result.
void RunCase(const GateCase& c) {
  SCOPED_TRACE(c.label + " [" + c.transition + "]");
  LrSandbox env;
  json mission = rec::Mission(env.Workspace());
  // The milestone starts in the source state of the transition, because the command refuses a
  // transition whose source differs from the stored state before it judges any rule.
  json milestone = rec::Milestone(SourceState(c.transition));
  // Edits must come before the two writes below; the binary reads the files, not these json
  // objects.
  if (c.setup) c.setup(milestone, mission);
  rec::WriteMission(env, mission);
  rec::WriteMilestone(env, milestone);

  RunResult r = env.Run({"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition",
                         c.transition, "--json"});
  // With --json a blocked gate is still a successful command: exit code 0, nothing on stderr and
  // success true. The verdict is found in data.result alone, so this check holds for blocked cases
  // too.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  json envelope = ParseOut(r.out);
  EXPECT_EQ(envelope.value("success", false), true) << r.out;
  EXPECT_EQ(envelope.size(), 2u) << r.out;
  ExpectRules(envelope["data"], c);

  r = env.Run({"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition", c.transition});
  EXPECT_TRUE(MatchesWithDigits(ExpectedText(c), r.out)) << "want:\n"
                                                         << ExpectedText(c) << "got:\n"
                                                         << r.out;
  // The text form does signal the verdict through the exit status. A passed gate exits 0 with a
  // silent stderr, while a blocked one reports a command error.
  if (c.result == "passed") {
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
  } else {
    // Stdout is allowed here because the full rule report is printed there even when the command
    // ends in an error. The report itself was already matched above.
    ExpectCommandError(r, "gate check blocked", /*allow_stdout=*/true);
  }
}

// Replaces the whole results object, so a verifier left out of the argument has no record and
// counts as not executed. Indexing creates the "verification" object if the milestone has none.
void Verdicts(json& m, json results) { m["verification"]["results"] = std::move(results); }

// Both failure gates out of VERIFYING for "test" failed and "review" passed.
void TestFailedReviewPassed(json& m) {
  // The arguments of rec::Verdict are passed first, then executed. Nested pairs that start with a
  // string make nlohmann build an object keyed by verifier name, not an array. No round is set
  // here, which is why raising verify_round to 1 later makes both verdicts stale.
  Verdicts(m, {{"test", rec::Verdict(false, true)}, {"review", rec::Verdict(true, true)}});
}

// The table is built once on the first call and then shared by reference, so the callbacks must
// not keep state between runs. Two rows may share a label, such as "default limit reached",
// because the trace in RunCase also prints the transition.
const std::vector<GateCase>& Cases() {
  static const std::vector<GateCase> cases = {
      // PENDING -> PLANNING
      {"current milestone of an executing mission",
       "PENDING -> PLANNING",
       nullptr,
       "passed",
       {{"is_current_milestone", true, ""}, {"mission_in_executing", true, ""}}},
      {"not the current milestone",
       "PENDING -> PLANNING",
       [](json& m, json&) { m["index"] = 1; },
       "blocked",
       {{"is_current_milestone", false, "Not current milestone (index 1, current 0)"},
        {"mission_in_executing", true, ""}}},
      {"mission still planning, index ahead",
       "PENDING -> PLANNING",
       [](json&, json& mis) {
         // Breaks both rules at once to show that the second is still evaluated and reported after
         // the first has failed. The milestone keeps index 0 while the mission points at 2.
         mis["state"] = "PLANNING";
         mis["current_milestone_index"] = 2;
       },
       "blocked",
       {{"is_current_milestone", false, "Not current milestone (index 0, current 2)"},
        {"mission_in_executing", false, "Mission not in EXECUTING state (current: PLANNING)"}}},

      // PLANNING -> IMPLEMENTING
      {"no plan",
       "PLANNING -> IMPLEMENTING",
       nullptr,
       "blocked",
       {{"plan_exists", false, "Plan not generated"},
        {"plan_approved", false, "Plan not approved"}}},
      {"plan not approved",
       "PLANNING -> IMPLEMENTING",
       [](json& m, json&) { m["plan"] = {{"content", "x"}, {"approved", false}}; },
       "blocked",
       {{"plan_exists", true, ""}, {"plan_approved", false, "Plan not approved"}}},
      {"approved plan",
       "PLANNING -> IMPLEMENTING",
       [](json& m, json&) { m["plan"] = {{"content", "x"}, {"approved", true}}; },
       "passed",
       {{"plan_exists", true, ""}, {"plan_approved", true, ""}}},

      // IMPLEMENTING -> VERIFYING and the timeout trigger IMPLEMENTING -> FAILED
      {"well inside the default limit",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) { m["updated_at"] = rec::SecondsAgo(7100); },
       "passed",
       {{"implementation_not_timeout", true, ""}}},
      {"default limit reached",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) { m["updated_at"] = rec::SecondsAgo(7200); },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: *s > 7200s"}}},
      {"unparseable updated_at counts as long ago",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) { m["updated_at"] = "yesterday"; },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: 9223372037s > 7200s"}}},
      // Any four-digit year is a time: long ago saturates, the future is a negative span.
      {"updated_at in the year 1000",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) { m["updated_at"] = "1000-01-01T00:00:00Z"; },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: 9223372037s > 7200s"}}},
      {"updated_at in the year 2300",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) { m["updated_at"] = "2300-01-01T00:00:00Z"; },
       "passed",
       {{"implementation_not_timeout", true, ""}}},
      {"updated_at in the year 2300 is no timeout",
       "IMPLEMENTING -> FAILED",
       [](json& m, json&) { m["updated_at"] = "2300-01-01T00:00:00Z"; },
       "blocked",
       {{"implementation_timeout", false, "Implementation timeout not exceeded: -*s < 7200s"}}},
      {"numeric metadata limit",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) {
         // An age of 100 seconds is over the limit of 60 but far below the default of 7200, so
         // this case blocks only if the metadata value is really used. The seconds in the reason
         // are a wildcard because the clock moves on before the binary reads it.
         m["updated_at"] = rec::SecondsAgo(100);
         m["metadata"]["timeout_seconds"] = 60;
       },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: *s > 60s"}}},
      {"fractional metadata limit",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) {
         m["updated_at"] = "";
         // A fractional number is accepted as a limit, and 90.4 is shown as 90s in the reason. The
         // unreadable timestamp gives a fixed saturated age, so this reason can be matched without
         // a wildcard.
         m["metadata"]["timeout_seconds"] = 90.4;
       },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: 9223372037s > 90s"}}},
      {"string metadata limit is ignored",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) {
         // If the string "60" were converted to a number, 100 seconds would exceed it and the gate
         // would block. Passing shows that the default of 7200 applies instead.
         m["updated_at"] = rec::SecondsAgo(100);
         m["metadata"]["timeout_seconds"] = "60";
       },
       "passed",
       {{"implementation_not_timeout", true, ""}}},
      {"boolean metadata limit is ignored",
       "IMPLEMENTING -> VERIFYING",
       [](json& m, json&) {
         // The unreadable time blocks the gate under any ordinary limit, so the evidence lies in
         // the reason text: it names 7200s, which shows that true was not taken as a number.
         m["updated_at"] = "nope";
         m["metadata"]["timeout_seconds"] = true;
       },
       "blocked",
       {{"implementation_not_timeout", false, "Implementation timeout: 9223372037s > 7200s"}}},
      {"timeout not reached",
       "IMPLEMENTING -> FAILED",
       [](json& m, json&) { m["updated_at"] = rec::SecondsAgo(100); },
       "blocked",
       {{"implementation_timeout", false, "Implementation timeout not exceeded: *s < 7200s"}}},
      {"default limit reached",
       "IMPLEMENTING -> FAILED",
       [](json& m, json&) { m["updated_at"] = rec::SecondsAgo(7200); },
       "passed",
       {{"implementation_timeout", true, "Implementation timeout exceeded: *s >= 7200s"}}},
      {"metadata limit reached",
       "IMPLEMENTING -> FAILED",
       [](json& m, json&) {
         // The same age and limit as in the IMPLEMENTING -> VERIFYING case, with the opposite
         // outcome: what blocks verification lets the failure transition through. The limit 60.0
         // is printed as 60s.
         m["updated_at"] = rec::SecondsAgo(100);
         m["metadata"]["timeout_seconds"] = 60.0;
       },
       "passed",
       {{"implementation_timeout", true, "Implementation timeout exceeded: *s >= 60s"}}},

      // VERIFYING -> SUMMARIZING
      {"default verifiers, nothing recorded",
       "VERIFYING -> SUMMARIZING",
       nullptr,
       "blocked",
       {{"test.executed", false, "test not executed"},
        {"test.passed", false, "test failed or not executed"},
        {"review.executed", false, "review not executed"},
        {"review.passed", false, "review failed or not executed"}}},
      {"visual only, no verification block",
       "VERIFYING -> SUMMARIZING",
       [](json& m, json&) {
         // The rules are generated from this list, two per verifier, so a single entry gives two
         // rules instead of the default four.
         m["verifiers"] = {"visual"};
         // A missing verification block must behave like one without results, not like a decoding
         // error.
         m.erase("verification");
       },
       "blocked",
       {{"visual.executed", false, "visual not executed"},
        {"visual.passed", false, "visual failed or not executed"}}},
      {"passed but never run, null record",
       "VERIFYING -> SUMMARIZING",
       [](json& m, json&) {
         // Shows that the two rules of a verifier are judged separately: "test" satisfies
         // test.passed although test.executed fails, and the gate blocks on the latter. A null
         // record is treated the same as no record.
         Verdicts(m, {{"test", rec::Verdict(true, false)}, {"review", nullptr}});
       },
       "blocked",
       {{"test.executed", false, "test not executed"},
        {"test.passed", true, ""},
        {"review.executed", false, "review not executed"},
        {"review.passed", false, "review failed or not executed"}}},
      {"stored verifier order, all passed",
       "VERIFYING -> SUMMARIZING",
       [](json& m, json&) {
         // The rules follow the order of this list, not that of the results, which name "test"
         // first. Reordering the expected rules would break the comparison by index.
         m["verifiers"] = {"review", "test"};
         Verdicts(m, {{"test", rec::Verdict(true, true)}, {"review", rec::Verdict(true, true)}});
       },
       "passed",
       {{"review.executed", true, ""},
        {"review.passed", true, ""},
        {"test.executed", true, ""},
        {"test.passed", true, ""}}},
      {"review from before the last fix",
       "VERIFYING -> SUMMARIZING",
       [](json& m, json&) {
         // Only the "test" verdict is stamped with round 1, matching verify_round below. The
         // review did run and pass, but in an earlier round, so both of its rules fail and the
         // executed reason mentions the round.
         json fresh = rec::Verdict(true, true);
         fresh["round"] = 1;
         Verdicts(m, {{"test", fresh}, {"review", rec::Verdict(true, true)}});
         m["verify_round"] = 1;
       },
       "blocked",
       {{"test.executed", true, ""},
        {"test.passed", true, ""},
        {"review.executed", false, "review not executed in this verification round"},
        {"review.passed", false, "review failed or not executed"}}},
      {"all verdicts in the current round after a fix",
       "VERIFYING -> SUMMARIZING",
       [](json& m, json&) {
         // The counterpart of the case above: with both verdicts stamped 2 and verify_round at 2,
         // the results count again.
         json fresh = rec::Verdict(true, true);
         fresh["round"] = 2;
         Verdicts(m, {{"test", fresh}, {"review", fresh}});
         m["verify_round"] = 2;
       },
       "passed",
       {{"test.executed", true, ""},
        {"test.passed", true, ""},
        {"review.executed", true, ""},
        {"review.passed", true, ""}}},

      // VERIFYING -> FIXING
      {"all verifiers passed",
       "VERIFYING -> FIXING",
       [](json& m, json&) {
         // Budget alone does not open the fixing gate. Here 0 of 3 attempts are used and that rule
         // passes, yet the gate blocks because no verifier failed.
         Verdicts(m, {{"test", rec::Verdict(true, true)}, {"review", rec::Verdict(true, true)}});
       },
       "blocked",
       {{"test_failed", false, "test passed or not executed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", true, "Fix budget available: 0/3 used"}}},
      {"test failed, budget left",
       "VERIFYING -> FIXING",
       [](json& m, json&) { TestFailedReviewPassed(m); },
       "passed",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", true, "Fix budget available: 0/3 used"}}},
      {"failure from before the last fix does not count",
       "VERIFYING -> FIXING",
       [](json& m, json&) {
         // The failed verdict has no matching round once verify_round is 1, so test_failed turns
         // false and the gate blocks even with 1 of 3 attempts used.
         TestFailedReviewPassed(m);
         m["verify_round"] = 1;
         m["fix_attempts"] = 1;
       },
       "blocked",
       {{"test_failed", false, "test passed or not executed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", true, "Fix budget available: 1/3 used"}}},
      {"failed but never run does not count",
       "VERIFYING -> FIXING",
       [](json& m, json&) { Verdicts(m, {{"test", rec::Verdict(false, false)}}); },
       "blocked",
       {{"test_failed", false, "test passed or not executed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", true, "Fix budget available: 0/3 used"}}},
      {"budget used up at equality",
       "VERIFYING -> FIXING",
       [](json& m, json&) {
         // Another fix needs attempts to be strictly below the budget: 3 of 3 blocks even though a
         // test failed.
         TestFailedReviewPassed(m);
         m["fix_attempts"] = 3;
       },
       "blocked",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", false, "Fix budget exhausted: 3/3 used"}}},
      {"max_fix_attempts overrides complexity",
       "VERIFYING -> FIXING",
       [](json& m, json&) {
         // Low complexity on its own gives a budget of 2, as the FIXING -> VERIFYING case with 3 >
         // 2 shows. With 4 attempts the gate can pass only because the explicit limit of 5 wins.
         TestFailedReviewPassed(m);
         m["complexity"] = "low";
         m["max_fix_attempts"] = 5;
         m["fix_attempts"] = 4;
       },
       "passed",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_remaining", true, "Fix budget available: 4/5 used"}}},

      // VERIFYING -> FAILED
      {"budget exhausted at equality",
       "VERIFYING -> FAILED",
       [](json& m, json&) {
         // The same record that blocks VERIFYING -> FIXING passes here, so at 3 of 3 the milestone
         // has a way out. One failed verifier is enough, which is why the gate passes although
         // review_failed does not, but the budget rule must hold as well.
         TestFailedReviewPassed(m);
         m["fix_attempts"] = 3;
       },
       "passed",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_exhausted", true, "Fix budget exhausted: 3/3 used"}}},
      {"budget still available",
       "VERIFYING -> FAILED",
       [](json& m, json&) {
         // One attempt is left, so the failure gate stays shut while VERIFYING -> FIXING would
         // still have budget.
         TestFailedReviewPassed(m);
         m["fix_attempts"] = 2;
       },
       "blocked",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_exhausted", false, "Fix budget still available: 2/3 used"}}},
      {"budget exhausted but nothing failed",
       "VERIFYING -> FAILED",
       [](json& m, json&) { m["fix_attempts"] = 9; },
       "blocked",
       {{"test_failed", false, "test passed or not executed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_exhausted", true, "Fix budget exhausted: 9/3 used"}}},
      {"zero max_fix_attempts falls back to high complexity",
       "VERIFYING -> FAILED",
       [](json& m, json&) {
         // A limit of zero means "not set" and not "no fixes allowed". The budget then comes from
         // the complexity, which is 4 for high, so 4 attempts use it up exactly.
         m["verifiers"] = {"visual"};
         Verdicts(m, {{"visual", rec::Verdict(false, true)}});
         m["complexity"] = "high";
         m["max_fix_attempts"] = 0;
         m["fix_attempts"] = 4;
       },
       "passed",
       {{"visual_failed", true, "visual failed"},
        {"fix_budget_exhausted", true, "Fix budget exhausted: 4/4 used"}}},
      {"negative max_fix_attempts, unknown complexity",
       "VERIFYING -> FAILED",
       [](json& m, json&) {
         // A negative limit is ignored like zero, and the unknown complexity "huge" falls back to
         // 3 instead of being refused. With 2 attempts used, one remains and the gate blocks.
         TestFailedReviewPassed(m);
         m["complexity"] = "huge";
         m["max_fix_attempts"] = -5;
         m["fix_attempts"] = 2;
       },
       "blocked",
       {{"test_failed", true, "test failed"},
        {"review_failed", false, "review passed or not executed"},
        {"fix_budget_exhausted", false, "Fix budget still available: 2/3 used"}}},

      // FIXING -> VERIFYING
      {"no fix attempted",
       "FIXING -> VERIFYING",
       nullptr,
       "blocked",
       {{"fix_attempted", false, "No fix attempt recorded"}, {"within_fix_budget", true, ""}}},
      {"attempts at the budget",
       "FIXING -> VERIFYING",
       [](json& m, json&) { m["fix_attempts"] = 3; },
       "passed",
       {{"fix_attempted", true, ""}, {"within_fix_budget", true, ""}}},
      {"budget lowered below attempts",
       "FIXING -> VERIFYING",
       [](json& m, json&) {
         // The zero limit hands over to low complexity, which allows 2, so 3 recorded attempts are
         // too many. Leaving FIXING tolerates equality, as the 3 of 3 case above shows, because
         // the last permitted fix must still be verified; starting another fix does not.
         m["fix_attempts"] = 3;
         m["max_fix_attempts"] = 0;
         m["complexity"] = "low";
       },
       "blocked",
       {{"fix_attempted", true, ""}, {"within_fix_budget", false, "Fix budget exceeded: 3 > 2"}}},

      // FIXING -> FAILED
      {"attempts at the budget",
       "FIXING -> FAILED",
       [](json& m, json&) { m["fix_attempts"] = 3; },
       "blocked",
       {{"fix_budget_exceeded", false, "Fix budget not exceeded: 3 <= 3"}}},
      {"attempts over the budget",
       "FIXING -> FAILED",
       [](json& m, json&) { m["fix_attempts"] = 4; },
       "passed",
       {{"fix_budget_exceeded", true, "Fix budget exceeded: 4 > 3"}}},

      // SUMMARIZING -> COMPLETED
      {"no summary",
       "SUMMARIZING -> COMPLETED",
       nullptr,
       "blocked",
       {{"output_summary_exists", false, "Output summary not recorded"}}},
      {"empty summary",
       "SUMMARIZING -> COMPLETED",
       [](json& m, json&) { m["output_summary"] = ""; },
       "blocked",
       {{"output_summary_exists", false, "Output summary not recorded"}}},
      {"summary recorded",
       "SUMMARIZING -> COMPLETED",
       [](json& m, json&) { m["output_summary"] = "Done."; },
       "passed",
       {{"output_summary_exists", true, ""}}},
  };
  return cases;
}

TEST(GateCheckMilestoneTest, RulesAndVerdictsInBothForms) {
  for (const GateCase& c : Cases()) RunCase(c);
}

// Guards the table against losing the last case of a transition. The list is written by hand and
// not read from the binary, so a newly added gate has to be entered here as well as in Cases().
// The match is on the exact text, spaces included.
TEST(GateCheckMilestoneTest, EveryAcceptedTransitionHasACase) {
  std::vector<std::string> transitions = {"PENDING -> PLANNING",       "PLANNING -> IMPLEMENTING",
                                          "IMPLEMENTING -> VERIFYING", "IMPLEMENTING -> FAILED",
                                          "VERIFYING -> SUMMARIZING",  "VERIFYING -> FIXING",
                                          "VERIFYING -> FAILED",       "FIXING -> VERIFYING",
                                          "FIXING -> FAILED",          "SUMMARIZING -> COMPLETED"};
  for (const std::string& t : transitions) {
    bool found = false;
    for (const GateCase& c : Cases()) found = found || c.transition == t;
    EXPECT_TRUE(found) << t;
  }
}

// The raw envelope: record field order inside "data", sorted envelope keys, and the arrow's
// ">" written as \u003e.
TEST_F(LrEnv, GateCheckJsonEnvelopeBytes) {
  rec::WriteMission(*this, rec::Mission(Workspace()));
  rec::WriteMilestone(*this, rec::Milestone("SUMMARIZING"));
  RunResult r = Run({"gate", "check", "--transition", "SUMMARIZING -> COMPLETED", "--milestone-id",
                     rec::kMilestoneID, "--json"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // Compared as raw text because parsing would hide the things under test: field order,
  // indentation, the escaped arrow and the final newline.
  EXPECT_EQ(r.out, R"({
  "data": {
    "transition": "SUMMARIZING -\u003e COMPLETED",
    "result": "blocked",
    "rules": [
      {
        "name": "output_summary_exists",
        "passed": false,
        "reason": "Output summary not recorded"
      }
    ]
  },
  "success": true
}
)");
}

// Walks one mission through several gates. The same json object is edited and rewritten between
// steps, so each step builds on the values left by the one before and the order of the blocks
// matters.
TEST_F(LrEnv, GateCheckMissionTransitions) {
  json mission = rec::Mission(Workspace(), "PLANNING");
  rec::WriteMission(*this, mission);
  RunResult r = Run(
      {"gate", "check", "--mission-id", rec::kMissionID, "--transition", "PLANNING -> EXECUTING"});
  // No milestone has been written yet, and milestones_exist still passes; the missing plan is what
  // the other three rules report.
  EXPECT_EQ(r.out,
            "Gate Check: PLANNING -> EXECUTING\n"
            "  ✗ plan_exists (reason: Plan must be generated)\n"
            "  ✗ plan_approved (reason: Plan must be approved)\n"
            "  ✗ has_milestones (reason: Plan must contain at least one milestone)\n"
            "  ✓ milestones_exist\n"
            "Result: blocked\n");
  ExpectCommandError(r, "gate check blocked", /*allow_stdout=*/true);

  // No milestone directory at all: completion passes on the empty list.
  mission["state"] = "EXECUTING";
  rec::WriteMission(*this, mission);
  r = Run({"gate", "check", "--mission-id", rec::kMissionID, "--transition",
           "EXECUTING -> COMPLETED", "--json"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  json data = ParseOut(r.out)["data"];
  EXPECT_EQ(data["result"], "passed") << r.out;
  EXPECT_EQ(data["rules"].size(), 2u);

  // A critical failed milestone triggers the failure gate even though the timeout cannot be
  // judged.
  mission["created_at"] = "soon";
  rec::WriteMission(*this, mission);
  // The failure gate passes when a single trigger holds, unlike the gates that need all their
  // rules. The critical milestone is enough here, while the unreadable created_at makes the
  // timeout rule fail with its own reason instead of ending the command.
  json failed = rec::Milestone("FAILED");
  failed["critical"] = true;
  rec::WriteMilestone(*this, failed);
  r = Run(
      {"gate", "check", "--mission-id", rec::kMissionID, "--transition", "EXECUTING -> FAILED"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string("Gate Check: EXECUTING -> FAILED\n") +
                       "  ✓ critical_milestone_failed (reason: Critical milestone failed: [" +
                       rec::kMilestoneID +
                       "])\n"
                       "  ✗ mission_timeout (reason: Invalid mission created_at: \"soon\")\n"
                       "  ✗ current_milestone_failed (reason: Current milestone not failed)\n"
                       "Result: passed\n");

  // Any four-digit year parses: created in the year 1000 the mission timed out long ago (the
  // span saturates); created in 2300 its elapsed time is negative, so it has not.
  unlink(rec::MilestonePath(*this).c_str());
  // The critical milestone file was removed just before this, since it would keep the gate passing
  // and hide the timeout verdict. With the other two triggers off, the result in each row depends
  // on the timeout alone. The saturated span has fixed digits, but the negative one changes with
  // today's date and needs the wildcard after the minus sign.
  const struct {
    std::string created_at;
    std::string result;
    std::string timeout;
  } years[] = {
      {"1000-01-01T00:00:00Z", "passed",
       "  ✓ mission_timeout (reason: Mission timeout exceeded: 9223372037s > 86400s)\n"},
      {"2300-01-01T00:00:00Z", "blocked",
       "  ✗ mission_timeout (reason: Mission timeout not exceeded: -*s <= 86400s)\n"},
  };
  for (const auto& y : years) {
    mission["created_at"] = y.created_at;
    rec::WriteMission(*this, mission);
    r = Run(
        {"gate", "check", "--mission-id", rec::kMissionID, "--transition", "EXECUTING -> FAILED"});
    EXPECT_TRUE(MatchesWithDigits(
        "Gate Check: EXECUTING -> FAILED\n"
        "  ✗ critical_milestone_failed (reason: No critical milestone failures)\n" +
            y.timeout + "  ✗ current_milestone_failed (reason: Current milestone not failed)\n" +
            "Result: " + y.result + "\n",
        r.out))
        << y.created_at << ":\n"
        << r.out;
  }
}

// All rows run against one mission in PLANNING and one milestone in VERIFYING, so the expected
// source state errors depend on these two states.
TEST_F(LrEnv, GateCheckRefusals) {
  rec::WriteMission(*this, rec::Mission(Workspace(), "PLANNING"));
  rec::WriteMilestone(*this, rec::Milestone("VERIFYING"));
  const std::string ms = rec::kMilestoneID;
  const std::string mis = rec::kMissionID;
  // The args follow "gate check" on the command line. The error is matched as a prefix, so a row
  // may stop where the exact wording no longer matters, and a trailing newline in it pins the end
  // of the message.
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // Together the rows fix the order of the checks: format, target flags, loading the record,
  // source state, and last the exact transition name. That is why "verifying -> summarizing" is
  // reported as a state mismatch, while "VERIFYING->SUMMARIZING" gets past the state check and
  // fails on the name.
  const std::vector<Refusal> refusals = {
      // The format is checked before anything else, even before the target flags.
      {{"--transition", "VERIFYING"}, "invalid transition format: VERIFYING"},
      {{"--transition", "A -> B -> C", "--milestone-id", ms},
       "invalid transition format: A -> B -> C"},
      {{"--transition", "  -> SUMMARIZING", "--milestone-id", ms},
       "invalid transition format:   -> SUMMARIZING"},
      {{"--transition", "VERIFYING ->", "--milestone-id", ms},
       "invalid transition format: VERIFYING ->"},
      {{"--transition", "VERIFYING -> SUMMARIZING"},
       "either --milestone-id or --mission-id must be specified"},
      // The lookup is by exact text once the source state matched.
      {{"--transition", "VERIFYING->SUMMARIZING", "--milestone-id", ms},
       "invalid milestone transition: VERIFYING->SUMMARIZING"},
      {{"--transition", "VERIFYING -> VERIFYING", "--milestone-id", ms},
       "invalid milestone transition: VERIFYING -> VERIFYING"},
      {{"--transition", "verifying -> summarizing", "--milestone-id", ms},
       "transition source state verifying does not match current milestone state VERIFYING"},
      {{"--transition", "PENDING -> PLANNING", "--milestone-id", ms},
       "transition source state PENDING does not match current milestone state VERIFYING"},
      {{"--transition", "VERIFYING -> FIXING", "--milestone-id", "mst_20250101_ffffffff"},
       "could not find mission for milestone mst_20250101_ffffffff"},
      {{"--transition", "VERIFYING -> FIXING", "--milestone-id", "../" + mis},
       "could not find mission for milestone ../" + mis},
      // Mission targets.
      {{"--transition", "PENDING -> PLANNING", "--mission-id", mis},
       "transition source state PENDING does not match current mission state PLANNING"},
      {{"--transition", "PLANNING -> IMPLEMENTING", "--mission-id", mis},
       "invalid mission transition: PLANNING -> IMPLEMENTING"},
      {{"--transition", "PLANNING -> EXECUTING", "--mission-id", "mis_20250101_ffffffff"},
       "load mission: read mission file: "},
      {{"--transition", "PLANNING -> EXECUTING", "--mission-id", "../" + mis},
       "load mission: read mission file: invalid mission id \"../" + mis + "\"\n"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"gate", "check"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // False must come first, because --json is appended to the same args and stays there for the
    // rest of the loop.
    for (bool json_mode : {false, true}) {
      if (json_mode) args.push_back("--json");
      RunResult r = Run(args);
      // Refusals look the same in both modes: even with --json there is no envelope on stdout,
      // just exit code 1 and a plain error line on stderr.
      EXPECT_EQ(r.exit_code, 1) << Describe(r);
      EXPECT_EQ(r.out, "") << Describe(r);
      EXPECT_TRUE(r.err.starts_with("Error: " + refusal.error)) << Describe(r);
    }
  }
}

TEST_F(LrEnv, GateCheckMilestoneIdTakesPrecedenceOverMissionId) {
  // The mission is left in PLANNING on purpose. If its id were used, the source state SUMMARIZING
  // would not match and the command would be refused, so a pass proves that the milestone was
  // judged. Giving --mission-id first shows that flag order does not decide it.
  rec::WriteMission(*this, rec::Mission(Workspace(), "PLANNING"));
  json m = rec::Milestone("SUMMARIZING");
  m["output_summary"] = "Done.";
  rec::WriteMilestone(*this, m);
  RunResult r = Run({"gate", "check", "--mission-id", rec::kMissionID, "--milestone-id",
                     rec::kMilestoneID, "--transition", "SUMMARIZING -> COMPLETED"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Gate Check: SUMMARIZING -> COMPLETED\n  ✓ output_summary_exists\nResult: passed\n");
}

// A record that cannot be decoded is skipped with a warning, and the error names the record.
TEST_F(LrEnv, GateCheckOnUndecodableMilestone) {
  rec::WriteMission(*this, rec::Mission(Workspace()));
  json m = rec::Milestone("FIXING");
  // Valid JSON with the wrong type, so the file can be read and parsed but the field cannot be
  // decoded as an int. No rule is judged and stdout stays empty.
  m["fix_attempts"] = "three";
  rec::WriteMilestone(*this, m);
  RunResult r = Run(
      {"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition", "FIXING -> FAILED"});
  const std::string error =
      "load milestone: unmarshal milestone: json: cannot unmarshal string into field "
      "\"fix_attempts\" of type int";
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  // The leading newline requires the error to start a line of its own after the warning, which the
  // next check expects at the very beginning of stderr.
  EXPECT_NE(r.err.find("\nError: " + error + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with(std::string("Warning: failed to load milestone ") +
                                rec::kMilestoneID + ": "))
      << r.err;
}

}  // namespace
}  // namespace kestrom::testing
