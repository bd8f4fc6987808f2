// How commands report a blocked gate: the text lines of the failed rules, and the JSON envelope
// whose "details" hold {"failed_rules": [...]}.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/gate.h"

namespace kestrom::lr::commands {

// "  ✗ <name>: <reason>\n" for each failed rule, in rule order, on stdout.
void PrintFailedRuleLines(const state::GateResult& gate);

// {"failed_rules": [failed GateRule records in rule order]}.
Json FailedRulesDetails(const state::GateResult& gate);

// Reports a blocked transition gate. JSON mode: the GATE_BLOCKED envelope with message
// "Cannot transition <label>: gate check failed", then success (exit status 0), or the print
// error. Text mode: "Gate check BLOCKED: <label>\n" and the failed-rule lines on stdout, then the
// error "gate check failed". label is "<from> -> <to>".
Result<void> ReportGateBlocked(bool json, std::string_view label, const state::GateResult& gate);

// Reports a plan the readiness gate refuses to approve. JSON mode: the PLAN_NOT_READY envelope
// with message "Plan is not ready for approval"; text mode: "Plan is not ready for approval:\n"
// and the failed-rule lines on stdout. Then, in both modes, the error "plan not ready for
// approval" (or the print error).
Result<void> ReportPlanNotReady(bool json, const state::GateResult& gate);

}  // namespace kestrom::lr::commands
