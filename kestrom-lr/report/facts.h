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

// A text of the report's own words with record texts set apart, so a renderer can isolate each
// record text (a name with an unclosed right-to-left override cannot reorder the words after it).
struct Phrase {
  std::string text;
  bool record = false;  // comes from a record or the event log
};
using Words = std::vector<Phrase>;

// The words as one plain string.
std::string PlainText(const Words& words);

struct MilestoneFacts {
  long long index = 0;
  std::string milestone_id;
  std::string label;  // "M3"
  std::string name;   // DisplayName
  std::string description;
  std::string state;
  bool current = false;
  // PENDING with every dependency COMPLETED while the mission runs: it could start next.
  bool ready = false;
  // Never started: PENDING with no phase in the log and no child session.
  bool untouched = false;
  std::vector<long long> depends_on;  // positions in Report::milestones of the milestones it needs
  long long fix_attempts = 0;
  long long max_fix_attempts = 0;
  long long verify_round = 0;
  long long retries = 0;       // "milestone.retried" events: sent back from FAILED to PENDING
  std::string session_id;      // current child session, "" when none
  std::string commit_subject;  // "" when the workspace history has none
  std::string summary;         // "" when none
  std::string failure_reason;  // reason of the last state change to FAILED, "" when none
  std::vector<PhaseSpan> phases;
  std::map<std::string, double> phase_seconds;  // total per phase
  double total_seconds = 0;                     // sum of phase_seconds
  std::optional<TimePoint> last_event;          // the milestone's newest event
  std::vector<VerifierFacts> verifiers;
  std::vector<std::string> fix_reasons;  // reason of each VERIFYING -> FIXING event, in order
};

// One entry of the "needs you" panel.
struct AttentionItem {
  // "failed", "mission-failed", "blocked", "last-fix", "quiet", "overdue", "timeout",
  // "orphaned", "checkpoint"
  std::string kind;
  Words words;
  std::optional<std::size_t> milestone;  // position of the milestone it is about, if one
};

// What `mission next` would do now; an error text instead when it could not be worked out.
struct NextStep {
  std::string decision;
  std::string command;  // one shell-quoted line, "" when the decision names none
  std::string reason;
  std::string when;               // what to confirm first, "" when nothing
  std::string error;              // set when no decision could be made
  std::vector<std::string> argv;  // the command as words, empty when none
};

struct StateCount {
  std::string state;
  long long count = 0;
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
  TimePoint now;
  bool running = false;  // the mission is not COMPLETED or FAILED: span_end is now
  // Milestones per state: FAILED first, then the active phases in life-cycle order, PENDING,
  // COMPLETED, then any other state; states with no milestone are left out.
  std::vector<StateCount> state_counts;
  long long retried = 0;  // milestones sent back from FAILED at least once
  // What needs a person, most pressing first. The next step is not one of them.
  std::vector<AttentionItem> attention;
  // The next step in plain words ("record the review verdict"), and what it rests on.
  Words next_step;
  std::string next_command;  // the shell line to run, "" when none
  Words next_detail;
  // The newest event of the log: when, and what it was.
  std::optional<TimePoint> last_event;
  Words last_event_what;
  // Time left: the mean duration of the completed milestones times the milestones still to
  // go, less what the current one has spent. Unset while nothing has completed.
  std::optional<double> estimate_seconds;
  long long estimate_basis = 0;  // completed milestones the mean is taken over
  long long estimate_left = 0;   // milestones still to go
};

struct ReportInput {
  state::Mission mission;
  std::vector<state::Milestone> milestones;
  std::vector<state::Event> events;  // the mission's log, oldest first
  // Completion commit subjects by milestone index, as found in the workspace history.
  std::map<long long, std::string> commit_subjects;
  std::optional<NextStep> next;
  // A milestone in a phase with no event for longer than this is flagged.
  double quiet_after_seconds = 3600;
};

// The clock is nowFunc, read once: "now" for a mission still running, the generation time and the
// limits of the "needs attention" list.
Report BuildReport(const ReportInput& input);

// The milestones a reduced graph draws, at most cap of them, in index order: the current, the
// FAILED and the ready milestones (in that order of priority), then their direct dependencies
// and dependents. *left_out (when given) is how many of those did not fit.
std::vector<std::size_t> FocusMilestones(const Report& report, std::size_t cap,
                                         std::size_t* left_out = nullptr);

// "45s", "3m 05s", "2h 07m", "3d 04h".
std::string FormatDuration(double seconds);

}  // namespace kestrom::lr::report
