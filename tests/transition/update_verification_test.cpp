// milestone update-verification against the real binary: the checks in their order, the verdict
// spellings, the stored record and both output forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

// Runs the milestone update-verification command through the real binary and judges it by exit
// code, printed output and the record left on disk. SetUp seeds a VERIFYING milestone, Update
// builds the command line, and tests that need another state or more sessions rewrite the record
// before running. Coded refusals go through ExpectRefusal, which tries text and JSON mode and
// requires stored state to stay untouched. Together the refusals pin the order of the checks:
// type, then sub-phase, then verdict. The last test follows recorded verdicts into the gate check.
std::vector<std::string> Update(std::vector<std::string> extra) {
  std::vector<std::string> args = {"milestone", "update-verification", "--milestone-id",
                                   rec::kMilestoneID};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class UpdateVerificationTest : public TransitionTest {
 protected:
  // A VERIFYING milestone whose child session has been sent the "test" sub-phase only.
  void SetUp() override {
    json m = rec::Milestone("VERIFYING");
    // The verify-test session is what lets a "test" verdict be recorded; other types are refused
    // until their own verify session is added.
    m["sessions"] = {rec::Session("plan"), rec::Session("verify-test")};
    // A fixed old stamp, so a later test can tell that an update moved it.
    m["updated_at"] = "2025-01-01T10:00:00Z";
    Write(Mission(), m);
  }

  // A coded refusal: the message as the error in text mode; the envelope and status 0 in JSON.
  void ExpectRefusal(const std::vector<std::string>& extra, const std::string& code,
                     const std::string& message) {
    // Taken once before both runs, so the final comparison covers text and JSON mode together. An
    // event log that was absent must still be absent.
    const StateSnapshot before = Snapshot();
    ExpectCommandError(Run(Update(extra)), message);
    std::vector<std::string> with_json = extra;
    with_json.push_back("--json");
    RunResult r = Run(Update(with_json));
    // In JSON mode the exit status does not reveal a coded refusal; only the success field does.
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(ParseOut(r.out),
              json({{"success", false}, {"error", {{"code", code}, {"message", message}}}}));
    EXPECT_EQ(Snapshot(), before);
  }
};

TEST_F(UpdateVerificationTest, OnlyWhileVerifying) {
  json m = rec::Milestone("IMPLEMENTING");
  // With the test sub-phase already sent, the milestone state is the only thing left to refuse.
  m["sessions"] = {rec::Session("verify-test")};
  Write(Mission(), m);
  const StateSnapshot before = Snapshot();
  const std::string message = "cannot update verification while milestone is in IMPLEMENTING state";
  ExpectCommandError(Run(Update({"--type", "test", "--result", "passed"})), message);
  // No code for this one: an ordinary error in JSON mode too.
  ExpectCommandError(Run(Update({"--type", "test", "--result", "passed", "--json"})), message);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(UpdateVerificationTest, UnsupportedType) {
  // No verify-regression session exists either, yet the type error is expected, so the type is
  // checked before the sub-phase.
  ExpectRefusal({"--type", "regression", "--result", "passed"}, "INVALID_VERIFY_TYPE",
                "invalid --type \"regression\": the regression verification was removed and "
                "merged into \"test\" (use --type test instead)");
  // Types are matched case-sensitively, unlike verdicts.
  ExpectRefusal({"--type", "Test", "--result", "passed"}, "INVALID_VERIFY_TYPE",
                "invalid verification type \"Test\" (supported: test, review, visual)");
  // Type and verdict are both bad here and the type error wins. An empty type is reported as
  // invalid, not as missing.
  ExpectRefusal({"--type", "", "--result", "bogus"}, "INVALID_VERIFY_TYPE",
                "invalid verification type \"\" (supported: test, review, visual)");
}

TEST_F(UpdateVerificationTest, SubPhaseMustHaveBeenSent) {
  const std::string message =
      "cannot update \"review\" verification: no verify-review phase has been executed (run "
      "`milestone transition --to VERIFYING --phase review` first)";
  ExpectRefusal({"--type", "review", "--result", "passed"}, "VERIFY_PHASE_NOT_EXECUTED", message);
  // Checked before the verdict.
  ExpectRefusal({"--type", "review", "--result", "ok"}, "VERIFY_PHASE_NOT_EXECUTED", message);
}

TEST_F(UpdateVerificationTest, VerdictSpellings) {
  struct Case {
    std::vector<std::string> flags;
    bool verdict;
  };
  // Verdicts are trimmed and matched without regard to case, so " PASSED " stores true and
  // "\tFailed\n" stores false.
  const std::vector<Case> accepted = {
      {{"--result", " PASSED "}, true},
      {{"--result", "failed"}, false},
      {{"--result", "\tFailed\n"}, false},
      {{"--passed"}, true},
      {{"--passed", "--json"}, true},  // bare, followed by another flag
      {{"--passed=no"}, false},
      {{"--passed= YES"}, true},
      {{"--passed=0"}, false},
      {{"--passed=TRUE"}, true},
      {{"--passed=false"}, false},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.flags[0]);
    std::vector<std::string> extra = {"--type", "test"};
    extra.insert(extra.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(Update(extra));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    // Read back from disk after each run; the cases share one milestone, so each verdict
    // overwrites the one before.
    EXPECT_EQ(StoredMilestone()["verification"]["results"]["test"]["passed"], c.verdict);
  }

  struct Refusal {
    std::vector<std::string> flags;
    std::string message;
  };
  // Messages quote the value as typed, spaces included. The two flags conflict even when they
  // agree, and an empty --result counts as not given.
  const std::vector<Refusal> refused = {
      {{"--result", "ok"}, "invalid --result \"ok\" (use passed or failed)"},
      {{"--result", " pass "}, "invalid --result \" pass \" (use passed or failed)"},
      {{"--result", "passed", "--passed"},
       "--result and --passed cannot be used together; use --result"},
      {{}, "--result is required (use --result passed or --result failed)"},
      {{"--result", ""}, "--result is required (use --result passed or --result failed)"},
      {{"--passed=maybe"}, "invalid --passed \"maybe\" (use --result passed/failed instead)"},
  };
  for (const Refusal& c : refused) {
    // Traced by message because one case has no flags at all, so flags[0] would be out of range.
    SCOPED_TRACE(c.message);
    std::vector<std::string> extra = {"--type", "test"};
    extra.insert(extra.end(), c.flags.begin(), c.flags.end());
    ExpectRefusal(extra, "INVALID_VERIFY_RESULT", c.message);
  }
}

TEST_F(UpdateVerificationTest, StoresRecordAndReplacesEarlierOne) {
  // A block without results and a null entry for another verifier.
  json m = StoredMilestone();
  // With verification null, the first update has to build the block and its results itself.
  m["verification"] = nullptr;
  m["sessions"].push_back(json(rec::Session("verify-visual")));
  Write(Mission(), m);

  RunResult r = Run(Update({"--type", "visual", "--result", "failed"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "Verification updated: visual = false\n");
  EXPECT_EQ(r.err, "");

  r = Run(Update({"--type", "test", "--result", "failed"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Kept as a copy, since the next update replaces this record in the file.
  json first = StoredMilestone()["verification"]["results"]["test"];
  EXPECT_EQ(first["passed"], false);

  r = Run(Update({"--type", "test", "--result", "passed", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "VERIFYING");
  EXPECT_NE(stored["updated_at"], "2025-01-01T10:00:00Z");
  const json results = stored["verification"]["results"];
  // Still two entries after three updates: the second test verdict replaced the first and left
  // visual alone.
  ASSERT_EQ(results.size(), 2u) << results;
  EXPECT_EQ(results["visual"]["passed"], false);
  EXPECT_EQ(results["test"]["passed"], true);
  EXPECT_TRUE(results["test"]["last_run"].is_string());
  // Not strictly greater, because both runs may get the same timestamp. Comparing as strings
  // relies on both stamps having the same format.
  EXPECT_GE(results["test"]["last_run"].get<std::string>(), first["last_run"].get<std::string>());
  // The reply carries the whole results map, including the visual verdict from the earlier run,
  // not just the entry updated now.
  EXPECT_EQ(
      ParseOut(r.out),
      json({{"success", true},
            {"data",
             {{"milestone_id", rec::kMilestoneID}, {"verification", {{"results", results}}}}}}));
  // The record keeps its field order: passed, then last_run.
  EXPECT_LT(r.out.find("\"passed\": true"), r.out.find("\"last_run\""));
  EXPECT_FALSE(TryReadTextFile(EventsPath()).has_value()) << "no event is written";
}

TEST_F(UpdateVerificationTest, RecordedVerdictsOpenTheGatesOutOfVerifying) {
  // Without a verify-review session the review verdict below would be refused.
  json m = StoredMilestone();
  m["sessions"].push_back(json(rec::Session("verify-review")));
  Write(Mission(), m);
  auto check = [&](const std::string& transition) {
    RunResult r = Run({"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition",
                       transition, "--json"});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return ParseOut(r.out)["data"]["result"];
  };
  ASSERT_EQ(Run(Update({"--type", "test", "--result", "failed"})).exit_code, 0);
  // One failed verdict is enough to open the way to FIXING, though review has none yet.
  EXPECT_EQ(check("VERIFYING -> FIXING"), "passed");
  ASSERT_EQ(Run(Update({"--type", "test", "--result", "passed"})).exit_code, 0);
  // The new test verdict replaced the failure, but review has no verdict, so the milestone cannot
  // leave for SUMMARIZING until both have passed.
  EXPECT_EQ(check("VERIFYING -> SUMMARIZING"), "blocked");
  ASSERT_EQ(Run(Update({"--type", "review", "--result", "passed"})).exit_code, 0);
  EXPECT_EQ(check("VERIFYING -> SUMMARIZING"), "passed");
}

}  // namespace
}  // namespace kestrom::testing
