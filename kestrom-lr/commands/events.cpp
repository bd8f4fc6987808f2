// mission events: the mission's event log, filtered, oldest first.
#include "kestrom-lr/commands/events.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/events.h"

namespace kestrom::lr::commands {

using state::LoggedEvent;

namespace {

// A missing key and a value that is not a string both give an empty text, which lets EventDetail
// and EventLine drop the part instead of failing on an odd event.
std::string DataText(const state::Event& event, const std::string& key) {
  auto it = event.Data.find(key);
  if (it == event.Data.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Gives "?" for a missing or non-numeric value, so the detail line still reads as a sentence, such
// as "? milestone(s)".
std::string DataNumber(const state::Event& event, const std::string& key) {
  auto it = event.Data.find(key);
  if (it == event.Data.end() || !it->second.is_number()) return "?";
  return EncodeCompact(it->second);
}

// What happened, in a few words per event type; other types show their data.
std::string EventDetail(const state::Event& event) {
  const std::string& type = event.EventType;
  if (type == state::kMissionStateChanged || type == state::kMilestoneStateChanged) {
    std::string text = fmt::format("{} -> {}", DataText(event, "from"), DataText(event, "to"));
    if (const std::string reason = DataText(event, "reason"); !reason.empty()) {
      text += fmt::format(" ({})", reason);
    }
    return text;
  }
  if (type == state::kMissionCreated || type == state::kMilestoneCreated) {
    return DataText(event, "description");
  }
  if (type == state::kMilestoneCreatedFromPlan) return DataText(event, "name");
  if (type == state::kMissionPlanApproved) {
    return fmt::format("{} milestone(s)", DataNumber(event, "milestone_count"));
  }
  if (type == state::kMissionMilestonesReplaced) {
    return fmt::format("{} new milestone(s)", DataNumber(event, "new_count"));
  }
  return EncodeCompact(state::ToJson(event.Data));
}

}  // namespace

// Takes the log by value so that kept events can be moved out of it. Nothing is sorted: the result
// is oldest first because the log comes in that order, and the limit below depends on this too.
std::vector<LoggedEvent> SelectEvents(std::vector<LoggedEvent> log, const EventFilter& filter) {
  std::vector<LoggedEvent> kept;
  for (LoggedEvent& e : log) {
    if (!filter.milestone_id.empty() && e.event.MilestoneID != filter.milestone_id) continue;
    if (!filter.type.empty() && e.event.EventType != filter.type) continue;
    if (filter.since) {
      auto at = ParseRFC3339(e.event.Timestamp);
      // An event exactly at the since time is kept. Timestamps are parsed only when since is set,
      // so without it an unreadable one does no harm.
      if (!at || *at < *filter.since) continue;
    }
    kept.push_back(std::move(e));
  }
  // The limit is applied after the other filters, so it counts matching events only. With 10 kept
  // and a limit of 3, the first 7 are erased and the newest 3 remain. The size check keeps the
  // subtraction from going before the beginning.
  if (filter.limit > 0 && kept.size() > static_cast<std::size_t>(filter.limit)) {
    kept.erase(kept.begin(), kept.end() - filter.limit);
  }
  return kept;
}

std::map<std::string, std::string> MilestoneLabels(
    const std::vector<state::Milestone>& milestones) {
  std::map<std::string, std::string> labels;
  // Index 0 becomes M01 and index 11 becomes M12; from index 99 on the label simply grows to three
  // digits.
  for (const auto& m : milestones) labels[m.MilestoneID] = fmt::format("M{:02}", m.Index + 1);
  return labels;
}

std::string EventLine(const state::Event& event, const std::map<std::string, std::string>& labels) {
  std::string line = event.Timestamp + " " + event.EventType;
  if (!event.MilestoneID.empty()) {
    auto it = labels.find(event.MilestoneID);
    line += " " + (it == labels.end() ? event.MilestoneID : it->second);
  }
  if (std::string detail = EventDetail(event); !detail.empty()) line += " " + detail;
  // Applied to the finished line, so the timestamp, type, label and free text from the event data
  // all pass through it. The caller adds the line break afterwards, which keeps that one out of
  // the escaping.
  return EscapeControls(line);
}

Result<void> runMissionEvents(const RunContext& /*run*/, const Flags& flags) {
  const auto store = state::StorageManager::NewStorageManager();
  const std::string& mission_id = flags.String("mission-id");
  EventFilter filter{flags.String("milestone-id"), flags.String("type"), std::nullopt,
                     flags.Int("limit")};
  // SelectEvents reads zero as no limit and would treat a negative number the same way, so
  // negative values are refused here.
  if (filter.limit < 0) return Fail("--limit must be >= 0");
  if (const std::string& since = flags.String("since"); !since.empty()) {
    auto at = ParseRFC3339(since);
    if (!at) return Failf("invalid --since {}: want an RFC 3339 time", Quote(since));
    filter.since = *at;
  }
  // The mission itself is not used; loading it makes a bad identifier fail as "load mission"
  // before the event log is read.
  KESTROM_TRY_WRAP(store.LoadMission(mission_id), "load mission");
  KESTROM_TRY_ASSIGN_WRAP(auto log, store.LoadEvents(mission_id), "load events");
  auto events = SelectEvents(std::move(log), filter);

  if (flags.Bool("json")) {
    Json list = Json::array();
    // JSON output passes on the stored form of each event, not the parsed one, and skips the
    // labels and escaping of the text form.
    for (LoggedEvent& e : events) list.push_back(std::move(e.stored));
    // The size has to be taken before list is moved into the envelope on the next line.
    const auto count = static_cast<long long>(list.size());
    return PrintSuccess(SortedObject(Members{{"events", std::move(list)}, {"count", count}}));
  }
  auto milestones = store.LoadAllMilestones(mission_id);
  // Labels are a convenience: if the milestones cannot be loaded, the command goes on with an
  // empty map and EventLine shows the identifiers.
  const auto labels = milestones ? MilestoneLabels(*milestones) : MilestoneLabels({});
  std::string text;
  for (const LoggedEvent& e : events) text += EventLine(e.event, labels) + "\n";
  Out(text);
  return {};
}

}  // namespace kestrom::lr::commands
