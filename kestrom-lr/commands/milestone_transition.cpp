// milestone transition: moves one milestone through its life cycle behind the milestone gates,
// driving its child session, and re-sends verification sub-phases to a VERIFYING milestone.
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/gate_preview.h"
#include "kestrom-lr/commands/git_checkpoint.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/locate.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/session/creator.h"
#include "kestrom-lr/session/harvest.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::commands {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;

constexpr std::string_view kVerifyPhasePrefix = "verify-";

// The routing check: child callbacks reach the LR Agent only through this metadata.
bool hasLRAgentSessionID(const Mission& mission) {
  auto it = mission.Metadata.find("lr_agent_session_id");
  return it != mission.Metadata.end() && it->second.is_string() &&
         !it->second.get_ref<const std::string&>().empty();
}

Result<void> isValidVerifyPhase(const std::string& phase) {
  if (phase.empty())
    return Fail("--phase is required with --to VERIFYING (use test, review, or visual)");
  if (phase == "regression") {
    return Fail(
        "invalid --phase \"regression\": the regression sub-phase was removed and merged into "
        "\"test\" (run --phase test instead)");
  }
  if (!state::IsSupportedVerifier(phase)) {
    return Failf("invalid --phase {} (supported: {})", Quote(phase),
                 Join(state::SupportedVerifiers(), ", "));
  }
  return {};
}

// "test_session_<state>_<local YYYYMMDD_HHMMSS>", the identifier test mode records instead of a
// real child session.
std::string testSessionID(std::string_view target) {
  const time_t seconds = Clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(nowFunc()));
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  const size_t n = strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("test_session_{}_{}", target, std::string_view(stamp, n));
}

void appendSessionRecord(Milestone& milestone, std::string phase, std::string session_id) {
  if (!milestone.Sessions) milestone.Sessions.emplace();
  milestone.Sessions->push_back(
      state::SessionRecord{std::move(phase), std::move(session_id), NowRFC3339(), std::nullopt});
}

std::string firstSessionID(const Milestone& milestone) {
  if (!milestone.Sessions || milestone.Sessions->empty()) return "";
  return milestone.Sessions->front().SessionID;
}

// What another command's save changes in a milestone. The desktop app may take as long as it
// likes to answer, so a transition talks to it without holding the mission's lock, and saves
// afterwards only when the milestone is still the version it started from.
struct MilestoneVersion {
  std::string state;
  std::string updated_at;
  std::size_t sessions = 0;

  static MilestoneVersion Of(const Milestone& m) {
    return {m.State, m.UpdatedAt, m.Sessions ? m.Sessions->size() : 0};
  }
  bool operator==(const MilestoneVersion&) const = default;
};

// Takes the mission's lock again after the exchange with the desktop app (into held) and
// reloads the milestone. Fails, with nothing saved, when another command has changed it since
// it was loaded as `before`; session_id (when known) names the child session the exchange
// started or messaged, which now runs without a record of this step. Returns the mission as it
// is now, for the change to be applied to.
Result<Mission> relockUnchanged(const StorageManager& store, LockedMilestone& held,
                                const Milestone& milestone, const MilestoneVersion& before,
                                std::string_view session_id) {
  if (auto relocked = held.Relock(store); !relocked) return std::unexpected(relocked.error());
  auto current = store.LoadMilestone(milestone.MissionID, milestone.MilestoneID);
  if (!current || !(MilestoneVersion::Of(*current) == before)) {
    std::string message =
        fmt::format("milestone {} changed while the desktop app was answering; nothing saved",
                    milestone.MilestoneID);
    if (!session_id.empty()) message += fmt::format(" (child session {})", session_id);
    return Fail(std::move(message));
  }
  auto mission = store.LoadMission(milestone.MissionID);
  if (!mission) return Wrap(mission.error(), "load mission");
  return mission;
}

// What the exchange changed in the mission (the model it settled on), applied to the mission as
// it is now.
void carryMissionChanges(const Mission& loaded, const Mission& changed, Mission& current) {
  const auto before = loaded.Metadata.find("model");
  const auto after = changed.Metadata.find("model");
  if (after == changed.Metadata.end()) return;
  if (before != loaded.Metadata.end() && before->second == after->second) return;
  current.Metadata["model"] = after->second;
}

