// milestone retry: a way forward from a failed or lost milestone. Sends the mission's current
// milestone back to PENDING with a fresh fix budget, so that the next PENDING -> PLANNING starts
// it over in a new child session.
#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/gate_preview.h"
#include "kestrom-lr/session/pending_exchange.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/workspace/git_checkpoint.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {
namespace {

long long saturatingAdd(long long a, long long b) {
  if (b > 0 && a > std::numeric_limits<long long>::max() - b) {
    return std::numeric_limits<long long>::max();
  }
  return a + b;
}

}  // namespace

Result<void> runMilestoneRetry(const RunContext& run, const Flags& flags) {
  const auto store = state::StorageManager::NewStorageManager();
  const std::string& milestone_id = flags.String("milestone-id");
  const std::string reason = TrimSpace(flags.String("reason"));
  const long long extra = flags.Int("extra-fix-attempts");
  const bool json = flags.Bool("json");
  if (reason.empty()) return Fail("--reason must not be empty");
  if (extra < 0) return Failf("invalid --extra-fix-attempts {} (want 0 or more)", extra);

  KESTROM_TRY_ASSIGN(auto located, workspace::OpenMilestoneForUpdate(run, store, milestone_id));
  auto mission = store.LoadMission(located.mission_id);
  if (!mission) return Wrap(mission.error(), "load mission");
  const auto inProgress = [&]() -> std::optional<std::string> {
    const auto& note = located.milestone.PendingExchange;
    if (!note || run.test_mode || !session::HolderAlive(*note)) return std::nullopt;
    return session::ExchangeInProgressText(milestone_id, *note);
  };
  if (auto busy = inProgress()) return Fail(*busy);

  // Whether a working milestone's session is gone is the desktop app's to say, asked without
  // the lock; the milestone and the mission must then still be as the gate saw them.
  state::Milestone& milestone = located.milestone;
  state::GateResult gate;
  if (state::IsWorkingMilestoneState(milestone.State) && !run.test_mode) {
    const state::Milestone seen = milestone;
    const state::Mission seen_mission = *mission;
    located.Unlock();
    gate = guide::EvaluateRetryGate(run, seen, seen_mission);
    if (auto relocked = located.Relock(store); !relocked) return relocked;
    KESTROM_TRY_ASSIGN_WRAP(auto current, store.LoadMilestone(located.mission_id, milestone_id),
                            "load milestone");
    mission = store.LoadMission(located.mission_id);
    if (!mission) return Wrap(mission.error(), "load mission");
    milestone = std::move(current);
    if (milestone.State != seen.State || milestone.UpdatedAt != seen.UpdatedAt ||
        state::CurrentSessionID(milestone) != state::CurrentSessionID(seen) ||
        mission->State != seen_mission.State ||
        mission->CurrentMilestoneIndex != seen_mission.CurrentMilestoneIndex) {
      return Failf("milestone {} changed while the desktop app was answering; nothing saved",
                   milestone_id);
    }
    if (auto busy = inProgress()) return Fail(*busy);
  } else {
    gate = guide::EvaluateRetryGate(run, milestone, *mission);
  }
  const std::string from = milestone.State;
  const std::string transition = state::RetryTransitionText(from);
  if (gate.IsBlocked()) return ReportGateBlocked(json, transition, gate);

  // A fresh budget: no fix attempt used, of the budget it had plus the extra ones. Verdicts
  // stay as history; the new round makes them stale, so they are never counted again.
  const long long budget = saturatingAdd(state::EffectiveMaxFixAttempts(&milestone), extra);
  if (extra > 0) milestone.MaxFixAttempts = budget;
  milestone.FixAttempts = 0;
  milestone.VerifyRound = saturatingAdd(milestone.VerifyRound, 1);
  milestone.Retries = saturatingAdd(milestone.Retries, 1);
  // The new child session plans and summarises afresh; the old plan and summary stay in the
  // workspace documents.
  milestone.Plan.reset();
  milestone.OutputSummary.reset();
  // An exchange noted by a dead command ends with the session it belonged to.
  milestone.PendingExchange.reset();
  milestone.State = state::kMilestonePending;
  milestone.UpdatedAt = NowRFC3339();

  state::Metadata data;
  data["from"] = from;
  data["to"] = std::string(state::kMilestonePending);
  data["reason"] = reason;
  data["retry"] = milestone.Retries;
  data["extra_fix_attempts"] = extra;
  data["max_fix_attempts"] = budget;
  data["session_id"] = state::CurrentSessionID(milestone);
  state::MissionChange change(mission->MissionID, mission->Workspace);
  change.SaveMilestone(milestone);
  change.AppendEvent(state::NewEvent(mission->MissionID, milestone.MilestoneID,
                                     state::kMilestoneRetried, std::move(data)));
  KESTROM_TRY(state::CommitMissionChange(store, change));

  if (json) {
    return PrintSuccess(SortedObject(Members{{"from", from},
                                             {"to", std::string(state::kMilestonePending)},
                                             {"retry", milestone.Retries},
                                             {"max_fix_attempts", budget},
                                             {"timestamp", milestone.UpdatedAt}}));
  }
  Out(fmt::format("Milestone retried: {} (retry {}, fix budget {})\n", transition,
                  milestone.Retries, budget));
  return {};
}

}  // namespace kestrom::lr::commands
