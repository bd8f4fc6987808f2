/*
 * Works out the one next action for a mission and renders it as JSON, as a brief text or as a
 * fuller text. DecideNextStep loads the milestones and hands them to a Decider, which goes from
 * owed commits to the mission state and on to the current milestone's state; the first rule that
 * applies ends the walk. Its methods fill a shared NextStep on the way, and finish() completes it
 * and moves it out, so a Decider gives one answer and is then spent. A method that returns an
 * optional says "no answer here, go on" with nullopt. Commands are only proposed, as argument
 * lists, and are quoted for a shell when they are turned into text.
 */
#include "kestrom-lr/guide/next_step.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/guide/brief.h"
#include "kestrom-lr/guide/gate_preview.h"
#include "kestrom-lr/guide/plan_approval.h"
#include "kestrom-lr/session/activity.h"
#include "kestrom-lr/session/pending_exchange.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/transitions.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::guide {

using state::GateResult;
using state::Milestone;
using state::Mission;

namespace {

// Measured with Utf8Count, not in bytes; ChildMessageTail keeps this much from the end of a
// message.
constexpr std::size_t kChildMessageLength = 1000;

// Puts the program name in front and --json at the end, so callers give only the words between.
std::vector<std::string> lr(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"kestrom-lr"};
  argv.insert(argv.end(), args);
  argv.push_back("--json");
  return argv;
}

// The extra arguments go between the target state and the closing --json: {"--phase", "test"} ends
// the command with `--phase test --json`. PendingExchangeStep inserts before the last element, so
// --json must stay last.
std::vector<std::string> MilestoneTransition(const Milestone& m, std::string_view to,
                                             std::initializer_list<std::string> extra = {}) {
  std::vector<std::string> argv = {"kestrom-lr",  "milestone", "transition",   "--milestone-id",
                                   m.MilestoneID, "--to",      std::string(to)};
  argv.insert(argv.end(), extra);
  argv.push_back("--json");
  return argv;
}

// The reason stays one list element even with blanks in it; quoting happens later, in CommandLine.
std::vector<std::string> MissionTransition(const Mission& mission, std::string_view to,
                                           const std::string& reason) {
  return lr({"mission", "transition", "--mission-id", mission.MissionID, "--to", std::string(to),
             "--reason", reason});
}

// Index counts from 0, so Index 0 is shown as M1, without the zero padding of BriefMilestoneLine.
std::string label(const Milestone& m) {
  return fmt::format("M{} {}", m.Index + 1, Quote(state::DisplayName(&m)));
}

// The first reason of a passing rule: what lets a gate into FAILED pass.
std::string TriggerReason(const GateResult& gate) {
  for (const auto& rule : gate.Rules) {
    if (rule.Passed && !rule.Reason.empty()) return rule.Reason;
  }
  // Without a passing rule that has a reason, the transition text stands in, so the proposed
  // command still gets something for its --reason.
  return gate.Transition;
}

// A failed rule reads "name: reason", or just its name when it has no reason. Two rules could give
// "a: x; b".
std::string FailedRulesText(const GateResult& gate) {
  std::vector<std::string> parts;
  for (const auto& rule : gate.FailedRules()) {
    parts.push_back(rule.Reason.empty() ? rule.Name : rule.Name + ": " + rule.Reason);
  }
  return Join(parts, "; ");
}

// Why the desktop app could not be asked, as "cause" says it; empty when the error is another.
std::string UnavailableCause(const Error& e) {
  // unreachable() takes a non-empty text to mean that the app could not be reached. A new error
  // kind of that sort needs a case here, or it is handled as some other failure.
  switch (e.kind()) {
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kNoSocket:
      return "no socket";
    case ErrorKind::kNoDiscoveryFile:
      return "no discovery file";
    case ErrorKind::kNoAnswer:
      return "no answer";
    default:
      return "";
  }
}

// Gives shell text and not a list, because it fills the remedy, which is shown as it is.
std::string DoctorCommand(const std::string& mission_id, bool fix) {
  std::vector<std::string> argv = {"kestrom-lr", "doctor", "--mission-id", mission_id};
  if (fix) argv.push_back("--fix");
  return CommandLine(argv);
}

// The mission's timeout as a moment: created_at + timeout_seconds; nullopt when created_at does
// not parse.
std::optional<TimePoint> MissionDeadline(const Mission& mission) {
  auto created = ParseRFC3339(mission.CreatedAt);
  if (!created) return std::nullopt;
  // For example, created at 10:00:00 with a timeout of 3600 seconds gives 11:00:00.
  return *created + std::chrono::seconds(mission.TimeoutSeconds);
}

// Decides for one mission and is used once. It refers to the run context, the store and the
// mission, which must outlive it, but owns its milestones; that list is not changed after
// construction, so pointers into it stay good for the whole decision.
class Decider {
 public:
  Decider(const RunContext& run, const state::StorageManager& store, const Mission& mission,
          std::vector<Milestone> milestones)
      : run_(run), store_(store), mission_(mission), milestones_(std::move(milestones)) {
    // Set up front so that every way out of Decide() carries them, the blocked ones included.
    step_.mission_id = mission.MissionID;
    step_.mission_state = mission.State;
    step_.progress = state::ProgressOf(mission, milestones_);
  }

