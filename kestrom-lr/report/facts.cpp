#include "kestrom-lr/report/facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/standing.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::report {
namespace {

using state::Milestone;

constexpr std::string_view kVerifyPhasePrefix = "verify-";

// A final state stops the report's clock: the span ends at the last dated event, no milestone is
// marked current and the mission timeout is not checked.
bool IsFinalMission(std::string_view state) {
  return state == state::kMissionCompleted || state == state::kMissionFailed;
}

// An unreadable timestamp becomes an empty value, so one bad record loses its place in time
// without failing the report.
std::optional<TimePoint> ParseTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

double SecondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The pointer refers to the string inside the event, so it is valid only while the event lives
// unchanged. A missing key and a value that is no string both give null.
const std::string* DataString(const state::Event& event, const char* key) {
  auto it = event.Data.find(key);
  if (it == event.Data.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

std::vector<VerifierFacts> BuildVerifiers(const Milestone& m) {
  const long long rounds = std::max<long long>(0, m.VerifyRound) + 1;
  // The round each session record was sent in: a FIXING phase ends a round, and so does the
  // child session a retry leads to.
  std::vector<long long> session_rounds;
  if (m.Sessions) {
    long long round = 0;
    for (const state::SessionRecord& s : *m.Sessions) {
      if (s.Phase == state::kMilestoneFixing ||
          (state::StartsChildSession(s) && !session_rounds.empty())) {
        round = std::min(round + 1, rounds - 1);
      }
      session_rounds.push_back(round);
    }
  }
  std::vector<VerifierFacts> out;
  const state::VerificationStanding standing = state::StandingOf(m);
  for (const std::string& kind : standing.verifiers) {
    VerifierFacts v;
    v.kind = kind;
    std::vector<bool> sent(static_cast<std::size_t>(rounds), false);
    if (m.Sessions) {
      const std::string phase = std::string(kVerifyPhasePrefix) + kind;
      for (std::size_t i = 0; i < m.Sessions->size(); ++i) {
        if ((*m.Sessions)[i].Phase == phase)
          sent[static_cast<std::size_t>(session_rounds[i])] = true;
      }
    }
    const state::VerifierRecord* result = state::StoredVerifierResult(m, kind);
    if (result && !result->LastRun) result = nullptr;  // recorded as never run
    const long long result_round = result ? std::clamp(result->Round, 0LL, rounds - 1) : -1;
    for (long long r = 0; r < rounds; ++r) {
      RoundVerdict cell;
      if (result && result_round == r) {
        cell.verdict = result->Passed ? "passed" : "failed";
        cell.fresh = state::IsCurrentRoundResult(m, *result);
      } else if (sent[static_cast<std::size_t>(r)]) {
        cell.verdict = r == rounds - 1 ? "pending" : "sent";
      }
      v.rounds.push_back(std::move(cell));
    }
    v.standing = standing.Of(kind);
    out.push_back(std::move(v));
  }
  return out;
}

// The milestone's depends_on indices without repeats; malformed metadata draws no arrow.
std::vector<long long> DependencyIndices(const Milestone& m) {
  std::vector<long long> deps;
  auto it = m.Metadata.find("depends_on");
  auto parsed = state::DependsOnFromMetadata(it == m.Metadata.end() ? nullptr : &it->second);
  if (!parsed) return deps;
  for (long long d : parsed->indices) {
    if (std::find(deps.begin(), deps.end(), d) == deps.end()) deps.push_back(d);
  }
  return deps;
}

Phrase Own(std::string text) { return Phrase{std::move(text), false}; }
Phrase Rec(std::string text) { return Phrase{std::move(text), true}; }

// "M3 Storage layer": the label of the report's making, the name from the record.
void AddLabel(Words& words, const MilestoneFacts& m) {
  words.push_back(Own(m.label));
  if (!m.name.empty()) {
    words.push_back(Own(" "));
    words.push_back(Rec(m.name));
  }
}

bool IsActivePhase(std::string_view state) {
  const auto& phases = TimelinePhases();
  return std::find(phases.begin(), phases.end(), state) != phases.end();
}

// A list of milestone labels, the first few only: "M5, M6, M7 and 12 more".
std::string LabelList(const Report& report, const std::vector<std::size_t>& positions) {
  constexpr std::size_t kShown = 8;
  std::string out;
  for (std::size_t i = 0; i < positions.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : ", ") + report.milestones[positions[i]].label;
  }
  if (positions.size() > kShown) out += fmt::format(" and {} more", positions.size() - kShown);
  return out;
}

// The last failing verdict of a milestone: "test failed in round 3", "" when none failed.
std::string LastFailingVerdict(const MilestoneFacts& m) {
  std::string out;
  std::size_t best = 0;
  for (const VerifierFacts& v : m.verifiers) {
    for (std::size_t r = v.rounds.size(); r-- > 0;) {
      if (v.rounds[r].verdict != "failed") continue;
      if (out.empty() || r + 1 > best) {
        best = r + 1;
        out = fmt::format("{} failed in round {}", v.kind, r + 1);
      }
      break;
    }
  }
  return out;
}

// Milestones that wait, directly or through others, on a FAILED milestone, by failed milestone.
void AddBlocked(Report& report) {
  const std::size_t n = report.milestones.size();
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (long long d : report.milestones[i].depends_on) {
      dependents[static_cast<std::size_t>(d)].push_back(i);
    }
  }
  std::vector<char> seen(n, 0);
  for (std::size_t f = 0; f < n; ++f) {
    if (report.milestones[f].state != state::kMilestoneFailed) continue;
    std::vector<std::size_t> blocked;
    std::vector<std::size_t> stack = dependents[f];
    std::fill(seen.begin(), seen.end(), 0);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      if (seen[i]) continue;
      seen[i] = 1;
      const std::string& st = report.milestones[i].state;
      if (st == state::kMilestoneCompleted || st == state::kMilestoneFailed) continue;
      blocked.push_back(i);
      for (std::size_t d : dependents[i]) stack.push_back(d);
    }
    if (blocked.empty()) continue;
    std::sort(blocked.begin(), blocked.end());
    AttentionItem item{"blocked", {}, f};
    item.words.push_back(Own(fmt::format("{} milestone{} blocked by failed ", blocked.size(),
                                         blocked.size() == 1 ? "" : "s")));
    AddLabel(item.words, report.milestones[f]);
    item.words.push_back(Own(": " + LabelList(report, blocked)));
    report.attention.push_back(std::move(item));
  }
}

