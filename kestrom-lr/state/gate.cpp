/*
 * Turns a list of evaluated rules into one verdict and renders the result as JSON. The two
 * builders differ only in how they combine the rules: one needs all of them to pass, the other a
 * single one. Both keep the full list, passed rules included, so that a reader can see why a gate
 * opened or stayed shut.
 */
#include "kestrom-lr/state/gate.h"

#include <utility>

namespace kestrom::lr::state {

std::string_view GateVerdictText(GateVerdict verdict) {
  return verdict == GateVerdict::kPassed ? "passed" : "blocked";
}

std::vector<GateRule> GateResult::FailedRules() const {
  std::vector<GateRule> failed;
  for (const auto& rule : Rules) {
    if (!rule.Passed) failed.push_back(rule);
  }
  return failed;
}

Json ToJson(const GateRule& rule) {
  Json j = Json::object();
  j["name"] = rule.Name;
  j["passed"] = rule.Passed;
  if (!rule.Reason.empty()) j["reason"] = rule.Reason;
  return j;
}

Json ToJson(const std::vector<GateRule>& rules) {
  Json array = Json::array();
  for (const auto& rule : rules) array.push_back(ToJson(rule));
  return array;
}

Json ToJson(const GateResult& result) {
  Json j = Json::object();
  j["transition"] = result.Transition;
  j["result"] = GateVerdictText(result.Result);
  j["rules"] = ToJson(result.Rules);
  return j;
}

// An empty rule list passes, since no rule speaks against it.
GateResult buildGateResult(std::string transition, std::vector<GateRule> rules) {
  bool all_passed = true;
  for (const auto& rule : rules) all_passed = all_passed && rule.Passed;
  return GateResult{std::move(transition), VerdictOf(all_passed), std::move(rules)};
}

// An empty rule list is blocked here, the opposite of buildGateResult, because nothing triggered
// the transition.
GateResult buildTriggerGateResult(std::string transition, std::vector<GateRule> rules) {
  bool any_passed = false;
  for (const auto& rule : rules) any_passed = any_passed || rule.Passed;
  return GateResult{std::move(transition), VerdictOf(any_passed), std::move(rules)};
}

}  // namespace kestrom::lr::state
