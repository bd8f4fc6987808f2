// milestone transition: moves one milestone through its life cycle behind the milestone gates,
// driving its child session, and re-sends verification sub-phases to a VERIFYING milestone.
//
// Each child task created and each phase message sent is one exchange with the desktop app,
// made once: the command notes it in the milestone's record (under the mission's lock) before
// sending and clears the note with the save that ends it. A command that finds the note of a
// live holder sends nothing; one that finds the note of a killed holder settles it first.
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/gate_preview.h"
#include "kestrom-lr/session/creator.h"
#include "kestrom-lr/session/harvest.h"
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

using state::Milestone;
using state::Mission;
using state::PendingExchange;
using state::StorageManager;

constexpr std::string_view kVerifyPhasePrefix = "verify-";

// What one transition asks for: the command's flags, or what an interrupted command asked for.
struct Request {
  std::string to;
  std::string phase;  // the verification sub-phase, with --to VERIFYING
  std::string reason;
  std::string model;
  std::string custom_message;
  bool json = false;

  bool SameAs(const Request& other) const {
    return to == other.to && (to != state::kMilestoneVerifying || phase == other.phase);
  }
};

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
  struct tm local{};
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

bool sameNote(const PendingExchange& a, const PendingExchange& b) {
  return a.Pid == b.Pid && a.StartedAt == b.StartedAt && a.ProcessStart == b.ProcessStart &&
         a.Phase == b.Phase;
}