void AddAttention(Report& report, const ReportInput& input,
                  const std::vector<const Milestone*>& sorted) {
  const bool running = report.running;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Milestone& m = *sorted[i];
    const MilestoneFacts& f = report.milestones[i];
    if (m.State != state::kMilestoneFailed) continue;
    AttentionItem item{"failed", {}, i};
    AddLabel(item.words, f);
    item.words.push_back(Own(
        fmt::format(" failed after {} of {} fix attempts", f.fix_attempts, f.max_fix_attempts)));
    if (!f.failure_reason.empty()) {
      item.words.push_back(Own(": "));
      item.words.push_back(Rec(f.failure_reason));
    }
    if (const std::string verdict = LastFailingVerdict(f); !verdict.empty()) {
      item.words.push_back(Own(fmt::format(". Last failing verdict: {}", verdict)));
    }
    item.words.push_back(Own("."));
    report.attention.push_back(std::move(item));
  }
  if (input.mission.State == state::kMissionFailed) {
    std::string reason;
    for (const state::Event& e : input.events) {
      if (e.EventType != state::kMissionStateChanged) continue;
      const std::string* to = DataString(e, "to");
      const std::string* why = DataString(e, "reason");
      if (to && *to == state::kMissionFailed) reason = why ? *why : "";
    }
    AttentionItem item{"mission-failed", {Own("The mission failed")}, std::nullopt};
    if (!reason.empty()) {
      item.words.push_back(Own(": "));
      item.words.push_back(Rec(reason));
    }
    item.words.push_back(Own("."));
    report.attention.push_back(std::move(item));
  }
  AddBlocked(report);
  for (std::size_t i = 0; i < sorted.size() && running; ++i) {
    const Milestone& m = *sorted[i];
    const MilestoneFacts& f = report.milestones[i];
    // A milestone still running may fail on its next failing verdict.
    if (IsActivePhase(m.State) && f.fix_attempts > 0 && !state::HasFixBudgetRemaining(&m)) {
      AttentionItem item{"last-fix", {}, i};
      AddLabel(item.words, f);
      item.words.push_back(Own(
          fmt::format(" is on its last fix attempt ({} of {}): one more failing verdict fails it.",
                      f.fix_attempts, f.max_fix_attempts)));
      report.attention.push_back(std::move(item));
    }
    const bool past_limit = m.State == state::kMilestoneImplementing &&
                            !state::GateMilestoneImplementingToFailed(m).IsBlocked();
    // Past the implementation limit says more than a quiet spell; one item is enough.
    if (IsActivePhase(m.State) && !past_limit) {
      const TimePoint since = f.last_event
                                  ? *f.last_event
                                  : (f.phases.empty() ? report.span_start : f.phases.back().start);
      const double quiet = SecondsBetween(since, report.now);
      if (quiet > input.quiet_after_seconds) {
        AttentionItem item{"quiet", {}, i};
        AddLabel(item.words, f);
        item.words.push_back(Own(" has been in "));
        item.words.push_back(Rec(m.State));
        item.words.push_back(
            Own(fmt::format(" for {} with no event (flagged after {}).", FormatDuration(quiet),
                            FormatDuration(input.quiet_after_seconds))));
        report.attention.push_back(std::move(item));
      }
    }
    if (m.State == state::kMilestoneImplementing) {
      const state::GateResult overdue = state::GateMilestoneImplementingToFailed(m);
      if (!overdue.IsBlocked() && !overdue.Rules.empty()) {
        AttentionItem item{"overdue", {}, i};
        AddLabel(item.words, f);
        item.words.push_back(Own(" is implementing past its limit ("));
        item.words.push_back(Rec(overdue.Rules.front().Reason));
        item.words.push_back(Own(")."));
        report.attention.push_back(std::move(item));
      }
    }
  }
  if (running) {
    const state::GateResult failing =
        state::GateMissionExecutingToFailed(input.mission, input.milestones);
    for (const state::GateRule& rule : failing.Rules) {
      if (rule.Name == "mission_timeout" && rule.Passed) {
        report.attention.push_back(
            AttentionItem{"timeout",
                          {Own("The mission is past its timeout ("), Rec(rule.Reason), Own(").")},
                          std::nullopt});
      }
    }
  }
}