  NextStep Decide() {
    // Comes before the tests of the mission state, so even a COMPLETED or FAILED mission reports a
    // commit it still owes.
    if (auto owed = OwedCheckpoint()) return std::move(*owed);
    if (mission_.State == state::kMissionCompleted) {
      return finish(kDecisionDone, "The mission is COMPLETED.");
    }
    if (mission_.State == state::kMissionFailed) {
      return finish(kDecisionFailed, "The mission is FAILED.");
    }
    if (mission_.State == state::kMissionPlanning) return planning();
    if (mission_.State == state::kMissionExecuting) return executing();
    // None of the four known states matched. The answer names the record to correct, and the
    // doctor command comes without --fix because the reason asks for a correction by hand.
    step_.record_path = store_.MissionPath(mission_.MissionID);
    step_.record_error = fmt::format("unknown mission state {}", Quote(mission_.State));
    step_.remedy = DoctorCommand(mission_.MissionID, false);
    return finish(kDecisionBlocked,
                  fmt::format("The mission is in the unknown state {}: correct \"state\" in {}.",
                              Quote(mission_.State), *step_.record_path));
  }

 private:
  // Every answer of the class leaves through here. It moves step_ out, so all other members must
  // be filled in before the call and nothing may be read from step_ after it.
  NextStep finish(std::string_view decision, std::string reason) {
    step_.decision = decision;
    step_.reason = std::move(reason);
    // What the child said is shown only where the agent must read it: the answer it records,
    // or the message in which it confirms a run's "when".
    const bool read = decision == kDecisionRecord || (decision == kDecisionRun && step_.when);
    // Whether a run keeps the message depends on step_.when, so callers set that first.
    if (!read) step_.child_message.reset();
    // These two decisions ask the caller to come back later, so they carry the retry delay and,
    // when created_at parses, the mission's deadline.
    if (decision == kDecisionWait || decision == kDecisionUnavailable) {
      step_.retry_after_seconds = kWaitRetrySeconds;
      if (auto deadline = MissionDeadline(mission_)) {
        step_.deadline = FormatRFC3339(*deadline);
        // Negative once the deadline has passed. seconds_left is then held at 0, while the
        // comparison with the retry delay uses the raw value, so a passed deadline also adds the
        // sentence about the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - nowFunc());
        if (decision == kDecisionUnavailable)
          step_.seconds_left = std::max<long long>(0, left.count());
        if (left.count() < kWaitRetrySeconds) {
          step_.reason += fmt::format(" The mission times out at {}, before the retry in {}s.",
                                      *step_.deadline, kWaitRetrySeconds);
        }
      }
    }
    return std::move(step_);
  }

  // Without a gate argument, step_.gate keeps whatever was stored before. Callers that need a
  // confirmation set step_.when ahead of this call.
  NextStep run(std::vector<std::string> command, std::string reason,
               std::optional<GateResult> gate = std::nullopt) {
    step_.command = std::move(command);
    if (gate) step_.gate = std::move(*gate);
    return finish(kDecisionRun, std::move(reason));
  }

  // A wait for the child of m, timed from the last phase sent to it.
  NextStep wait(const Milestone& m, std::string reason) {
    // The last session entry is the newest phase sent. Without any entry waiting_since stays
    // unset.
    if (m.Sessions && !m.Sessions->empty()) step_.waiting_since = m.Sessions->back().StartedAt;
    return finish(kDecisionWait, std::move(reason));
  }

  // The answer to a failed exchange with the desktop app about m's child session: "unavailable"
  // when the app cannot be reached, "blocked" when it no longer knows the session; nullopt for
  // other failures (a reply that does not parse), which are worth asking again.
  std::optional<NextStep> unreachable(const Milestone& m, const Error& error) {
    // A missing connection is told apart first, because it says nothing about the session itself.
    // Only a command the app answered with a failure leads on to the advice to start a new child
    // session.
    if (std::string cause = UnavailableCause(error); !cause.empty()) {
      step_.cause = cause;
      step_.remedy = std::string(kUnavailableRemedy);
      return finish(kDecisionUnavailable,
                    fmt::format("The desktop app cannot be asked about the child session of {} "
                                "({}): {}.",
                                label(m), cause, TrimSpace(error.message())));
    }
    if (error.kind() != ErrorKind::kCommandFailed) return std::nullopt;
    std::string session = state::CurrentSessionID(m);
    if (session.empty()) session = "(none)";
    const std::string why = fmt::format("child session {} is gone from the desktop app", session);
    // The reason contains blanks, so CommandLine puts it in single quotes and the remedy can be
    // used in a shell as it is.
    step_.remedy = CommandLine(
        {"kestrom-lr", "milestone", "retry", "--milestone-id", m.MilestoneID, "--reason", why});
    return blocked(
        fmt::format("The desktop app no longer knows the child session {} of {} ({}); "
                    "retry the milestone with a new child session.",
                    session, label(m), TrimSpace(error.message())));
  }

  NextStep blocked(std::string reason, std::optional<GateResult> gate = std::nullopt) {
    if (gate) step_.gate = std::move(*gate);
    return finish(kDecisionBlocked, std::move(reason));
  }

  // A completed milestone whose commit could not be made (`mission next` has just tried it
  // again) comes first: its work would otherwise be mixed into the next milestone's commit.
  std::optional<NextStep> OwedCheckpoint() {
    if (mission_.PendingCheckpoints.empty()) return std::nullopt;
    // One owed commit is reported per answer, the first in the list; later ones come up in later
    // calls.
    const state::PendingCheckpoint& owed = mission_.PendingCheckpoints.front();
    std::string what = owed.Error
                           ? fmt::format("The commit {} of a completed milestone failed: {}",
                                         Quote(owed.Title), *owed.Error)
                           : fmt::format("The commit {} of a completed milestone was interrupted",
                                         Quote(owed.Title));
    // Filled in by checkpointRemedy. When it is set the answer is to wait, and finish() is called
    // directly because there is no child session whose start could be given as waiting_since.
    bool git_running = false;
    const std::string remedy = workspace::checkpointRemedy(mission_.Workspace, owed, &git_running);
    if (git_running) return finish(kDecisionWait, what + "; " + remedy + ".");
    return run(lr({"doctor", "--mission-id", mission_.MissionID, "--fix"}),
               what + "; " + remedy + ".");
  }

