// Gate results: every rule a gate evaluated, and one verdict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kestrom::lr::state {

struct GateRule {
  std::string Name;
  bool Passed = false;
  std::string Reason;  // omitted from JSON when empty
};

// A gate's one verdict.
enum class GateVerdict { kPassed, kBlocked };

// "passed" or "blocked", the verdict as JSON shows it.
std::string_view GateVerdictText(GateVerdict verdict);

// Passed when passed is true, else blocked.
constexpr GateVerdict VerdictOf(bool passed) {
  return passed ? GateVerdict::kPassed : GateVerdict::kBlocked;
}

struct GateResult {
  std::string Transition;
  GateVerdict Result = GateVerdict::kBlocked;
  std::vector<GateRule> Rules;

  bool IsBlocked() const { return Result == GateVerdict::kBlocked; }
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