// Child sessions a crash may have left running, and completion commits that failed while the
// history holds none for the milestone, from the events their commands log.
void AddLoggedTrouble(Report& report, const ReportInput& input,
                      const std::unordered_map<std::string, std::size_t>& by_id) {
  for (const state::Event& e : input.events) {
    const bool orphaned = e.EventType == state::kMilestoneSessionOrphaned;
    const bool checkpoint = e.EventType == state::kMilestoneCheckpointFailed;
    if (!orphaned && !checkpoint) continue;
    std::optional<std::size_t> position;
    if (auto it = by_id.find(e.MilestoneID); it != by_id.end()) position = it->second;
    if (checkpoint && position && !report.milestones[*position].commit_subject.empty()) continue;
    AttentionItem item{orphaned ? "orphaned" : "checkpoint", {}, position};
    if (position) {
      AddLabel(item.words, report.milestones[*position]);
      item.words.push_back(Own(": "));
    }
    const std::string* a = DataString(e, orphaned ? "name" : "title");
    const std::string* b = DataString(e, orphaned ? "session_id" : "error");
    if (orphaned) {
      // The task the interrupted command may have created is known only by its name: the
      // session in the event is the one made in its place, which the records do name.
      item.words.push_back(Own("a child task "));
      item.words.push_back(Rec(a && !a->empty() ? *a : "(unnamed)"));
      item.words.push_back(Own(" may have been created at "));
      const std::string* started = DataString(e, "started_at");
      item.words.push_back(Rec(started && !started->empty() ? *started : "an unknown time"));
      item.words.push_back(Own(" by an interrupted command and is in no record"));
      if (b && !b->empty()) {
        item.words.push_back(Own("; session "));
        item.words.push_back(Rec(*b));
        item.words.push_back(Own(" was created in its place"));
      }
      item.words.push_back(Own(": close it in the desktop app if it exists."));
    } else {
      item.words.push_back(Own("the completion commit "));
      if (a && !a->empty()) item.words.push_back(Rec(*a));
      item.words.push_back(Own(" failed"));
      if (b && !b->empty()) {
        item.words.push_back(Own(": "));
        item.words.push_back(Rec(*b));
      }
      item.words.push_back(Own("."));
    }
    report.attention.push_back(std::move(item));
  }
}