  // What the child session has said, read once. In test mode there is no child, and it counts
  // as having answered.
  const session::ChildActivity& child(const Milestone& m) {
    // The first call reads the session and later ones reuse the result, so one decision rests on
    // one reading. That first call also puts the latest text into step_.child_message; finish()
    // drops it again for decisions that do not show it. Without a session the activity keeps its
    // defaults.
    if (!child_) {
      child_.emplace();
      if (run_.test_mode) {
        child_->answered = true;
      } else if (m.Sessions && !m.Sessions->empty()) {
        *child_ = session::ReadChildActivity(state::CurrentSessionID(m));
      }
      if (child_->latest_text) step_.child_message = ChildMessageTail(*child_->latest_text);
    }
    return *child_;
  }

  // Wait for the child session unless it has answered what was sent last.
  std::optional<NextStep> WaitForChild(const Milestone& m, std::string_view doing) {
    const auto& activity = child(m);
    // An answer is tested first, so it counts even if an error is present as well. In test mode
    // this returns at once.
    if (activity.answered) return std::nullopt;
    if (activity.error) {
      // A lost connection or a vanished session has its own answer; any other read error falls
      // through to a plain wait.
      if (auto stop = unreachable(m, *activity.error)) return stop;
      return wait(m, fmt::format("The child session's messages could not be read ({}); ask "
                                 "again later.",
                                 activity.error->message()));
    }
    // With no session nothing could ever answer, so a wait would have no end.
    if (!m.Sessions || m.Sessions->empty()) {
      return blocked(fmt::format("{} has no child session to wait for.", label(m)));
    }
    return wait(m, fmt::format("The child session of {} is {}: it has not answered the last "
                               "message sent to it.",
                               label(m), doing));
  }

  NextStep planning() {
    // Once the plan is approved only the gate counts, and the plan documents are not validated
    // again.
    if (mission_.Plan && mission_.Plan->Approved) {
      auto gate = state::EvaluateMissionGate(state::MissionGate::kPlanningToExecuting, mission_,
                                             milestones_);
      if (gate.IsBlocked()) {
        return blocked("The approved plan cannot start executing: " + FailedRulesText(gate) + ".",
                       gate);
      }
      return run(MissionTransition(mission_, state::kMissionExecuting, "plan approved"),
                 "The plan is approved; start executing the mission.", gate);
    }
    // The mission exists (it was found): no advice to create it.
    const PlanValidation v = validatePlanFiles(mission_, /*advise_create=*/false);
    auto approve = lr({"mission", "approve-plan", "--mission-id", mission_.MissionID});
    // An unknown key that is a near miss of a known one is a mistake approval would keep
    // silently (the key is dropped): it sends the agent back to the plan like an error. Other
    // unknown keys are only named.
    std::vector<std::string> misspelt;
    std::vector<std::string> unknown;
    for (const auto& w : v.warnings) {
      // Only warnings about an unknown key of a certain milestone entry go on. Field "foo" of
      // Index 2 becomes "milestone[2].foo"; it joins misspelt when a known key is close to it, and
      // unknown otherwise. The remaining warnings still count in the number given in the approval
      // reason.
      if (!w.Field || !w.Index || state::IsKnownDefinitionKey(*w.Field)) continue;
      const std::string where = fmt::format("milestone[{}].{}", *w.Index, *w.Field);
      if (auto meant = state::SuggestDefinitionKey(*w.Field)) {
        misspelt.push_back(
            fmt::format("{} is not a known key (did you mean {}?)", where, Quote(*meant)));
      } else {
        unknown.push_back(where);
      }
    }
    if (!unknown.empty()) {
      // Set before the answer is chosen, so it goes along both with a request to rewrite the plan
      // and with the approval.
      step_.when =
          fmt::format("approval ignores the unknown key(s) {}: keep them only if that is meant",
                      Join(unknown, ", "));
    }
    if (!v.Valid() || !misspelt.empty()) {
      std::vector<std::string> messages;
      messages.reserve(v.errors.size() + misspelt.size());
      for (const auto& e : v.errors) messages.push_back(e.Message);
      for (auto& m : misspelt) messages.push_back(std::move(m));
      // The command goes along although it is not to be run yet: the reason says to write the
      // documents first.
      step_.command = std::move(approve);
      // The two paths are set together. ToJson and BriefJson test only the first one and then read
      // both.
      step_.mission_plan_file = v.mission_plan_path;
      step_.milestones_file = v.milestones_path;
      step_.format = state::MilestonesFileFormat();
      return finish(kDecisionWritePlan, "Write the two plan documents, then approve them; now: " +
                                            Join(messages, "; ") + ".");
    }
    std::string reason = "The plan documents are valid; approve the plan.";
    // Warnings do not stop the approval at this point; the reason just gives their number and
    // where to see them.
    if (!v.warnings.empty()) {
      reason = fmt::format(
          "The plan documents are valid ({} warning(s): see `mission validate-plan`); approve the "
          "plan.",
          v.warnings.size());
    }
    return run(std::move(approve), std::move(reason));
  }

