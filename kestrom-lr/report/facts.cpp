#include "kestrom-lr/report/facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/standing.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::report {
namespace {

using state::Milestone;

constexpr std::string_view kVerifyPhasePrefix = "verify-";

bool IsFinalMission(std::string_view state) {
  return state == state::kMissionCompleted || state == state::kMissionFailed;
}

std::optional<TimePoint> ParseTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

double SecondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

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

std::string Label(const MilestoneFacts& m) {
  return m.name.empty() ? m.label : fmt::format("{} {}", m.label, m.name);
}

void AddAttention(Report& report, const ReportInput& input,
                  const std::vector<const Milestone*>& sorted) {
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Milestone& m = *sorted[i];
    const MilestoneFacts& f = report.milestones[i];
    if (m.State == state::kMilestoneFailed) {
      report.attention.push_back(
          {"failed", fmt::format("{} failed after {} of {} fix attempts", Label(f), f.fix_attempts,
                                 f.max_fix_attempts)});
    }
    // A milestone that already failed says so above; one still running may fail on its next
    // verdict.
    if (m.State != state::kMilestoneCompleted && m.State != state::kMilestoneFailed &&
        !state::HasFixBudgetRemaining(&m)) {
      report.attention.push_back(
          {"budget", fmt::format("{} has spent its fix budget ({} of {})", Label(f), f.fix_attempts,
                                 f.max_fix_attempts)});
    }
    if (m.State == state::kMilestoneImplementing) {
      const state::GateResult overdue = state::GateMilestoneImplementingToFailed(m);
      if (!overdue.IsBlocked() && !overdue.Rules.empty()) {
        report.attention.push_back(
            {"overdue", fmt::format("{} is implementing past its limit ({})", Label(f),
                                    overdue.Rules.front().Reason)});
      }
    }
  }
  // A child task an interrupted command may have created and no record names: only a person can
  // tell whether it exists, and close it.
  for (const state::Event& event : input.events) {
    if (event.EventType != "milestone.session_orphaned") continue;
    const std::string* name = DataString(event, "name");
    const std::string* started = DataString(event, "started_at");
    const std::string* replaced = DataString(event, "session_id");
    std::string text = fmt::format(
        "A child task {} may have been created at {} by an interrupted command and is in no "
        "record",
        Quote(name ? *name : ""), started ? *started : "an unknown time");
    if (replaced != nullptr && !replaced->empty()) {
      text += fmt::format("; session {} was created in its place", *replaced);
    }
    report.attention.push_back({"orphan", std::move(text)});
  }
  if (!IsFinalMission(input.mission.State)) {
    const state::GateResult failing =
        state::GateMissionExecutingToFailed(input.mission, input.milestones);
    for (const state::GateRule& rule : failing.Rules) {
      if (rule.Name == "mission_timeout" && rule.Passed) {
        report.attention.push_back(
            {"timeout", fmt::format("The mission is past its timeout ({})", rule.Reason)});
      }
    }
  }
  if (input.next) {
    const NextStep& next = *input.next;
    std::string text;
    if (!next.error.empty()) {
      text = fmt::format("mission next could not decide: {}", next.error);
    } else {
      text = fmt::format("mission next: {}", next.decision);
      if (!next.command.empty()) text += fmt::format(": {}", next.command);
      if (!next.reason.empty()) text += fmt::format(". {}", next.reason);
      if (!next.when.empty()) text += fmt::format(" When: {}.", next.when);
    }
    report.attention.push_back({"next", std::move(text)});
  }
}

}  // namespace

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
  for (std::size_t e = 0; e < input.events.size(); ++e) {
    const state::Event& event = input.events[e];
    // A retry moves the milestone back to PENDING, which the timeline does not draw.
    const bool retried = event.EventType == "milestone.retried";
    if ((event.EventType != "milestone.state_changed" && !retried) || !event_times[e]) continue;
    auto it = by_id.find(event.MilestoneID);
    if (it == by_id.end()) continue;
    MilestoneFacts& f = report.milestones[it->second];
    const TimePoint at = std::clamp(*event_times[e], report.span_start, report.span_end);
    if (!f.phases.empty() && f.phases.back().open) {
      f.phases.back().end = at;
      f.phases.back().open = false;
    }
    const std::string* from = DataString(event, "from");
    const std::string* to = DataString(event, "to");
    if (!to) continue;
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
      f.phase_seconds[span.phase] += SecondsBetween(span.start, span.end);
    }
  }

  AddAttention(report, input, sorted);
  return report;
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<long long>(std::llround(seconds));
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
