// Choosing the next step of a mission: the one command the LR Agent should run now, or why it
// must wait, as `mission next` reports it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/standing.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::commands {

// The decisions, as written in "decision".
inline constexpr std::string_view kDecisionWritePlan = "write-plan";
inline constexpr std::string_view kDecisionRun = "run";
inline constexpr std::string_view kDecisionRecord = "record";
inline constexpr std::string_view kDecisionWait = "wait";
inline constexpr std::string_view kDecisionBlocked = "blocked";
inline constexpr std::string_view kDecisionDone = "done";
inline constexpr std::string_view kDecisionFailed = "failed";

// The placeholder a "record" command carries for the verdict the agent reads in child_message.
inline constexpr std::string_view kVerdictPlaceholder = "<passed|failed>";

// Seconds a "wait" asks the agent to let pass before it asks again.
inline constexpr long long kWaitRetrySeconds = 30;

struct NextStep {
  std::string mission_id;
  std::string mission_state;
  std::string decision;
  std::string reason;  // one sentence
  // argv beginning with "kestrom-lr" and ending with "--json"; unset for wait/blocked/done/failed.
  std::optional<std::vector<std::string>> command;
  std::optional<std::string> when;  // what to confirm in child_message before running command
  // write-plan: the absolute paths of mission-plan.md and milestones.json.
  std::optional<std::string> mission_plan_file;
  std::optional<std::string> milestones_file;
  std::optional<long long> retry_after_seconds;  // wait only
  std::optional<state::Milestone> milestone;     // the current milestone
  std::optional<state::VerificationStanding> verification;
  std::optional<state::GateResult> gate;     // the gate that passes for command, or that blocks
  std::optional<std::string> child_message;  // the child's latest message, last 1,000 characters
  state::MissionProgress progress;
};

// Decides what to do next for mission. Reads the mission's records and workspace documents and,
// outside test mode and only where the decision depends on it, the current milestone's child
// session (message list exchanges with the desktop app). Changes nothing. Errors: "load
// milestones: %w".
Result<NextStep> DecideNextStep(const state::StorageManager& store, const state::Mission& mission);

// The "data" of `mission next --json`.
Json ToJson(const NextStep& step);

// At most six lines: the decision, the command as one shell-quoted line, the reason, the
// when-text (and the wait time).
std::string NextStepText(const NextStep& step);

// text quoted for a POSIX shell where it needs it (single quotes).
std::string ShellQuote(std::string_view text);

// The argv as one shell line: each word through ShellQuote, joined by spaces.
std::string CommandLine(const std::vector<std::string>& argv);

// The last 1,000 characters of text, with "…" in front when cut.
std::string ChildMessageTail(std::string_view text);

}  // namespace kestrom::lr::commands
