// mission next: the one command the LR Agent should run now.
#include <chrono>

#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/next_step.h"
#include "kestrom-lr/ipc/transport/client.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::commands {

Result<void> runMissionNext(const RunContext& run, const Flags& flags) {
  const auto store = state::StorageManager::NewStorageManager();
  std::string mission_id = flags.String("mission-id");
  const std::string& session_id = flags.String("lr-agent-session-id");
  if (mission_id.empty() == session_id.empty()) {
    return Fail("give exactly one of --mission-id and --lr-agent-session-id");
  }
  if (mission_id.empty()) {
    KESTROM_TRY_ASSIGN(auto found, store.MissionForSession(session_id));
    mission_id = std::move(found);
  }
  // An answer in bounded time, whatever the desktop app does: a lost app is "unavailable".
  ipc::transport::SetExchangeDeadline(std::chrono::steady_clock::now() +
                                      std::chrono::seconds(guide::kNextExchangeSeconds));
  // A completed milestone's commit still owed is made first; one that fails is the next step.
  (void)workspace::settleCheckpointsOf(run, store, mission_id);
  auto mission = store.LoadMission(mission_id);
  Result<guide::NextStep> step;
  if (!mission) {
    // A mission that does not exist is an error; one whose record is unreadable is a stop
    // with its cure.
    if (mission.error().IsNotFound()) return Wrap(mission.error(), "load mission");
    step = guide::BlockedByMissionRecord(store, mission_id, mission.error());
  } else {
    step = guide::DecideNextStep(run, store, *mission);
  }
  if (!step) return std::unexpected(step.error());
  if (flags.Bool("json")) {
    return flags.Bool("brief") ? PrintSuccessCompact(guide::BriefJson(*step))
                               : PrintSuccess(ToJson(*step));
  }
  Out(flags.Bool("brief") ? guide::NextStepBrief(*step) : guide::NextStepText(*step));
  return {};
}

}  // namespace kestrom::lr::commands