// The value of "--flag" in argv, "" when absent.
std::string FlagValue(const std::vector<std::string>& argv, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "";
}

bool LooksUnreachable(std::string_view error) {
  for (std::string_view needle : {"dial unix", "connect", "socket", "task service"}) {
    if (error.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// What `mission next` answers, said for a person.
void AddNextStep(Report& report, const NextStep& next) {
  report.next_command = next.command;
  const std::string& d = next.decision;
  Words& w = report.next_step;
  if (!next.error.empty()) {
    w.push_back(Own(LooksUnreachable(next.error) ? "desktop app unreachable: start it"
                                                 : "the next step could not be worked out"));
    report.next_detail = {Rec(next.error)};
    return;
  }
  const std::string milestone = FlagValue(next.argv, "--milestone-id");
  std::string label;
  for (const MilestoneFacts& m : report.milestones) {
    if (!milestone.empty() && m.milestone_id == milestone) label = m.label;
  }
  if (d == "unavailable") {
    w.push_back(Own("desktop app unreachable: start it"));
  } else if (d == "record") {
    const std::string phase = FlagValue(next.argv, "--phase");
    w.push_back(Own("record the "));
    if (!phase.empty()) {
      w.push_back(Rec(phase));
      w.push_back(Own(" "));
    }
    w.push_back(Own("verdict" + (label.empty() ? "" : " of " + label)));
  } else if (d == "run") {
    const std::string to = FlagValue(next.argv, "--to");
    if (!to.empty()) {
      w.push_back(Own("move " + (label.empty() ? std::string("the mission") : label) + " to "));
      w.push_back(Rec(to));
    } else {
      w.push_back(Own("run the command below"));
    }
  } else if (d == "wait") {
    w.push_back(Own("wait: the child session is still working"));
  } else if (d == "write-plan") {
    w.push_back(Own("write the mission plan and milestones.json, then approve them"));
  } else if (d == "blocked") {
    w.push_back(Own("blocked: nothing can run until a person steps in"));
  } else if (d == "done") {
    w.push_back(Own("nothing: the mission is done"));
  } else if (d == "failed") {
    w.push_back(Own("the mission has failed: decide whether to retry"));
  } else {
    w.push_back(Rec(d));
  }
  if (!next.reason.empty()) report.next_detail.push_back(Rec(next.reason));
  if (!next.when.empty()) {
    report.next_detail.push_back(Own(report.next_detail.empty() ? "When: " : " When: "));
    report.next_detail.push_back(Rec(next.when));
  }
}

void AddCounts(Report& report) {
  std::vector<std::string> order = {std::string(state::kMilestoneFailed)};
  for (const std::string& p : TimelinePhases()) order.push_back(p);
  order.emplace_back(state::kMilestonePending);
  order.emplace_back(state::kMilestoneCompleted);
  std::map<std::string, long long> counts;
  for (const MilestoneFacts& m : report.milestones) ++counts[m.state];
  for (const std::string& s : order) {
    if (auto it = counts.find(s); it != counts.end()) {
      report.state_counts.push_back({s, it->second});
      counts.erase(it);
    }
  }
  for (const auto& [s, c] : counts) report.state_counts.push_back({s, c});
  for (const MilestoneFacts& m : report.milestones) report.retried += m.retries > 0 ? 1 : 0;
}

void AddEstimate(Report& report) {
  if (!report.running) return;
  double done = 0;
  long long basis = 0;
  long long left = 0;
  for (const MilestoneFacts& m : report.milestones) {
    if (m.state == state::kMilestoneCompleted) {
      done += m.total_seconds;
      ++basis;
    } else {
      ++left;
    }
  }
  if (basis == 0 || left == 0) return;
  const double mean = done / static_cast<double>(basis);
  double spent = 0;
  if (report.current) spent = std::min(mean, report.milestones[*report.current].total_seconds);
  report.estimate_seconds = std::max(0.0, mean * static_cast<double>(left) - spent);
  report.estimate_basis = basis;
  report.estimate_left = left;
}

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays valid
// between calls.
const std::vector<std::string>& TimelinePhases() {
  static const std::vector<std::string> phases = {
      std::string(state::kMilestonePlanning), std::string(state::kMilestoneImplementing),
      std::string(state::kMilestoneVerifying), std::string(state::kMilestoneFixing),
      std::string(state::kMilestoneSummarizing)};
  return phases;
}

Report BuildReport(const ReportInput& input) {
  const TimePoint now = nowFunc();
  const state::Mission& mission = input.mission;
  Report report;
  report.mission_id = mission.MissionID;
  report.description = mission.Description;
  report.state = mission.State;
  report.workspace = mission.Workspace;
  report.created_at = mission.CreatedAt;
  report.generated_at = FormatRFC3339(now);
  report.now = now;
  report.running = !IsFinalMission(mission.State);

  // The time span: creation to now, or to the last event once the mission is over.
  std::optional<TimePoint> created = ParseTime(mission.CreatedAt);
  std::optional<TimePoint> last_event;
  std::vector<std::optional<TimePoint>> event_times;
  event_times.reserve(input.events.size());
  for (const state::Event& e : input.events) {
    event_times.push_back(ParseTime(e.Timestamp));
    if (event_times.back() && (!last_event || *event_times.back() > *last_event)) {
      last_event = event_times.back();
    }
  }
  report.span_end = IsFinalMission(mission.State) && last_event ? *last_event : now;
  report.span_start = created.value_or(report.span_end);
  for (const auto& t : event_times) {
    if (t && *t < report.span_start) report.span_start = *t;
  }
  if (report.span_end < report.span_start) report.span_end = report.span_start;
  report.elapsed_seconds = created ? std::max(0.0, SecondsBetween(*created, report.span_end)) : 0;

  std::vector<const Milestone*> sorted;
  sorted.reserve(input.milestones.size());
  for (const Milestone& m : input.milestones) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Milestone* a, const Milestone* b) { return a->Index < b->Index; });

  std::unordered_map<std::string, std::size_t> by_id;
  // depends_on names milestones by index; arrows join positions in the sorted list.
  std::unordered_map<long long, std::size_t> by_index;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Milestone& m = *sorted[i];
    by_id.emplace(m.MilestoneID, i);
    by_index.emplace(m.Index, i);
    MilestoneFacts f;
    f.index = m.Index;
    f.milestone_id = m.MilestoneID;
    f.label = fmt::format("M{}", m.Index + 1);
    f.name = state::DisplayName(&m);
    f.description = m.Description;
    f.state = m.State;
    f.fix_attempts = m.FixAttempts;
    f.max_fix_attempts = state::EffectiveMaxFixAttempts(&m);
    f.verify_round = m.VerifyRound;
    f.session_id = state::CurrentSessionID(m);
    if (auto it = input.commit_subjects.find(m.Index); it != input.commit_subjects.end()) {
      f.commit_subject = it->second;
    }
    f.summary = m.OutputSummary.value_or("");
    f.verifiers = BuildVerifiers(m);
    if (!IsFinalMission(mission.State) && m.Index == mission.CurrentMilestoneIndex &&
        !report.current) {
      f.current = true;
      report.current = i;
    }
    report.milestones.push_back(std::move(f));
  }
  const state::MissionProgress progress = state::ProgressOf(mission, input.milestones);
  report.completed = progress.completed;
  report.total = progress.total;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (long long d : DependencyIndices(*sorted[i])) {
      auto it = by_index.find(d);
      if (it != by_index.end() && it->second != i) {
        report.milestones[i].depends_on.push_back(static_cast<long long>(it->second));
      }
    }
  }

  // Phases from the state changes, in log order.
  std::optional<std::size_t> newest;
  for (std::size_t e = 0; e < input.events.size(); ++e) {
    const state::Event& event = input.events[e];
    if (!event_times[e]) continue;
    if (!newest || *event_times[e] >= *event_times[*newest]) newest = e;
    auto it = by_id.find(event.MilestoneID);
    if (it == by_id.end()) continue;
    MilestoneFacts& f = report.milestones[it->second];
    if (!f.last_event || *event_times[e] > *f.last_event) f.last_event = *event_times[e];
    // A retry moves the milestone back to PENDING, which the timeline does not draw: it only
    // ends the phase it was in.
    const bool retried = event.EventType == state::kMilestoneRetried;
    if (retried) ++f.retries;
    if (event.EventType != state::kMilestoneStateChanged && !retried) continue;
    const TimePoint at = std::clamp(*event_times[e], report.span_start, report.span_end);
    if (!f.phases.empty() && f.phases.back().open) {
      f.phases.back().end = at;
      f.phases.back().open = false;
    }
    if (retried) continue;
    const std::string* from = DataString(event, "from");
    const std::string* to = DataString(event, "to");
    if (!to) continue;
    if (*to == state::kMilestoneFailed) {
      const std::string* reason = DataString(event, "reason");
      f.failure_reason = reason ? *reason : "";
    }
    if (from && *from == state::kMilestoneVerifying && *to == state::kMilestoneFixing) {
      const std::string* reason = DataString(event, "reason");
      f.fix_reasons.push_back(reason ? *reason : "");
    }
    const auto& phases = TimelinePhases();
    if (std::find(phases.begin(), phases.end(), *to) != phases.end()) {
      f.phases.push_back(PhaseSpan{*to, at, report.span_end, true});
    }
  }
  for (MilestoneFacts& f : report.milestones) {
    if (!f.phases.empty() && f.phases.back().open) {
      f.phases.back().end = report.span_end;
      f.phases.back().open = f.phases.back().phase == f.state;
    }
    for (const PhaseSpan& span : f.phases) {
      const double seconds = SecondsBetween(span.start, span.end);
      f.phase_seconds[span.phase] += seconds;
      f.total_seconds += seconds;
    }
    f.untouched = f.state == state::kMilestonePending && f.phases.empty() && f.session_id.empty();
  }
  for (MilestoneFacts& f : report.milestones) {
    if (!report.running || f.state != state::kMilestonePending) continue;
    f.ready = std::all_of(f.depends_on.begin(), f.depends_on.end(), [&](long long d) {
      return report.milestones[static_cast<std::size_t>(d)].state == state::kMilestoneCompleted;
    });
  }
  if (newest) {
    const state::Event& e = input.events[*newest];
    report.last_event = event_times[*newest];
    if (auto it = by_id.find(e.MilestoneID); it != by_id.end()) {
      AddLabel(report.last_event_what, report.milestones[it->second]);
      report.last_event_what.push_back(Own(": "));
    }
    report.last_event_what.push_back(Rec(e.EventType));
    const std::string* from = DataString(e, "from");
    const std::string* to = DataString(e, "to");
    if (from && to) {
      report.last_event_what.push_back(Own(" "));
      report.last_event_what.push_back(Rec(*from));
      report.last_event_what.push_back(Own(" → "));
      report.last_event_what.push_back(Rec(*to));
    }
  }

  AddCounts(report);
  AddAttention(report, input, sorted);
  AddLoggedTrouble(report, input, by_id);
  if (input.next) AddNextStep(report, *input.next);
  AddEstimate(report);
  return report;
}

