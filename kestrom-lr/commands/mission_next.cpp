// mission next: the one command the LR Agent should run now.
#include "kestrom-lr/commands/git_checkpoint.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/next_step.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/storage.h"

namespace kestrom::lr::commands {

Result<void> runMissionNext(const Flags& flags) {
  const auto store = state::StorageManager::NewStorageManager();
  std::string mission_id = flags.String("mission-id");
  const std::string& session_id = flags.String("lr-agent-session-id");
  if (mission_id.empty() == session_id.empty()) {
    return Fail("give exactly one of --mission-id and --lr-agent-session-id");
  }
  if (mission_id.empty()) {
    auto found = store.MissionForSession(session_id);
    if (!found) return std::unexpected(found.error());
    mission_id = std::move(*found);
  }
  // A completed milestone's commit still owed is made first; one that fails is the next step.
  (void)settleCheckpointsOf(store, mission_id);
  auto mission = store.LoadMission(mission_id);
  if (!mission) return Wrap(mission.error(), "load mission");
  auto step = DecideNextStep(store, *mission);
  if (!step) return std::unexpected(step.error());
  if (flags.Bool("json")) return PrintSuccess(ToJson(*step));
  Out(NextStepText(*step));
  return {};
}

}  // namespace kestrom::lr::commands
