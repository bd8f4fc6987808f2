/*
 * Turns a failed gate into what the user sees, always from the list that the gate's FailedRules()
 * gives: indented lines in text mode, an error envelope with the rules as its details in JSON
 * mode. The two reporters differ in what they return once the envelope is printed, and that
 * decides how the calling command ends.
 */
#include "kestrom-lr/commands/gate_output.h"

#include <fmt/format.h>

#include "kestrom-lr/commands/output.h"

namespace kestrom::lr::commands {

void PrintFailedRuleLines(const state::GateResult& gate) {
  for (const auto& rule : gate.FailedRules()) {
    Out(fmt::format("  ✗ {}: {}\n", rule.Name, rule.Reason));
  }
}

Json FailedRulesDetails(const state::GateResult& gate) {
  return SortedObject(Members{{"failed_rules", state::ToJson(gate.FailedRules())}});
}

Result<void> ReportGateBlocked(bool json, std::string_view label, const state::GateResult& gate) {
  if (json) {
    return PrintError("GATE_BLOCKED", fmt::format("Cannot transition {}: gate check failed", label),
                      FailedRulesDetails(gate));
  }
  Out(fmt::format("Gate check BLOCKED: {}\n", label));
  PrintFailedRuleLines(gate);
  return Fail("gate check failed");
}

Result<void> ReportPlanNotReady(bool json, const state::GateResult& gate) {
  if (json) {
    // Printing the envelope does not end the function: unless the print itself failed, control
    // still reaches the Fail below, whereas ReportGateBlocked returns the print result as its own.
    if (auto printed = PrintError("PLAN_NOT_READY", "Plan is not ready for approval",
                                  FailedRulesDetails(gate));
        !printed) {
      return printed;
    }
  } else {
    Out("Plan is not ready for approval:\n");
    PrintFailedRuleLines(gate);
  }
  return Fail("plan not ready for approval");
}

}  // namespace kestrom::lr::commands