  // Completing is tried first, then failing, then the current milestone. A mission whose
  // milestones are all done is therefore completed even if the failing gate would pass too.
  NextStep executing() {
    auto completed = state::EvaluateMissionGate(state::MissionGate::kExecutingToCompleted, mission_,
                                                milestones_);
    if (!completed.IsBlocked()) {
      return run(MissionTransition(mission_, state::kMissionCompleted, "all milestones completed"),
                 "Every milestone is COMPLETED; complete the mission.", completed);
    }
    auto failed =
        state::EvaluateMissionGate(state::MissionGate::kExecutingToFailed, mission_, milestones_);
    if (!failed.IsBlocked()) {
      // The retry gets its chance before the mission fails; nullopt means the failure stands.
      if (auto retry = RetryStep(failed)) return std::move(*retry);
      const std::string why = TriggerReason(failed);
      return run(MissionTransition(mission_, state::kMissionFailed, why),
                 fmt::format("{}; fail the mission.", why), failed);
    }

    // A mission without a plan or without a milestone list gives an empty list, which the range
    // check below turns into a blocked answer.
    const auto ids = mission_.Plan && mission_.Plan->Milestones ? *mission_.Plan->Milestones
                                                                : std::vector<std::string>{};
    const long long index = mission_.CurrentMilestoneIndex;
    // With 3 milestones the indexes 0 to 2 are good, and 3 is already past the end. The check has
    // to come before ids[index] is read.
    if (index < 0 || index >= static_cast<long long>(ids.size())) {
      return blocked(fmt::format("The mission has no current milestone (index {} of {}) and cannot "
                                 "complete: {}.",
                                 index, ids.size(), FailedRulesText(completed)),
                     completed);
    }
    const Milestone* current = nullptr;
    for (const auto& m : milestones_) {
      if (m.MilestoneID == ids[index]) current = &m;
    }
    if (current == nullptr) {
      step_.record_path = store_.MilestonePath(mission_.MissionID, ids[index]);
      // The milestone is not among those loaded for the mission, so its record is loaded alone to
      // learn why. An error gives its own message; a load that succeeds means the record exists
      // but was not listed for this mission.
      auto loaded = store_.LoadMilestone(mission_.MissionID, ids[index]);
      step_.record_error = loaded ? std::string("the record does not belong to this mission")
                                  : loaded.error().message();
      step_.remedy = DoctorCommand(mission_.MissionID, false);
      return blocked(fmt::format("The record of the current milestone {} cannot be loaded: {}.",
                                 ids[index], *step_.record_error));
    }
    // Set only once the record is found, so the "milestone" member is null in the answers given
    // before this point, apart from those of RetryStep.
    step_.milestone = *current;
    return MilestoneStep(*current, failed);
  }

  // A failed current milestone that has not been retried is retried once before the mission
  // fails; a mission past its timeout fails at once.
  std::optional<NextStep> RetryStep(const GateResult& mission_failed) {
    // The name must match the timeout rule of the mission gate. If it were renamed there, a
    // mission past its timeout would be offered a retry.
    for (const auto& rule : mission_failed.Rules) {
      if (rule.Passed && rule.Name == "mission_timeout") return std::nullopt;
    }
    const auto ids = mission_.Plan && mission_.Plan->Milestones ? *mission_.Plan->Milestones
                                                                : std::vector<std::string>{};
    const long long index = mission_.CurrentMilestoneIndex;
    if (index < 0 || index >= static_cast<long long>(ids.size())) return std::nullopt;
    const Milestone* m = nullptr;
    for (const auto& candidate : milestones_) {
      if (candidate.MilestoneID == ids[index]) m = &candidate;
    }
    // Retries above 0 means the one automatic retry is used up, which keeps the mission from going
    // round in circles.
    if (m == nullptr || m->State != state::kMilestoneFailed || m->Retries > 0) return std::nullopt;
    // Evaluated with a default child check, so the desktop app is not asked here.
    auto g = state::GateMilestoneRetryToPending(*m, mission_, {});
    if (g.IsBlocked()) return std::nullopt;
    const auto standing = state::StandingOf(*m);
    // With "test" and "review" failed after 2 of 2 attempts, the text is "test, review failed with
    // the fix budget spent (2 of 2)". With no failed verifier and 1 of 2 attempts it is "after 1
    // of 2 fix attempts".
    const std::string cause = standing.failed.empty()
                                  ? fmt::format("after {} of {} fix attempts", m->FixAttempts,
                                                state::EffectiveMaxFixAttempts(m))
                                  : fmt::format("{} failed with the fix budget spent ({} of {})",
                                                Join(standing.failed, ", "), m->FixAttempts,
                                                state::EffectiveMaxFixAttempts(m));
    step_.milestone = *m;
    return run(lr({"milestone", "retry", "--milestone-id", m->MilestoneID, "--reason",
                   "retry after failure: " + cause}),
               fmt::format("{} FAILED ({}) and has not been retried: retry it once with a fresh "
                           "fix budget before failing the mission.",
                           label(*m), cause),
               g);
  }

  // A desktop exchange a command holds for m: wait while its holder runs. Once the holder has
  // died, its transition is run again, which first settles what reached the desktop app.
  std::optional<NextStep> PendingExchangeStep(const Milestone& m) {
    // Test mode has no desktop exchange to settle, so a note is passed over there.
    if (!m.PendingExchange || run_.test_mode) return std::nullopt;
    const state::PendingExchange& note = *m.PendingExchange;
    if (session::HolderAlive(note)) {
      return wait(m, session::ExchangeInProgressText(m.MilestoneID, note) +
                         "; ask again once it has ended.");
    }
    const session::ExchangeTarget target = session::TargetOf(note);
    // A verify phase needs its --phase argument to be sent again; other targets are named by the
    // state alone.
    std::vector<std::string> command =
        target.verify_phase.empty()
            ? MilestoneTransition(m, target.to)
            : MilestoneTransition(m, target.to, {"--phase", target.verify_phase});
    if (!note.Reason.empty()) {
      // The last element is --json, so inserting before it keeps that flag at the end: `--reason
      // <text> --json`.
      command.insert(command.end() - 1, {"--reason", note.Reason});
    }
    return run(std::move(command),
               note.Kind == state::kExchangeCreate
                   ? fmt::format("The command that started the child session of {} was "
                                 "interrupted; start it again (a task it may have created is "
                                 "recorded as a possible orphan).",
                                 label(m))
                   : fmt::format("The command that sent the {} phase of {} was interrupted; run "
                                 "it again: it asks the desktop app whether the message arrived "
                                 "and completes the transition or sends it once.",
                                 note.Phase, label(m)));
  }