std::string changedText(const Milestone& milestone, std::string_view session_id) {
  std::string message =
      fmt::format("milestone {} changed while the desktop app was answering; nothing saved",
                  milestone.MilestoneID);
  if (!session_id.empty()) message += fmt::format(" (child session {})", session_id);
  return message;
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

// One transition (or verification re-send) of a milestone loaded under the mission's lock. The
// desktop app may take as long as it likes to answer, so the exchange runs without the lock:
// the note of it is saved under the lock first, and afterwards the change is applied to the
// milestone as it is then, which must still be in the state the transition started from.
class Transition {
 public:
  Transition(const RunContext& run, const StorageManager& store, workspace::LockedMilestone& held,
             Mission mission, Request request)
      : run_(run),
        store_(store),
        held_(held),
        loaded_mission_(mission),
        mission_(std::move(mission)),
        request_(std::move(request)),
        loaded_(held.milestone),
        milestone_(held.milestone) {}

  // A killed command's create whose task may exist without a record: reported with this
  // command's own save.
  void AdoptOrphan(PendingExchange note) { orphan_ = std::move(note); }
  // The exchange a killed command made, which reached the desktop app: recorded as sent
  // instead of sending it again.
  void AdoptDelivered(PendingExchange note) { delivered_ = std::move(note); }
  // Nothing printed: the transition completes another command's request.
  void Quiet() { quiet_ = true; }

  // Called with the lock held; returns with it held again when a save was made.
  Result<void> Run() {
    held_.Unlock();
    if (request_.to == state::kMilestoneVerifying) {
      KESTROM_TRY(isValidVerifyPhase(request_.phase));
      if (milestone_.State == state::kMilestoneVerifying) return Resend();
    }
    return Move();
  }

 private:
  // Another verification sub-phase for a milestone that stays VERIFYING. No gate, no event.
  Result<void> Resend() {
    const std::string& phase = request_.phase;
    if (delivered_) {
      appendSessionRecord(milestone_, delivered_->Phase, delivered_->SessionID);
    } else if (run_.test_mode) {
      // Recorded as a real send would be, so update-verification accepts this sub-phase.
      appendSessionRecord(milestone_, std::string(kVerifyPhasePrefix) + phase,
                          testSessionID(state::kMilestoneVerifying));
    } else {
      auto creator = Creator();
      if (auto sent = creator.SendVerifyPhaseMessage(phase, request_.custom_message); !sent) {
        return Failed(sent.error(), "send verify phase message");
      }
    }
    KESTROM_TRY_ASSIGN(auto current, Reload(state::CurrentSessionID(milestone_)));
    carryMissionChanges(loaded_mission_, mission_, current);
    milestone_.UpdatedAt = NowRFC3339();
    Milestone saved = Apply();
    state::MissionChange change(current.MissionID, current.Workspace);
    change.SaveMilestone(saved);
    change.SaveMission(current);
    AddOrphanEvent(change, "");
    if (auto committed = state::CommitMissionChange(store_, change); !committed) {
      return std::unexpected(committed.error());
    }
    if (quiet_) return {};
    if (request_.json) {
      return PrintSuccess(SortedObject(
          Members{{"state", std::string(state::kMilestoneVerifying)}, {"phase", phase}}));
    }
    Out(fmt::format("Verify phase sent: {}\n", phase));
    return {};
  }

  Result<void> Move() {
    const std::string& to = request_.to;
    const std::string from = milestone_.State;
    const std::string transition = state::TransitionText(from, to);
    const state::MilestoneTransition* row = state::FindMilestoneTransition(from, to);
    if (row == nullptr) return Failf("invalid transition: {}", transition);
    // Only for the two gates that need it. What the harvest found goes into the workspace with
    // the record.
    state::MissionChange harvested(mission_.MissionID, mission_.Workspace);
    guide::GatherGateInputs(run_, guide::GateInputMode::kHarvest, mission_, milestone_, row->gate,
                            request_.model, &harvested);

    const state::GateResult gate = state::EvaluateMilestoneGate(row->gate, milestone_, mission_);
    // A delivered exchange passed its gate before it was sent; only the clock may have moved.
    if (gate.IsBlocked() && !delivered_) {
      // No record is saved, but the harvested documents are the child session's work.
      if (!harvested.Empty()) {
        auto written = state::CommitMissionChange(store_, harvested);
        if (written) session::WarnUnsavedDocuments(*written);
      }
      return ReportGateBlocked(request_.json, transition, gate);
    }

    milestone_.State = to;
    milestone_.UpdatedAt = NowRFC3339();
    if (row->counts_verify_round) ++milestone_.VerifyRound;
    if (row->counts_fix_attempt) ++milestone_.FixAttempts;

    KESTROM_TRY_ASSIGN(auto reported, Drive(row->session));
    std::string session_id = std::move(reported);
    if (session_id.empty()) session_id = state::CurrentSessionID(milestone_);

    KESTROM_TRY_ASSIGN(auto current, Reload(session_id));
    // Only a model given with --model is kept; a detected one is asked for again next time.
    bool save_mission = !request_.model.empty();
    if (save_mission) carryMissionChanges(loaded_mission_, mission_, current);
    Mission mission = std::move(current);
    const Milestone saved = Apply();
    if (to == state::kMilestoneCompleted) {
      // A milestone completed out of turn does not move the mission on.
      if (mission.CurrentMilestoneIndex == saved.Index &&
          mission.CurrentMilestoneIndex < std::numeric_limits<long long>::max()) {
        ++mission.CurrentMilestoneIndex;
        mission.UpdatedAt = NowRFC3339();
        save_mission = true;
      }
      // The commit is owed from the moment the milestone is COMPLETED, in the same change, and
      // made just after it (below), so that it holds the summary.md written with it.
      if (!run_.test_mode) {
        mission.PendingCheckpoints.push_back(
            {saved.MilestoneID, workspace::milestoneCommitTitle(saved), std::nullopt});
        save_mission = true;
      }
    }

    state::Metadata data;
    data["from"] = from;
    data["to"] = to;
    data["reason"] = request_.reason;
    data["session_id"] = session_id;
    const state::Event event = state::NewEvent(mission.MissionID, saved.MilestoneID,
                                               state::kMilestoneStateChanged, std::move(data));
    // The milestone, the mission moved on to its next milestone, the harvested documents and
    // the events are one change.
    state::MissionChange change = std::move(harvested);
    change.SaveMilestone(saved);
    if (save_mission) change.SaveMission(mission);
    change.AppendEvent(event);
    AddOrphanEvent(change, to == state::kMilestonePlanning ? session_id : "");
    KESTROM_TRY_ASSIGN(auto committed, state::CommitMissionChange(store_, change));
    session::WarnUnsavedDocuments(committed);
    // A failed commit stays owed, recorded and shown; it does not fail the transition.
    if (to == state::kMilestoneCompleted && !run_.test_mode) {
      (void)workspace::settleCheckpoints(run_, store_, mission, saved.MilestoneID);
    }

    if (quiet_) return {};
    if (request_.json) {
      Members members{{"from", from}, {"to", to}, {"timestamp", saved.UpdatedAt}};
      if (!session_id.empty()) members.emplace_back("session_id", session_id);
      return PrintSuccess(SortedObject(std::move(members)));
    }
    Out(fmt::format("Milestone transitioned: {}\n", transition));
    if (!session_id.empty()) Out(fmt::format("Session created: {}\n", session_id));
    return {};
  }

  // Starts or messages the child session for the new state. Returns the identifier to report
  // (empty when the operation reports none).
  Result<std::string> Drive(state::SessionStep step) {
    const std::string& to = request_.to;
    const std::string& custom_message = request_.custom_message;
    // A verification sub-phase is recorded under its "verify-" name, as a real send records it.
    std::string phase =
        to == state::kMilestoneVerifying ? std::string(kVerifyPhasePrefix) + request_.phase : to;
    if (delivered_) {
      appendSessionRecord(milestone_, delivered_->Phase, delivered_->SessionID);
      return std::string();
    }
    if (run_.test_mode) {
      std::string id = testSessionID(to);
      appendSessionRecord(milestone_, std::move(phase), id);
      return id;
    }
    // Made for every step, kNone included, though it sends nothing: making it picks the model
    // (asking the LR Agent's session when neither --model nor the mission names one), and a
    // failed pick warns here as it does on every other transition.
    auto creator = Creator();
    switch (step) {
      case state::SessionStep::kNone:
        return std::string();
      case state::SessionStep::kCreateSession: {
        auto id = creator.CreateSession(custom_message);
        if (!id) return Failed(id.error(), "create session");
        return std::move(*id);
      }
      case state::SessionStep::kSendVerifyPhase:
        if (auto sent = creator.SendVerifyPhaseMessage(request_.phase, custom_message); !sent) {
          return Failed(sent.error(), "send verify phase message");
        }
        return std::string();
      case state::SessionStep::kSendPhase:
        if (auto sent = creator.SendPhaseMessage(to, custom_message); !sent) {
          return Failed(sent.error(), "send phase message");
        }
        return std::string();
    }
    return std::string();
  }

  session::SessionCreator Creator() {
    auto creator = session::NewSessionCreator(mission_, milestone_, request_.model);
    creator.SetBeforeExchange(
        [this](std::string_view kind, std::string_view phase, const std::string& session_id,
               const std::string& prompt) { return Note(kind, phase, session_id, prompt); });
    return creator;
  }

  // Saves the note of the exchange about to start, under the lock, in the milestone as it is
  // now; refuses when another command holds an exchange or moved the milestone on.
  Result<void> Note(std::string_view kind, std::string_view phase, const std::string& session_id,
                    const std::string& prompt) {
    KESTROM_TRY(held_.Relock(store_));
    auto current = store_.LoadMilestone(loaded_.MissionID, loaded_.MilestoneID);
    if (!current) {
      held_.Unlock();
      return Wrap(current.error(), "load milestone");
    }
    if (current->PendingExchange && !Settles(*current->PendingExchange) &&
        session::HolderAlive(*current->PendingExchange)) {
      refused_ =
          Error(session::ExchangeInProgressText(loaded_.MilestoneID, *current->PendingExchange));
      held_.Unlock();
      return std::unexpected(*refused_);
    }
    if (current->State != loaded_.State) {
      refused_ = Error(changedText(loaded_, ""));
      held_.Unlock();
      return std::unexpected(*refused_);
    }
    current->PendingExchange =
        session::NewPendingExchange(kind, std::string(phase), session_id, prompt, request_.reason);
    // The record as it was, to be put back byte for byte if the exchange fails.
    const std::string path = store_.MilestonePath(loaded_.MissionID, loaded_.MilestoneID);
    auto before = ReadFile(path, Links::kRefuse);
    auto saved = store_.SaveMilestone(*current);
    if (saved) {
      auto after = ReadFile(path, Links::kRefuse);
      if (before && after) unnoted_ = std::pair{std::move(*before), std::move(*after)};
    }
    held_.Unlock();
    if (!saved) return Wrap(saved.error(), "save milestone");
    note_ = current->PendingExchange;
    return {};
  }

  // Whether the command replaces this note with its own: the killed create it reports.
  bool Settles(const PendingExchange& note) const {
    return (orphan_ && sameNote(note, *orphan_)) || (delivered_ && sameNote(note, *delivered_));
  }

  // A failed exchange: its note is cleared again, and a refusal before it is reported as such.
  std::unexpected<Error> Failed(const Error& error, std::string_view context) {
    if (refused_) return std::unexpected(*refused_);
    ClearNote();
    return Wrap(error, context);
  }

  // Puts back what the note replaced: nothing, or the killed create still to report. A record
  // nobody saved since gets its bytes back, so a failed exchange leaves it as it found it.
  void ClearNote() {
    if (!note_) return;
    if (!held_.Relock(store_)) return;
    const std::string path = store_.MilestonePath(loaded_.MissionID, loaded_.MilestoneID);
    if (auto now = ReadFile(path, Links::kRefuse); unnoted_ && now && *now == unnoted_->second) {
      if (WriteFileAtomic(path, unnoted_->first)) {
        note_.reset();
        return;
      }
    }
    auto current = store_.LoadMilestone(loaded_.MissionID, loaded_.MilestoneID);
    if (current && current->PendingExchange && sameNote(*current->PendingExchange, *note_)) {
      current->PendingExchange = orphan_;
      if (auto saved = store_.SaveMilestone(*current); !saved) {
        WriteWarning(fmt::format("could not clear the exchange note of milestone {}: {}",
                                 loaded_.MilestoneID, saved.error().message()));
      }
    }
    note_.reset();
  }

  // Takes the lock again and reloads the milestone (into current_) and the mission. Fails with
  // nothing saved (but the note of this command cleared) when the milestone is no longer in the
  // state the transition started from; session_id names the child session the exchange
  // started or messaged, which now runs without a record of this step.
  Result<Mission> Reload(std::string_view session_id) {
    KESTROM_TRY(held_.Relock(store_));
    auto current = store_.LoadMilestone(loaded_.MissionID, loaded_.MilestoneID);
    if (!current || current->State != loaded_.State) {
      if (current && current->PendingExchange && note_ &&
          sameNote(*current->PendingExchange, *note_)) {
        current->PendingExchange.reset();
        (void)store_.SaveMilestone(*current);
      }
      return Fail(changedText(loaded_, session_id));
    }
    current_ = std::move(*current);
    auto mission = store_.LoadMission(loaded_.MissionID);
    if (!mission) return Wrap(mission.error(), "load mission");
    return mission;
  }

  // This transition's change applied to the milestone as reloaded: what other commands saved
  // meanwhile stays, and so does whatever this one did not change.
  Milestone Apply() const {
    Milestone m = *current_;
    m.State = milestone_.State;
    m.UpdatedAt = milestone_.UpdatedAt;
    m.VerifyRound += milestone_.VerifyRound - loaded_.VerifyRound;
    m.FixAttempts += milestone_.FixAttempts - loaded_.FixAttempts;
    const std::size_t before = loaded_.Sessions ? loaded_.Sessions->size() : 0;
    if (milestone_.Sessions && milestone_.Sessions->size() > before) {
      if (!m.Sessions) m.Sessions.emplace();
      m.Sessions->insert(m.Sessions->end(),
                         milestone_.Sessions->begin() + static_cast<std::ptrdiff_t>(before),
                         milestone_.Sessions->end());
    }
    // What the harvest found, unless another command recorded its own meanwhile.
    if (milestone_.Plan && !loaded_.Plan && !m.Plan) m.Plan = milestone_.Plan;
    if (milestone_.OutputSummary && !loaded_.OutputSummary && !m.OutputSummary) {
      m.OutputSummary = milestone_.OutputSummary;
    }
    if (m.PendingExchange &&
        ((note_ && sameNote(*m.PendingExchange, *note_)) || Settles(*m.PendingExchange))) {
      m.PendingExchange.reset();
    }
    return m;
  }

  void AddOrphanEvent(state::MissionChange& change, const std::string& session_id) const {
    if (!orphan_) return;
    state::Metadata data;
    data["name"] =
        fmt::format("M{}-{}", state::OneBased(loaded_.Index), state::DisplayName(&loaded_));
    data["started_at"] = orphan_->StartedAt;
    data["session_id"] = session_id;
    change.AppendEvent(state::NewEvent(loaded_.MissionID, loaded_.MilestoneID,
                                       state::kMilestoneSessionOrphaned, std::move(data)));
  }

  const RunContext& run_;
  const StorageManager& store_;
  workspace::LockedMilestone& held_;
  const Mission loaded_mission_;
  Mission mission_;
  Request request_;
  const Milestone loaded_;
  Milestone milestone_;
  std::optional<Milestone> current_;
  std::optional<PendingExchange> note_;  // this command's, once saved
  // The record's bytes before and after the note was saved.
  std::optional<std::pair<std::string, std::string>> unnoted_;
  std::optional<Error> refused_;              // why its note could not be saved
  std::optional<PendingExchange> orphan_;     // a killed create it reports
  std::optional<PendingExchange> delivered_;  // a killed send it completes
  bool quiet_ = false;
};

enum class Settled { kDone, kAgain };

// The phase message a killed command sent, or not: asks the desktop app whether its prompt
// arrived. If it did, the killed command's transition is completed as it would have completed
// it (and when that is what this command asks for, this command is done); if not, the note is
// dropped and this command starts over.
Result<Settled> settleMessage(const RunContext& run, const StorageManager& store,
                              workspace::LockedMilestone& held, const Mission& mission,
                              const Request& request) {
  const PendingExchange note = *held.milestone.PendingExchange;
  const std::string& id = held.milestone.MilestoneID;
  held.Unlock();
  auto arrived = session::PromptArrived(note);
  if (!arrived) {
    return Wrap(arrived.error(),
                fmt::format("ask the desktop app whether the {} message of milestone {} from an "
                            "interrupted command arrived",
                            note.Phase, id));
  }
  KESTROM_TRY(held.Relock(store));
  KESTROM_TRY_ASSIGN_WRAP(auto current, store.LoadMilestone(held.mission_id, id), "load milestone");
  if (!current.PendingExchange || !sameNote(*current.PendingExchange, note)) {
    return Settled::kAgain;  // settled by another command meanwhile
  }
  if (!*arrived) {
    current.PendingExchange.reset();
    if (auto saved = store.SaveMilestone(current); !saved) {
      return Wrap(saved.error(), "save milestone");
    }
    return Settled::kAgain;
  }
  WriteWarning(
      fmt::format("the desktop app already received the {} message of milestone {} "
                  "from an interrupted command (pid {}, since {}); its transition is "
                  "completed without sending it again",
                  note.Phase, id, note.Pid, note.StartedAt));
  const session::ExchangeTarget target = session::TargetOf(note);
  Request killed{target.to, target.verify_phase, note.Reason, "", "", request.json};
  const bool same = killed.SameAs(request);
  held.milestone = std::move(current);
  Transition completion(run, store, held, mission, std::move(killed));
  completion.AdoptDelivered(note);
  if (!same) completion.Quiet();
  KESTROM_TRY(completion.Run());
  return same ? Settled::kDone : Settled::kAgain;
}

Result<void> transitionMilestone(const RunContext& run, const std::string& milestone_id,
                                 const Request& request) {
  const auto store = StorageManager::NewStorageManager();
  // A settled note lets the command start over once; a second start over means other commands
  // keep settling and leaving notes, and this one stops instead of chasing them.
  for (int attempt = 0;; ++attempt) {
    // Locked for the first load and again for each save: see Transition.
    KESTROM_TRY_ASSIGN(auto located, workspace::OpenMilestoneForUpdate(run, store, milestone_id));
    KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(located.mission_id), "load mission");

    if (!hasLRAgentSessionID(mission)) {
      const std::string message = fmt::format(
          "mission {} is missing lr_agent_session_id metadata; recreate the mission with "
          "`mission create --lr-agent-session-id <id>`",
          mission.MissionID);
      if (request.json) return PrintError("MISSING_MISSION_METADATA", message);
      return Fail(message);
    }

    std::optional<PendingExchange> orphan;
    // Test mode makes no exchange and so leaves no note to honour.
    if (const auto& note = located.milestone.PendingExchange; note && !run.test_mode) {
      if (session::HolderAlive(*note)) {
        return Fail(session::ExchangeInProgressText(milestone_id, *note));
      }
      if (note->Kind == state::kExchangeMessage) {
        if (attempt > 1) return Fail(changedText(located.milestone, ""));
        KESTROM_TRY_ASSIGN(auto settled, settleMessage(run, store, located, mission, request));
        if (settled == Settled::kDone) return {};
        continue;
      }
      // Whether a killed create reached the desktop app cannot be asked: its task, if any, is
      // reported with the session this command creates.
      orphan = *note;
    }

    Transition transition(run, store, located, std::move(mission), request);
    if (orphan) transition.AdoptOrphan(std::move(*orphan));
    return transition.Run();
  }
}

}  // namespace

Result<void> runMilestoneTransition(const RunContext& run, const Flags& flags) {
  const Request request{
      flags.String("to"),    flags.String("phase"),          flags.String("reason"),
      flags.String("model"), flags.String("custom-message"), flags.Bool("json")};
  return transitionMilestone(run, flags.String("milestone-id"), request);
}

}  // namespace kestrom::lr::commands