// Step 4: another verification sub-phase for a milestone that stays VERIFYING. No gate, no event.
// Called with held unlocked; loaded is the mission as first loaded.
Result<void> resendVerifyPhase(const StorageManager& store, LockedMilestone& held,
                               const Mission& loaded, Mission& mission, Milestone& milestone,
                               const Flags& flags) {
  const MilestoneVersion before = MilestoneVersion::Of(milestone);
  const std::string& phase = flags.String("phase");
  if (IsTestMode()) {
    // Recorded as a real send would be, so update-verification accepts this sub-phase.
    appendSessionRecord(milestone, std::string(kVerifyPhasePrefix) + phase,
                        testSessionID(state::kMilestoneVerifying));
  } else {
    auto creator = session::NewSessionCreator(mission, milestone, flags.String("model"));
    if (auto sent = creator.SendVerifyPhaseMessage(phase, flags.String("custom-message")); !sent) {
      return Wrap(sent.error(), "send verify phase message");
    }
  }
  auto current = relockUnchanged(store, held, milestone, before, firstSessionID(milestone));
  if (!current) return std::unexpected(current.error());
  carryMissionChanges(loaded, mission, *current);
  milestone.UpdatedAt = NowRFC3339();
  state::MissionChange change(current->MissionID, current->Workspace);
  change.SaveMilestone(milestone);
  change.SaveMission(*current);
  if (auto saved = state::CommitMissionChange(store, change); !saved) {
    return std::unexpected(saved.error());
  }

  if (flags.Bool("json")) {
    return PrintSuccess(SortedObject(
        Members{{"state", std::string(state::kMilestoneVerifying)}, {"phase", phase}}));
  }
  Out(fmt::format("Verify phase sent: {}\n", phase));
  return {};
}

// Step 10: starts or messages the child session for the new state. Returns the identifier to
// report (empty when the operation reports none).
Result<std::string> driveChildSession(Mission& mission, Milestone& milestone, const Flags& flags) {
  const std::string& to = flags.String("to");
  const std::string& custom_message = flags.String("custom-message");
  if (IsTestMode()) {
    std::string id = testSessionID(to);
    // A verification sub-phase is recorded under its "verify-" name, as a real send records it.
    std::string phase = to == state::kMilestoneVerifying
                            ? std::string(kVerifyPhasePrefix) + flags.String("phase")
                            : to;
    appendSessionRecord(milestone, std::move(phase), id);
    return id;
  }
  // Made for every target, COMPLETED and FAILED included, though those two send nothing: making
  // it picks the model (asking the LR Agent's session when neither --model nor the mission
  // names one), and a failed pick warns here as it does on every other transition.
  auto creator = session::NewSessionCreator(mission, milestone, flags.String("model"));
  if (to == state::kMilestoneCompleted || to == state::kMilestoneFailed) return std::string();
  if (to == state::kMilestonePlanning) {
    auto id = creator.CreateSession(custom_message);
    if (!id) return Wrap(id.error(), "create session");
    return std::move(*id);
  }
  if (to == state::kMilestoneVerifying) {
    if (auto sent = creator.SendVerifyPhaseMessage(flags.String("phase"), custom_message); !sent) {
      return Wrap(sent.error(), "send verify phase message");
    }
    return std::string();
  }
  if (auto sent = creator.SendPhaseMessage(to, custom_message); !sent) {
    return Wrap(sent.error(), "send phase message");
  }
  return std::string();
}

}  // namespace