  NextStep MilestoneStep(const Milestone& m, const GateResult& mission_failed) {
    // Looked at before the state, because the state's own step could otherwise propose a new
    // message while an earlier exchange is still unsettled.
    if (auto exchange = PendingExchangeStep(m)) return std::move(*exchange);
    const std::string& s = m.State;
    if (s == state::kMilestonePending) return pending(m);
    if (s == state::kMilestonePlanning) return PlanningMilestone(m);
    if (s == state::kMilestoneImplementing) return implementing(m);
    if (s == state::kMilestoneVerifying) return verifying(m);
    if (s == state::kMilestoneFixing) return fixing(m);
    if (s == state::kMilestoneSummarizing) return summarizing(m);
    // executing() comes here only when the mission's failing gate is blocked, so that gate is what
    // explains why the mission is stuck.
    if (s == state::kMilestoneFailed) {
      return blocked(fmt::format("{} FAILED but the mission cannot fail yet: {}.", label(m),
                                 FailedRulesText(mission_failed)),
                     mission_failed);
    }
    step_.record_path = store_.MilestonePath(mission_.MissionID, m.MilestoneID);
    if (s == state::kMilestoneCompleted) {
      // The mission was never moved on; doctor --fix moves current_milestone_index past it.
      step_.remedy = DoctorCommand(mission_.MissionID, true);
      return blocked(
          fmt::format("{} is {} but is still the mission's current milestone.", label(m), s));
    }
    step_.record_error = fmt::format("unknown milestone state {}", Quote(s));
    step_.remedy = DoctorCommand(mission_.MissionID, false);
    return blocked(fmt::format("{} is in the unknown state {}: correct \"state\" in {}.", label(m),
                               Quote(s), *step_.record_path));
  }

  // Evaluates the milestone as stored. Where a missing plan or summary may still be fetched, the
  // callers use PreviewMilestoneGate instead.
  GateResult gate(state::MilestoneGate which, const Milestone& m) {
    return state::EvaluateMilestoneGate(which, m, mission_);
  }

  NextStep pending(const Milestone& m) {
    auto g = gate(state::MilestoneGate::kPendingToPlanning, m);
    if (g.IsBlocked()) {
      return blocked(fmt::format("{} cannot start: {}.", label(m), FailedRulesText(g)), g);
    }
    return run(
        MilestoneTransition(m, state::kMilestonePlanning),
        fmt::format("{} is next: start its child session with the planning prompt.", label(m)), g);
  }

  NextStep PlanningMilestone(const Milestone& m) {
    // Test mode needs two steps here: this answer records plan.md as the plan, and the next call
    // finds m.Plan set and goes on to the ordinary gate below.
    if (!m.Plan && run_.test_mode) {
      const std::string path = state::WorkspaceMilestoneDir(mission_.Workspace, mission_.MissionID,
                                                            m.Index, state::DisplayName(&m)) +
                               "/plan.md";
      auto g = gate(state::MilestoneGate::kPlanningToImplementing, m);
      auto content = ReadFile(path);
      // A file that cannot be read and one holding only blanks are treated alike, and the answer
      // names the path to write.
      if (!content || TrimSpace(*content).empty()) {
        return blocked(fmt::format("Test mode has no child session to submit a plan for {}: "
                                   "write it to {}.",
                                   label(m), path),
                       g);
      }
      return run(
          lr({"milestone", "update-plan", "--milestone-id", m.MilestoneID, "--plan-file", path}),
          fmt::format("Test mode: record the workspace plan.md as the plan of {}.", label(m)), g);
    }
    // The plan may still be only in the child session. The preview fetches it into a copy, so the
    // gate can pass while m.Plan is unset.
    auto g = PreviewMilestoneGate(run_, state::MilestoneGate::kPlanningToImplementing, m, mission_);
    if (!g.IsBlocked()) {
      return run(
          MilestoneTransition(m, state::kMilestoneImplementing),
          fmt::format("The plan of {} is available; send the implementation phase.", label(m)), g);
    }
    // Stored directly because neither unreachable() nor wait() takes a gate; both leave this one
    // in place.
    step_.gate = g;
    if (const auto& activity = child(m); activity.error) {
      if (auto stop = unreachable(m, *activity.error)) return std::move(*stop);
    }
    return wait(m,
                fmt::format("The child session of {} has not submitted its plan yet.", label(m)));
  }

