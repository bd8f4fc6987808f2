// Gate results: every rule a gate evaluated, and one verdict.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace kestrom::lr::state {

struct GateRule {
  std::string Name;
  bool Passed = false;
  std::string Reason;  // omitted from JSON when empty
};

struct GateResult {
  std::string Transition;
  std::string Result;  // "passed" or "blocked"
  std::vector<GateRule> Rules;

  bool IsBlocked() const { return Result == "blocked"; }
  std::vector<GateRule> FailedRules() const;
};

Json ToJson(const GateRule& rule);
Json ToJson(const GateResult& result);
Json ToJson(const std::vector<GateRule>& rules);

// All rules must pass.
GateResult buildGateResult(std::string transition, std::vector<GateRule> rules);
// Any passing rule suffices (gates into FAILED).
GateResult buildTriggerGateResult(std::string transition, std::vector<GateRule> rules);

}  // namespace kestrom::lr::state