Result<void> runMilestoneTransition(const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& milestone_id = flags.String("milestone-id");
  const std::string& to = flags.String("to");
  const bool json = flags.Bool("json");
  const bool test_mode = IsTestMode();

  // Locked for the first load and again for the save: see relockUnchanged.
  auto located = OpenMilestoneForUpdate(store, milestone_id);
  if (!located) return std::unexpected(located.error());
  Milestone* milestone = &located->milestone;
  auto mission = store.LoadMission(located->mission_id);
  if (!mission) return Wrap(mission.error(), "load mission");

  if (!hasLRAgentSessionID(*mission)) {
    const std::string message = fmt::format(
        "mission {} is missing lr_agent_session_id metadata; recreate the mission with `mission "
        "create --lr-agent-session-id <id>`",
        mission->MissionID);
    if (json) return PrintError("MISSING_MISSION_METADATA", message);
    return Fail(message);
  }

  const Mission loaded_mission = *mission;
  const MilestoneVersion loaded = MilestoneVersion::Of(*milestone);
  located->Unlock();

  if (to == state::kMilestoneVerifying) {
    if (auto valid = isValidVerifyPhase(flags.String("phase")); !valid) return valid;
    if (milestone->State == state::kMilestoneVerifying) {
      return resendVerifyPhase(store, *located, loaded_mission, *mission, *milestone, flags);
    }
  }

  const std::string from = milestone->State;
  const std::string transition = fmt::format("{} -> {}", from, to);
  // Only for the two transitions whose gate needs it, before the table is consulted. What the
  // harvest found goes into the workspace with the record.
  state::MissionChange harvested(mission->MissionID, mission->Workspace);
  GatherGateInputs(GateInputMode::kHarvest, *mission, *milestone, transition, flags.String("model"),
                   &harvested);

  auto gate = state::EvaluateMilestoneGate(transition, *milestone, *mission);
  if (!gate) return Failf("invalid transition: {}", transition);
  if (gate->IsBlocked()) {
    // No record is saved, but the harvested documents are the child session's work.
    if (!harvested.Empty()) {
      auto written = state::CommitMissionChange(store, harvested);
      if (written) session::WarnUnsavedDocuments(*written);
    }
    return ReportGateBlocked(json, transition, *gate);
  }

  milestone->State = to;
  milestone->UpdatedAt = NowRFC3339();
  if (from == state::kMilestoneFixing && to == state::kMilestoneVerifying) {
    ++milestone->VerifyRound;
  }
  if (from == state::kMilestoneVerifying && to == state::kMilestoneFixing) {
    ++milestone->FixAttempts;
  }

  auto reported = driveChildSession(*mission, *milestone, flags);
  if (!reported) return std::unexpected(reported.error());
  std::string session_id = std::move(*reported);

  if (session_id.empty()) session_id = firstSessionID(*milestone);

  auto current = relockUnchanged(store, *located, *milestone, loaded, session_id);
  if (!current) return std::unexpected(current.error());
  // Only a model given with --model is kept; a detected one is asked for again next time.
  bool save_mission = !flags.String("model").empty();
  if (save_mission) carryMissionChanges(loaded_mission, *mission, *current);
  mission = std::move(*current);
  if (to == state::kMilestoneCompleted) {
    // A milestone completed out of turn does not move the mission on.
    if (mission->CurrentMilestoneIndex == milestone->Index &&
        mission->CurrentMilestoneIndex < std::numeric_limits<long long>::max()) {
      ++mission->CurrentMilestoneIndex;
      mission->UpdatedAt = NowRFC3339();
      save_mission = true;
    }
    // The commit is owed from the moment the milestone is COMPLETED, in the same change, and
    // made just after it (below), so that it holds the summary.md written with it.
    if (!test_mode) {
      mission->PendingCheckpoints.push_back(
          {milestone->MilestoneID, milestoneCommitTitle(*milestone), std::nullopt});
      save_mission = true;
    }
  }

  state::Metadata data;
  data["from"] = from;
  data["to"] = to;
  data["reason"] = flags.String("reason");
  data["session_id"] = session_id;
  state::Event event{state::GenerateEventID(),  NowRFC3339(),
                     mission->MissionID,        milestone->MilestoneID,
                     "milestone.state_changed", std::move(data)};
  // The milestone, the mission moved on to its next milestone, the harvested documents and the
  // event are one change.
  state::MissionChange change = std::move(harvested);
  change.SaveMilestone(*milestone);
  if (save_mission) change.SaveMission(*mission);
  change.AppendEvent(event);
  auto saved = state::CommitMissionChange(store, change);
  if (!saved) return std::unexpected(saved.error());
  session::WarnUnsavedDocuments(*saved);
  // A failed commit stays owed, recorded and shown; it does not fail the transition.
  if (to == state::kMilestoneCompleted && !test_mode) {
    (void)settleCheckpoints(store, *mission, milestone->MilestoneID);
  }

  if (json) {
    Members members{{"from", from}, {"to", to}, {"timestamp", milestone->UpdatedAt}};
    if (!session_id.empty()) members.emplace_back("session_id", session_id);
    return PrintSuccess(SortedObject(std::move(members)));
  }
  Out(fmt::format("Milestone transitioned: {}\n", transition));
  if (!session_id.empty()) Out(fmt::format("Session created: {}\n", session_id));
  return {};
}

}  // namespace kestrom::lr::commands