  NextStep implementing(const Milestone& m) {
    auto g = gate(state::MilestoneGate::kImplementingToVerifying, m);
    if (g.IsBlocked()) {
      // Failing is considered only after the way to verification is blocked. If neither gate
      // passes, the answer explains the first one.
      auto failed = gate(state::MilestoneGate::kImplementingToFailed, m);
      if (!failed.IsBlocked()) {
        const std::string why = TriggerReason(failed);
        return run(MilestoneTransition(m, state::kMilestoneFailed, {"--reason", why}),
                   fmt::format("{}: {}; fail the milestone.", label(m), why), failed);
      }
      return blocked(fmt::format("{} cannot go to verification: {}.", label(m), FailedRulesText(g)),
                     g);
    }
    // The child is asked only after the gate has passed, so a blocked milestone needs no reading
    // of the session.
    if (auto wait = WaitForChild(m, "still implementing")) return std::move(*wait);
    // One verifier opens the round; verifying() sends the others one at a time after each verdict.
    const std::string first = state::EffectiveVerifiers(m).front();
    step_.when = "the child session reports its implementation complete";
    return run(MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", first}),
               fmt::format("Once the child reports {} implemented, start its verification with {}.",
                           label(m), first),
               g);
  }

  // The cases are taken in a fixed order: a failed verdict, all passed, a verdict still to record,
  // a verifier still to send. One failure is thus enough to leave the round: with test failed and
  // review pending, the answer is to fix and not to send review.
  NextStep verifying(const Milestone& m) {
    const auto standing = state::StandingOf(m);
    step_.verification = standing;
    if (!standing.failed.empty()) {
      // Several verifiers may have failed, but the reason names just the first.
      const std::string why = standing.failed.front() + " failed";
      auto fix = gate(state::MilestoneGate::kVerifyingToFixing, m);
      if (!fix.IsBlocked()) {
        return run(MilestoneTransition(m, state::kMilestoneFixing, {"--reason", why}),
                   fmt::format("{}: {} in this round; send the fix phase (fix attempt {} of {}).",
                               label(m), why, state::NextFixAttempt(&m),
                               state::EffectiveMaxFixAttempts(&m)),
                   fix);
      }
      // Tried only when fixing is not allowed, so a milestone with attempts left is fixed and not
      // failed.
      auto fail = gate(state::MilestoneGate::kVerifyingToFailed, m);
      if (!fail.IsBlocked()) {
        return run(MilestoneTransition(m, state::kMilestoneFailed,
                                       {"--reason", why + ", fix budget spent"}),
                   fmt::format("{}: {} and the fix budget is spent ({} of {}); fail the "
                               "milestone.",
                               label(m), why, m.FixAttempts, state::EffectiveMaxFixAttempts(&m)),
                   fail);
      }
      return blocked(fmt::format("{}: {} but neither fixing nor failing is allowed: {}.", label(m),
                                 why, FailedRulesText(fix)),
                     fix);
    }
    // AllPassed rests on the standing of this round, so a stale verdict does not count towards it.
    if (standing.AllPassed()) {
      auto g = gate(state::MilestoneGate::kVerifyingToSummarizing, m);
      if (g.IsBlocked()) {
        return blocked(fmt::format("{} cannot be summarised: {}.", label(m), FailedRulesText(g)),
                       g);
      }
      return run(MilestoneTransition(m, state::kMilestoneSummarizing),
                 fmt::format("Every verifier of {} passed in this round; send the summary phase.",
                             label(m)),
                 g);
    }
    // A verifier sent in this round without a verdict of this round is recorded before any other
    // is sent, so each verdict is read from the answer to its own phase message. Should several
    // be open (records of older versions), the one sent first goes first.
    std::optional<std::pair<std::string, std::size_t>> open;
    for (const std::string& v : standing.verifiers) {
      const std::string of = standing.Of(v);
      if (of != "pending" && of != "stale") continue;
      auto at = SentThisRoundAt(m, v);
      // A lower index was sent earlier and takes the place held so far. With test at 5 and review
      // at 3, review is recorded first.
      if (at && (!open || *at < open->second)) open.emplace(v, *at);
    }
    if (open) return RecordVerdict(m, open->first, open->second);
    // No sent phase is waiting for its verdict now, so the first verifier in list order without a
    // current one is sent.
    for (const std::string& v : standing.verifiers) {
      const std::string of = standing.Of(v);
      if (of != "pending" && of != "stale") continue;
      return run(MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", v}),
                 fmt::format("{} still needs a {} verdict in this round; send the {} "
                             "verification phase.",
                             label(m), v, v));
    }
    // Reached when not all have passed and yet none is failed, pending or stale, so there is
    // nothing to propose.
    return blocked(fmt::format("{} has no verifier left to run or record.", label(m)));
  }

