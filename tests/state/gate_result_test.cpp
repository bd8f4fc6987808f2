// Gate verdicts and their JSON form.
#include <gtest/gtest.h>

#include "common/json.h"
#include "kestrom-lr/state/gate.h"

namespace kestrom::lr::state {
namespace {

// Builds gate results from lists of passed and failed rules, then checks the verdict, the failed
// rules and the compact JSON text. The helper below names rules by position from rule_0 and gives
// only failing ones a reason, so a test can tell from a name which input came back.
std::vector<GateRule> Rules(std::initializer_list<bool> passed) {
  std::vector<GateRule> rules;
  int i = 0;
  for (bool p : passed) rules.push_back({"rule_" + std::to_string(i++), p, p ? "" : "no"});
  return rules;
}

TEST(GateResult, AllMustPassVersusAnySuffices) {
  struct Case {
    std::initializer_list<bool> rules;
    const char* all;
    const char* any;
  };
  // The empty list separates the two builders: with no rule failed the first passes, but with no
  // rule passed the trigger one is blocked. The mixed list splits them too, the other way round.
  const Case cases[] = {
      {{}, "passed", "blocked"},
      {{true, true}, "passed", "passed"},
      {{true, false, true}, "blocked", "passed"},
      {{false, false}, "blocked", "blocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GateVerdictText(buildGateResult("A -> B", Rules(c.rules)).Result), c.all);
    EXPECT_EQ(GateVerdictText(buildTriggerGateResult("A -> B", Rules(c.rules)).Result), c.any);
  }
}

TEST(GateResult, BlockedAndFailedRules) {
  // Rules 1 and 2 fail, so they must come back in input order without the passing rule_0.
  const GateResult r = buildGateResult("PLANNING -> EXECUTING", Rules({true, false, false}));
  EXPECT_TRUE(r.IsBlocked());
  const auto failed = r.FailedRules();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Name, "rule_1");
  EXPECT_EQ(failed[1].Name, "rule_2");
  EXPECT_TRUE(buildGateResult("x", Rules({true})).FailedRules().empty());

  // Blocked is exactly the verdict written "blocked"; the other one is "passed".
  EXPECT_FALSE((GateResult{"x", GateVerdict::kPassed, {}}).IsBlocked());
  EXPECT_TRUE((GateResult{"x", GateVerdict::kBlocked, {}}).IsBlocked());
  EXPECT_EQ(GateVerdictText(GateVerdict::kBlocked), "blocked");
  EXPECT_EQ(GateVerdictText(GateVerdict::kPassed), "passed");
}

TEST(GateResult, JsonOmitsEmptyReasons) {
  GateResult r = buildGateResult(
      "PLANNING -> EXECUTING", {{"plan_exists", true, ""}, {"plan_approved", false, "not <yet>"}});
  EXPECT_EQ(EncodeCompact(ToJson(r)),
            R"({"transition":"PLANNING -\u003e EXECUTING","result":"blocked","rules":[)"
            R"({"name":"plan_exists","passed":true},)"
            R"({"name":"plan_approved","passed":false,"reason":"not \u003cyet\u003e"}]})");
  EXPECT_EQ(EncodeCompact(ToJson(std::vector<GateRule>{})), "[]");
}

}  // namespace
}  // namespace kestrom::lr::state