std::vector<std::size_t> FocusMilestones(const Report& report, std::size_t cap,
                                         std::size_t* left_out) {
  const std::size_t n = report.milestones.size();
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (long long d : report.milestones[i].depends_on) {
      dependents[static_cast<std::size_t>(d)].push_back(i);
    }
  }
  std::vector<std::size_t> focus;
  if (report.current) focus.push_back(*report.current);
  for (std::size_t i = 0; i < n; ++i) {
    if (report.milestones[i].state == state::kMilestoneFailed) focus.push_back(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (report.milestones[i].ready) focus.push_back(i);
  }
  std::vector<std::size_t> wanted = focus;
  for (std::size_t i : focus) {
    for (long long d : report.milestones[i].depends_on)
      wanted.push_back(static_cast<std::size_t>(d));
    for (std::size_t d : dependents[i]) wanted.push_back(d);
  }
  std::vector<char> taken(n, 0);
  std::vector<std::size_t> out;
  std::size_t missed = 0;
  for (std::size_t i : wanted) {
    if (taken[i]) continue;
    taken[i] = 1;
    if (out.size() < cap) {
      out.push_back(i);
    } else {
      ++missed;
    }
  }
  std::sort(out.begin(), out.end());
  if (left_out) *left_out = missed;
  return out;
}

std::string PlainText(const Words& words) {
  std::string out;
  for (const Phrase& p : words) out += p.text;
  return out;
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long long total = std::llround(seconds);
  const long long days = total / 86400;
  const long long hours = total % 86400 / 3600;
  const long long minutes = total % 3600 / 60;
  const long long secs = total % 60;
  if (days > 0) return fmt::format("{}d {:02d}h", days, hours);
  if (hours > 0) return fmt::format("{}h {:02d}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m {:02d}s", minutes, secs);
  return fmt::format("{}s", secs);
}

}  // namespace kestrom::lr::report