  // The index in m's session records of the verify phase of verifier sent in the current round
  // (no FIXING record or session start after it), or nullopt.
  static std::optional<std::size_t> SentThisRoundAt(const Milestone& m, const std::string& v) {
    if (!m.Sessions) return std::nullopt;
    const std::string phase = "verify-" + v;
    // Counts down from the newest entry; testing before the decrement ends the loop after index 0
    // without wrapping and skips an empty list. For verify-test, a fixing entry, verify-review,
    // the search for "review" gives 2, while "test" meets the fixing entry at 1 and gives nullopt.
    for (std::size_t i = m.Sessions->size(); i-- > 0;) {
      const std::string& p = (*m.Sessions)[i].Phase;
      if (p == phase) return i;
      if (p == state::kMilestoneFixing || state::StartsChildSession((*m.Sessions)[i])) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // "record" for verifier, whose phase message is session record at, once the child has
  // answered it: the answer is what came after that message and before the next phase message.
  NextStep RecordVerdict(const Milestone& m, const std::string& v, std::size_t at) {
    // Shared by the three ways to a "record" answer. The command has a placeholder where --result
    // needs passed or failed, so it must be filled in before it is run.
    auto record = [&](std::string reason) {
      step_.when = fmt::format("the child session's message gives the {} verdict", v);
      step_.command = lr({"milestone", "update-verification", "--milestone-id", m.MilestoneID,
                          "--type", v, "--result", std::string(kVerdictPlaceholder)});
      return finish(kDecisionRecord, std::move(reason));
    };
    const std::string recorded = fmt::format(
        "The child session has answered the {} verification of {}; record its verdict (passed or "
        "failed) in place of {}.",
        v, label(m), kVerdictPlaceholder);
    // There is no session to read in test mode, so the verdict is asked for without a child
    // message.
    if (run_.test_mode) return record(recorded);
    if (auto wait = WaitForChild(m, "still running the " + v + " verification")) {
      return std::move(*wait);
    }
    // The text stored by child() is the latest of the session and may not belong to this phase. It
    // is dropped here so that an unclear answer shows no message at all.
    step_.child_message.reset();
    // Sessions is set here, because the index came from SentThisRoundAt, which gives one only for
    // an existing list.
    const session::PhaseAnswer answer = session::ReadPhaseAnswer(*m.Sessions, at);
    if (answer.error) {
      if (auto stop = unreachable(m, *answer.error)) return std::move(*stop);
      return wait(m, fmt::format("The child session's messages could not be read ({}); ask "
                                 "again later.",
                                 answer.error->message()));
    }
    // WaitForChild judged the session as a whole; this asks about the one phase message, which may
    // still be without an answer.
    if (answer.pending) {
      return wait(m, fmt::format("The child session of {} is still running the {} verification: "
                                 "nothing has come after its phase message yet.",
                                 label(m), v));
    }
    // Still a "record" answer, but it sends the reader to the session itself and repeats the
    // verifier, since no text could be picked out.
    if (answer.unclear) {
      const std::string& session = (*m.Sessions)[at].SessionID;
      return record(fmt::format(
          "The child session has answered, but its answer to the {} verification of {} cannot "
          "be told apart: {}. Read the session (`kestrom-lr message list --task-id {}`) and "
          "record the {} verdict it gave in place of {}.",
          v, label(m), *answer.unclear, session, v, kVerdictPlaceholder));
    }
    // An answer without text still sets the member, as an empty message.
    step_.child_message = ChildMessageTail(answer.text.value_or(""));
    step_.sent_at = answer.sent_at;
    step_.answered_at = answer.answered_at;
    return record(recorded);
  }

  NextStep fixing(const Milestone& m) {
    // Failing is tested first here, the other way round from implementing(): when both gates would
    // pass, the milestone fails.
    auto fail = gate(state::MilestoneGate::kFixingToFailed, m);
    if (!fail.IsBlocked()) {
      const std::string why = TriggerReason(fail);
      return run(MilestoneTransition(m, state::kMilestoneFailed, {"--reason", why}),
                 fmt::format("{}: {}; fail the milestone.", label(m), why), fail);
    }
    auto g = gate(state::MilestoneGate::kFixingToVerifying, m);
    if (g.IsBlocked()) {
      return blocked(
          fmt::format("{} cannot go back to verification: {}.", label(m), FailedRulesText(g)), g);
    }
    const auto standing = state::StandingOf(m);
    step_.verification = standing;
    if (auto wait = WaitForChild(m, "still fixing")) return std::move(*wait);
    // The verifier that failed goes first, since its complaint is what the fix was for. With
    // verifiers test and review and review failed, review is sent; without a failure it is test.
    const std::string first =
        standing.failed.empty() ? standing.verifiers.front() : standing.failed.front();
    step_.when = "the child session reports the fix complete";
    return run(
        MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", first}),
        fmt::format("Once the fix is in, verify {} again, starting with {}.", label(m), first), g);
  }

  NextStep summarizing(const Milestone& m) {
    // Waiting comes before the preview, so a summary is fetched only after the child has answered
    // the last message sent to it.
    if (auto wait = WaitForChild(m, "still writing its summary")) return std::move(*wait);
    auto g = PreviewMilestoneGate(run_, state::MilestoneGate::kSummarizingToCompleted, m, mission_);
    if (!g.IsBlocked()) {
      return run(MilestoneTransition(m, state::kMilestoneCompleted),
                 fmt::format("The summary of {} is available; complete the milestone (this "
                             "commits its work).",
                             label(m)),
                 g);
    }
    step_.gate = g;
    // WaitForChild lets test mode through at once, and waiting would not bring a summary, so the
    // answer names the file to write.
    if (run_.test_mode) {
      return blocked(fmt::format("Test mode has no child session to summarise {}: write its "
                                 "summary.md in the workspace.",
                                 label(m)),
                     g);
    }
    return wait(m, fmt::format("The child session of {} has not given its summary yet.", label(m)));
  }

  const RunContext& run_;
  const state::StorageManager& store_;
  const Mission& mission_;
  std::vector<Milestone> milestones_;
  NextStep step_;
  std::optional<session::ChildActivity> child_;
};

// Keeps an unset value visible as null, for members that appear in every answer.
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

Json MilestoneJson(const Milestone& m) {
  Json j = MilestoneHeadJson(m);
  j["verify_round"] = m.VerifyRound;
  // Null when no session was started, so readers need not treat an empty string as a special case.
  j["session_id"] =
      m.Sessions && !m.Sessions->empty() ? Json(state::CurrentSessionID(m)) : Json(nullptr);
  return j;
}

}  // namespace

// A failed load is returned as an error and not as a step. The Decider is a temporary, which fits
// its single answer.
Result<NextStep> DecideNextStep(const RunContext& run, const state::StorageManager& store,
                                const Mission& mission) {
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission.MissionID),
                          "load milestones");
  return Decider(run, store, mission, std::move(milestones)).Decide();
}

