// Choosing the next step of a mission: the one command the LR Agent should run now, or why it
// must wait, as `mission next` reports it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/run_context.h"
#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/standing.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::guide {

// The decisions, as written in "decision".
inline constexpr std::string_view kDecisionWritePlan = "write-plan";
inline constexpr std::string_view kDecisionRun = "run";
inline constexpr std::string_view kDecisionRecord = "record";
inline constexpr std::string_view kDecisionWait = "wait";
inline constexpr std::string_view kDecisionUnavailable = "unavailable";
inline constexpr std::string_view kDecisionBlocked = "blocked";
inline constexpr std::string_view kDecisionDone = "done";
inline constexpr std::string_view kDecisionFailed = "failed";

// The placeholder a "record" command carries for the verdict the agent reads in child_message.
inline constexpr std::string_view kVerdictPlaceholder = "<passed|failed>";

// Seconds a "wait" (or "unavailable") asks the agent to let pass before it asks again.
inline constexpr long long kWaitRetrySeconds = 30;

// The longest `mission next` waits for the desktop app, all its exchanges together: short
// enough that the whole command answers within 10 seconds.
inline constexpr long long kNextExchangeSeconds = 8;

// The remedy of "unavailable".
inline constexpr std::string_view kUnavailableRemedy =
    "start the Kestrom desktop app and ask again";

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
  // write-plan: the keys of milestones.json (state::MilestonesFileFormat).
  std::optional<Json> format;
  std::optional<long long> retry_after_seconds;  // wait and unavailable
  std::optional<state::Milestone> milestone;     // the current milestone
  std::optional<state::VerificationStanding> verification;
  std::optional<state::GateResult> gate;  // the gate that passes for command, or that blocks
  // What the agent must read: the child's answer (record: to the phase being recorded; run with
  // a when: its latest message), last 1,000 characters. Unset elsewhere.
  std::optional<std::string> child_message;
  // record: when the phase message went out and when the answer came ("createdAt" times).
  std::optional<std::string> sent_at;
  std::optional<std::string> answered_at;
  // wait: since when the child has had the last phase (the newest session record's start).
  std::optional<std::string> waiting_since;
  // wait and unavailable: the mission's timeout (created_at + timeout_seconds) and, for
  // unavailable, the seconds left until then.
  std::optional<std::string> deadline;
  std::optional<long long> seconds_left;
  // unavailable: "refused", "no socket", "no discovery file" or "no answer".
  std::optional<std::string> cause;
  // unavailable and blocked: what gets the mission going again.
  std::optional<std::string> remedy;
  // blocked by a record that cannot be loaded or holds what no record may: its file and why.
  std::optional<std::string> record_path;
  std::optional<std::string> record_error;
  state::MissionProgress progress;
};

// Decides what to do next for mission. Reads the mission's records and workspace documents and,
// outside test mode and only where the decision depends on it, the current milestone's child
// session (message list exchanges with the desktop app). Changes nothing. Errors: "load
// milestones: %w".
Result<NextStep> DecideNextStep(const RunContext& run, const state::StorageManager& store,
                                const state::Mission& mission);

// "blocked" for a mission whose record cannot be loaded: its path, the error and the doctor.
NextStep BlockedByMissionRecord(const state::StorageManager& store, const std::string& mission_id,
                                const Error& error);

// The "data" of `mission next --json`.
Json ToJson(const NextStep& step);

// At most six lines: the decision, the command as one shell-quoted line, the reason, the
// when-text (and the wait time).
std::string NextStepText(const NextStep& step);

// The "data" of `mission next --brief --json`: the decision, the reason and the command, and
// only where they are set the when-text, the plan files to write, the child message to read,
// the remedy and the retry time; one compact line.
Json BriefJson(const NextStep& step);

// The --brief form: "<decision>: <command as one shell line>" (the reason when there is no
// command), then "when: <when>" when there is one, then the child message the agent must read,
// each of its lines after "> ".
std::string NextStepBrief(const NextStep& step);

// text quoted for a POSIX shell where it needs it (single quotes).
std::string ShellQuote(std::string_view text);

// The argv as one shell line: each word through ShellQuote, joined by spaces.
std::string CommandLine(const std::vector<std::string>& argv);

// The last 1,000 characters of text, with "…" in front when cut.
std::string ChildMessageTail(std::string_view text);

}  // namespace kestrom::lr::guide
