// context inspect: a short summary of a milestone, its mission and its child sessions.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {

// The caller names only the milestone, so locating it comes first and supplies the mission
// identifier that LoadMission needs. Both loads finish before anything is printed, so a failure
// there leaves no partial summary on the output.
Result<void> runContextInspect(const RunContext& /*run*/, const Flags& flags) {
  const auto store = state::StorageManager::NewStorageManager();
  const std::string& milestone_id = flags.String("milestone-id");
  KESTROM_TRY_ASSIGN(auto located, workspace::LocateMilestone(store, milestone_id));
  // Points into located, which therefore has to stay alive and unmoved until the function returns.
  const state::Milestone* milestone = &located.milestone;
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(located.mission_id), "load mission");

  if (flags.Bool("json")) {
    // Stays null when the milestone has no session list, while a list without entries becomes an
    // empty array. The text form makes no such difference and leaves the Sessions block out in
    // both cases.
    Json sessions = nullptr;
    if (milestone->Sessions) {
      sessions = Json::array();
      for (const state::SessionRecord& s : *milestone->Sessions)
        sessions.push_back(state::ToJson(s));
    }
    return PrintSuccess(SortedObject(Members{{"mission_id", mission.MissionID},
                                             {"mission_description", mission.Description},
                                             {"milestone_id", milestone->MilestoneID},
                                             {"milestone_state", milestone->State},
                                             {"milestone_index", milestone->Index},
                                             {"sessions", std::move(sessions)}}));
  }

  std::string text = fmt::format("Mission: {}\n", mission.MissionID);
  text += fmt::format("  Description: {}\n", mission.Description);
  // The index is printed as stored, counting from zero where the labels of mission events count
  // from one: index 1 here is M02 there.
  text += fmt::format("\nMilestone: {} (index {})\n", milestone->MilestoneID, milestone->Index);
  text += fmt::format("  State: {}\n", milestone->State);
  text += fmt::format("  Description: {}\n", milestone->Description);
  if (milestone->Sessions && !milestone->Sessions->empty()) {
    text += "\nSessions:\n";
    for (const state::SessionRecord& s : *milestone->Sessions) {
      // A session without an end time is shown as still running, for example "(<start> - active)".
      text += fmt::format("  {}: {} ({} - {})\n", s.Phase, s.SessionID, s.StartedAt,
                          s.EndedAt ? *s.EndedAt : "active");
    }
  }
  Out(text);
  return {};
}

}  // namespace kestrom::lr::commands