// Answers without a Decider because there is no mission to work from; the mission state and the
// progress keep their defaults.
NextStep BlockedByMissionRecord(const state::StorageManager& store, const std::string& mission_id,
                                const Error& error) {
  NextStep step;
  step.mission_id = mission_id;
  step.decision = kDecisionBlocked;
  step.record_path = store.MissionPath(mission_id);
  step.record_error = error.message();
  step.remedy = DoctorCommand(mission_id, false);
  step.reason = fmt::format("The mission record {} cannot be loaded: {}.", *step.record_path,
                            error.message());
  return step;
}

// Produces two kinds of members: a fixed set, null when unset, and a set that appears only when it
// has a value. A new field has to be put in one of the two on purpose, as readers see the
// difference.
Json ToJson(const NextStep& step) {
  Json files(nullptr);
  if (step.mission_plan_file) {
    files = SortedObject(
        {{"mission_plan", *step.mission_plan_file}, {"milestones", *step.milestones_file}});
  }
  std::vector<std::pair<std::string, Json>> members = {
      {"mission_id", step.mission_id},
      {"mission_state", step.mission_state},
      {"decision", step.decision},
      {"reason", step.reason},
      {"command", OptionalJson(step.command)},
      {"when", OptionalJson(step.when)},
      {"files", std::move(files)},
      {"retry_after_seconds", OptionalJson(step.retry_after_seconds)},
      {"milestone", step.milestone ? MilestoneJson(*step.milestone) : Json(nullptr)},
      {"verification", step.verification ? state::ToJson(*step.verification) : Json(nullptr)},
      {"gate", step.gate ? state::ToJson(*step.gate) : Json(nullptr)},
      {"child_message", OptionalJson(step.child_message)},
      {"progress", state::ToJson(step.progress)},
  };
  // Members of some decisions only, left out elsewhere.
  auto add = [&members](std::string_view key, const auto& value) {
    if (value) members.emplace_back(std::string(key), Json(*value));
  };
  add("format", step.format);
  add("sent_at", step.sent_at);
  add("answered_at", step.answered_at);
  add("waiting_since", step.waiting_since);
  add("deadline", step.deadline);
  add("seconds_left", step.seconds_left);
  add("cause", step.cause);
  add("remedy", step.remedy);
  add("record_path", step.record_path);
  add("record_error", step.record_error);
  return SortedObject(std::move(members));
}

// Text made up only of the listed characters is returned as it is; the rest is put in single
// quotes.
std::string ShellQuote(std::string_view text) {
  // An empty argument counts as not plain and becomes '', otherwise it would vanish from the
  // command line.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string ChildMessageTail(std::string_view text) {
  const std::size_t count = Utf8Count(text);
  if (count <= kChildMessageLength) return std::string(text);
  // Turns the number of characters to drop into bytes, so the cut does not fall inside a
  // character. With 1200 characters the first 200 are dropped and the last 1000 kept, with the
  // ellipsis in front on top of that.
  const std::size_t skip = Utf8Prefix(text, count - kChildMessageLength).size();
  return "…" + std::string(text.substr(skip));
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  words.reserve(argv.size());
  for (const auto& arg : argv) words.push_back(ShellQuote(arg));
  return Join(words, " ");
}

// Smaller than ToJson: of its optional members only the command is kept as null when unset, and
// the others are left out.
Json BriefJson(const NextStep& step) {
  Members members{{"mission_id", step.mission_id},
                  {"decision", step.decision},
                  {"reason", step.reason},
                  {"command", OptionalJson(step.command)}};
  if (step.when) members.emplace_back("when", *step.when);
  if (step.mission_plan_file) {
    members.emplace_back("files", SortedObject({{"mission_plan", *step.mission_plan_file},
                                                {"milestones", *step.milestones_file}}));
  }
  if (step.child_message) members.emplace_back("child_message", *step.child_message);
  if (step.remedy) members.emplace_back("remedy", *step.remedy);
  if (step.retry_after_seconds)
    members.emplace_back("retry_after_seconds", *step.retry_after_seconds);
  return SortedObject(std::move(members));
}

std::string NextStepBrief(const NextStep& step) {
  // The command takes the place of the reason when there is one, so the first line is enough to
  // act on.
  std::string text =
      step.decision + ": " + (step.command ? CommandLine(*step.command) : step.reason);
  text = EscapeControls(text) + "\n";
  if (step.when) text += EscapeControls("when: " + *step.when) + "\n";
  if (step.child_message) {
    std::string_view rest = *step.child_message;
    // Marks each line of the message with "> ": "a", a line feed and "b" give two marked lines.
    // The last part has no line feed, so substr takes all that is left and the loop ends; an empty
    // message still gives one marked line.
    for (;;) {
      const auto lf = rest.find('\n');
      text += EscapeControls("> " + std::string(rest.substr(0, lf))) + "\n";
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  return text;
}

// Meant for reading, with the labels in a fixed order and unset members skipped. The child
// message, the gate and the plan file paths are not part of this view.
std::string NextStepText(const NextStep& step) {
  std::vector<std::string> lines = {"Next: " + step.decision};
  if (step.command) lines.push_back("  " + CommandLine(*step.command));
  lines.push_back("Reason: " + step.reason);
  if (step.when) lines.push_back("When: " + *step.when);
  if (step.retry_after_seconds) {
    lines.push_back(fmt::format("Retry after: {}s", *step.retry_after_seconds));
  }
  if (step.remedy) lines.push_back("Remedy: " + *step.remedy);
  std::string text;
  // Reasons quote file contents and child messages: each stays one line.
  for (const auto& line : lines) text += EscapeControls(line) + "\n";
  return text;
}

}  // namespace kestrom::lr::guide
