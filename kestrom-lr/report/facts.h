// What a mission report shows, worked out once from the records and the event log so that the
// HTML and Markdown renderers only lay the same facts out. Building the facts reads nothing from
// disk and never fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/timeutil.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::report {

// The phases the timeline draws, in life-cycle order.
const std::vector<std::string>& TimelinePhases();

// One stretch of time a milestone spent in a phase, from the state change into it to the next
// state change (or the end of the report's time span while it is still in it).
struct PhaseSpan {
  std::string phase;
  TimePoint start;
  TimePoint end;
  bool open = false;  // the milestone is still in this phase
};

// One cell of a verifier's row: what is known of it in one verification round.
struct RoundVerdict {
  // "passed" or "failed" (the verdict recorded in this round, as its "round" says), "sent" (the
  // phase was sent in this round but its verdict was later overwritten), "pending" (sent in the
  // current round, no verdict yet) or "" (not sent in this round).
  std::string verdict;
  bool fresh = false;  // a recorded verdict of the milestone's current round
};

struct VerifierFacts {
  std::string kind;
  std::vector<RoundVerdict> rounds;  // index 0 is round 1; one per round up to verify_round
  // Where the verifier stands now: "passed", "failed", "stale" (only a verdict from an earlier
  // round) or "pending" (no verdict).
  std::string standing;
};

struct MilestoneFacts {
  long long index = 0;
  std::string milestone_id;
  std::string label;  // "M3"
  std::string name;   // DisplayName
  std::string description;
  std::string state;
  bool current = false;
  std::vector<long long> depends_on;  // positions in Report::milestones of the milestones it needs
  long long fix_attempts = 0;
  long long max_fix_attempts = 0;
  long long verify_round = 0;
  std::string session_id;      // current child session, "" when none
  std::string commit_subject;  // "" when the workspace history has none
  std::string summary;         // "" when none
  std::vector<PhaseSpan> phases;
  std::map<std::string, double> phase_seconds;  // total per phase
  std::vector<VerifierFacts> verifiers;
  std::vector<std::string> fix_reasons;  // reason of each VERIFYING -> FIXING event, in order
};

// One line of the "needs attention" list.
struct AttentionItem {
  std::string kind;  // "failed", "budget", "overdue", "orphan", "timeout", "next"
  std::string text;
};

// What `mission next` would do now; an error text instead when it could not be worked out.
struct NextStep {
  std::string decision;
  std::string command;  // one shell-quoted line, "" when the decision names none
  std::string reason;
  std::string when;   // what to confirm first, "" when nothing
  std::string error;  // set when no decision could be made
};

struct Report {
  std::string mission_id;
  std::string description;
  std::string state;
  std::string workspace;
  std::string created_at;
  std::string generated_at;
  double elapsed_seconds = 0;
  long long completed = 0;  // as ProgressOf counts them: completed records of the plan's total
  long long total = 0;
  std::optional<std::size_t> current;      // position in milestones of the current milestone
  std::vector<MilestoneFacts> milestones;  // in index order
  TimePoint span_start;                    // the timeline's time axis
  TimePoint span_end;
  std::vector<AttentionItem> attention;
};

struct ReportInput {
  state::Mission mission;
  std::vector<state::Milestone> milestones;
  std::vector<state::Event> events;  // the mission's log, oldest first
  // Completion commit subjects by milestone index, as found in the workspace history.
  std::map<long long, std::string> commit_subjects;
  std::optional<NextStep> next;
};

// The clock is nowFunc, read once: "now" for a mission still running, the generation time and the
// limits of the "needs attention" list.
Report BuildReport(const ReportInput& input);

// "45s", "3m 05s", "2h 07m", "3d 04h".
std::string FormatDuration(double seconds);

}  // namespace kestrom::lr::report
