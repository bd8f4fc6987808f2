// Verification rounds through the real binary (test mode): a verdict recorded before a fix
// neither opens the gates out of VERIFYING nor can be recorded again without a new sub-phase in
// the round after the fix; records of a milestone that never went through FIXING have no "round".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

using ordered = nlohmann::ordered_json;

class VerificationRoundTest : public TransitionTest {
 protected:
  // A VERIFYING milestone (default verifiers test and review) whose child session was sent the
  // planning prompt and nothing else yet.
  void SetUp() override {
    json m = rec::Milestone("VERIFYING");
    m["sessions"] = {rec::Session("plan")};
    Write(Mission(), m);
  }

  RunResult Move(const std::string& to, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"milestone",       "transition", "--milestone-id",
                                     rec::kMilestoneID, "--to",       to};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTestMode(args);
  }
  void MoveOk(const std::string& to, std::vector<std::string> extra = {}) const {
    RunResult r = Move(to, std::move(extra));
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
  }
  RunResult Verdict(const std::string& type, const std::string& result,
                    bool as_json = false) const {
    std::vector<std::string> args = {"milestone",      "update-verification",
                                     "--milestone-id", rec::kMilestoneID,
                                     "--type",         type,
                                     "--result",       result};
    if (as_json) args.push_back("--json");
    return RunTestMode(args);
  }
  void VerdictOk(const std::string& type, const std::string& result) const {
    RunResult r = Verdict(type, result);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
  }
  json Gate(const std::string& transition) const {
    RunResult r = RunTestMode({"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition",
                               transition, "--json"});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    return ParseOut(r.out)["data"];
  }

  // The stored results with their field order kept.
  ordered StoredResults() const {
    return ordered::parse(ReadTextFile(rec::MilestonePath(*this)))["verification"]["results"];
  }
};

json Rule(const std::string& name, bool passed, const std::string& reason = "") {
  json rule = {{"name", name}, {"passed", passed}};
  if (!reason.empty()) rule["reason"] = reason;
  return rule;
}

TEST_F(VerificationRoundTest, WithoutAFixRecordsKeepTheirShape) {
  MoveOk("VERIFYING", {"--phase", "test"});
  MoveOk("VERIFYING", {"--phase", "review"});
  VerdictOk("test", "failed");
  VerdictOk("review", "passed");
  const ordered results = StoredResults();
  ASSERT_EQ(results.size(), 2u) << results.dump();
  for (const auto& [kind, passed] : {std::pair{"test", false}, std::pair{"review", true}}) {
    const ordered& record = results[kind];
    ASSERT_TRUE(record["last_run"].is_string()) << record.dump();
    EXPECT_EQ(record.dump(), ordered({{"passed", passed}, {"last_run", record["last_run"]}}).dump())
        << kind;
  }
  EXPECT_EQ(ReadTextFile(rec::MilestonePath(*this)).find("\"round\""), std::string::npos);
  EXPECT_EQ(Gate("VERIFYING -> FIXING")["result"], "passed");
}

TEST_F(VerificationRoundTest, AVerdictFromBeforeTheFixDoesNotCountAfterIt) {
  MoveOk("VERIFYING", {"--phase", "test"});
  MoveOk("VERIFYING", {"--phase", "review"});
  VerdictOk("test", "failed");
  VerdictOk("review", "passed");
  MoveOk("FIXING");
  MoveOk("VERIFYING", {"--phase", "test"});
  EXPECT_EQ(StoredMilestone()["verify_round"], 1);

  // The failure that led to the fix is stale too: no second fix on it.
  EXPECT_EQ(Gate("VERIFYING -> FIXING")["rules"],
            json::array({Rule("test_failed", false, "test passed or not executed"),
                         Rule("review_failed", false, "review passed or not executed"),
                         Rule("fix_budget_remaining", true, "Fix budget available: 1/3 used")}));

  VerdictOk("test", "passed");
  EXPECT_EQ(StoredResults()["test"]["round"], 1);
  const json blocked = Gate("VERIFYING -> SUMMARIZING");
  EXPECT_EQ(blocked["result"], "blocked");
  EXPECT_EQ(
      blocked["rules"],
      json::array({Rule("test.executed", true), Rule("test.passed", true),
                   Rule("review.executed", false, "review not executed in this verification round"),
                   Rule("review.passed", false, "review failed or not executed")}));
  RunResult r = Move("SUMMARIZING", {"--json"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(
      ParseOut(r.out)["error"]["details"]["failed_rules"],
      json::array({Rule("review.executed", false, "review not executed in this verification round"),
                   Rule("review.passed", false, "review failed or not executed")}));

  // The review sub-phase of the first round does not let a verdict be recorded now.
  const StateSnapshot before = Snapshot();
  r = Verdict("review", "passed", /*as_json=*/true);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(ParseOut(r.out),
            json({{"success", false},
                  {"error",
                   {{"code", "VERIFY_PHASE_NOT_EXECUTED"},
                    {"message",
                     "cannot update \"review\" verification: no verify-review phase has been "
                     "executed (run `milestone transition --to VERIFYING --phase review` "
                     "first)"}}}}));
  EXPECT_EQ(Snapshot(), before);
  // Outputs that show results still show what is stored.
  r = RunTestMode({"milestone", "status", "--milestone-id", rec::kMilestoneID, "--json"});
  EXPECT_EQ(ParseOut(r.out)["data"]["verification"]["results"]["review"]["passed"], true) << r.out;

  MoveOk("VERIFYING", {"--phase", "review"});
  VerdictOk("review", "passed");
  EXPECT_EQ(StoredResults()["review"]["round"], 1);
  EXPECT_EQ(Gate("VERIFYING -> SUMMARIZING")["result"], "passed");
  MoveOk("SUMMARIZING");
}

}  // namespace
}  // namespace kestrom::testing
