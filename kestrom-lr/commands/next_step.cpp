/*
 * Works out the one thing to do next for a mission and renders it as JSON or text. DecideNextStep
 * loads the milestones and gives them to a Decider, which branches on the mission's state and,
 * while it is executing, on the current milestone's state. The branches fill one shared step, and
 * finish moves it out, so a Decider gives a single answer. Gates are evaluated here only to learn
 * which transition would pass; the returned command is what performs it.
 */
#include "kestrom-lr/commands/next_step.h"

#include <fmt/format.h>

#include <utility>

#include "common/fileio.h"
#include "common/text.h"
#include "kestrom-lr/commands/brief.h"
#include "kestrom-lr/commands/gate_preview.h"
#include "kestrom-lr/commands/git_checkpoint.h"
#include "kestrom-lr/commands/plan_approval.h"
#include "kestrom-lr/session/activity.h"
#include "kestrom-lr/state/gate_milestone.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::commands {

using state::GateResult;
using state::Milestone;
using state::Mission;

namespace {

// Measured with Utf8Count in ChildMessageTail, so it limits characters, not bytes.
constexpr std::size_t kChildMessageLength = 1000;

// Builds a command as separate words, so arguments need no quoting here; CommandLine quotes them
// when they are shown as one line. The --json flag comes last in each command.
std::vector<std::string> lr(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"kestrom-lr"};
  argv.insert(argv.end(), args);
  argv.push_back("--json");
  return argv;
}

// The extra words, such as --phase or --reason with their values, go in before --json. They arrive
// as a list, which is why this does not go through lr.
std::vector<std::string> MilestoneTransition(const Milestone& m, std::string_view to,
                                             std::initializer_list<std::string> extra = {}) {
  std::vector<std::string> argv = {"kestrom-lr",  "milestone", "transition",   "--milestone-id",
                                   m.MilestoneID, "--to",      std::string(to)};
  argv.insert(argv.end(), extra);
  argv.push_back("--json");
  return argv;
}

std::vector<std::string> MissionTransition(const Mission& mission, std::string_view to,
                                           const std::string& reason) {
  return lr({"mission", "transition", "--mission-id", mission.MissionID, "--to", std::string(to),
             "--reason", reason});
}

// Milestones are stored from 0 but shown from 1, so the record with Index 0 is labelled M1,
// followed by its quoted name.
std::string label(const Milestone& m) {
  return fmt::format("M{} {}", m.Index + 1, Quote(state::DisplayName(&m)));
}

// The first reason of a passing rule: what lets a gate into FAILED pass.
std::string TriggerReason(const GateResult& gate) {
  for (const auto& rule : gate.Rules) {
    // A passing rule without a reason is skipped, since the text ends up in --reason. If no rule
    // has one, the gate's transition text is used.
    if (rule.Passed && !rule.Reason.empty()) return rule.Reason;
  }
  return gate.Transition;
}

// Joins the failed rules as "name: reason; name: reason", with the name alone where a rule gives
// no reason. Used for explaining a blocked step to the agent.
std::string FailedRulesText(const GateResult& gate) {
  std::vector<std::string> parts;
  for (const auto& rule : gate.FailedRules()) {
    parts.push_back(rule.Reason.empty() ? rule.Name : rule.Name + ": " + rule.Reason);
  }
  return Join(parts, "; ");
}

// Holds the state of one decision. The private methods write into step_ as they learn things, and
// each path ends in finish, which moves step_ out; a second call to Decide would therefore start
// from an emptied step.
class Decider {
 public:
  Decider(const Mission& mission, std::vector<Milestone> milestones)
      : mission_(mission), milestones_(std::move(milestones)) {
    step_.mission_id = mission.MissionID;
    step_.mission_state = mission.State;
    // Reads the member, because the parameter of the same content has already been moved from.
    // These three fields are set here so that each outcome carries them.
    step_.progress = state::ProgressOf(mission, milestones_);
  }

  NextStep Decide() {
    // Comes before the final states too, so a COMPLETED or FAILED mission with a commit still owed
    // reports that commit first.
    if (auto owed = OwedCheckpoint()) return std::move(*owed);
    if (mission_.State == state::kMissionCompleted) {
      return finish(kDecisionDone, "The mission is COMPLETED.");
    }
    if (mission_.State == state::kMissionFailed) {
      return finish(kDecisionFailed, "The mission is FAILED.");
    }
    if (mission_.State == state::kMissionPlanning) return planning();
    if (mission_.State == state::kMissionExecuting) return executing();
    // A state outside the known four is reported as blocked, with its text quoted, instead of
    // being treated as one of the others.
    return finish(kDecisionBlocked,
                  fmt::format("The mission is in the unknown state {}.", Quote(mission_.State)));
  }

 private:
  NextStep finish(std::string_view decision, std::string reason) {
    step_.decision = decision;
    step_.reason = std::move(reason);
    // Only a wait carries a retry time; for the other decisions asking again without acting would
    // give nothing new.
    if (decision == kDecisionWait) step_.retry_after_seconds = kWaitRetrySeconds;
    return std::move(step_);
  }

  // Finishes with a command to run. A branch that needs the agent to confirm something must set
  // step_.when before calling this, or the child's message is dropped from the answer.
  NextStep run(std::vector<std::string> command, std::string reason,
               std::optional<GateResult> gate = std::nullopt) {
    step_.command = std::move(command);
    if (gate) step_.gate = std::move(*gate);
    // What the child said matters to a run only when there is something to confirm in it.
    if (!step_.when) step_.child_message.reset();
    return finish(kDecisionRun, std::move(reason));
  }

  // For a state that no command offered here can move on. The gate is attached when one explains
  // the stop.
  NextStep blocked(std::string reason, std::optional<GateResult> gate = std::nullopt) {
    if (gate) step_.gate = std::move(*gate);
    return finish(kDecisionBlocked, std::move(reason));
  }

  // A completed milestone whose commit could not be made (`mission next` has just tried it
  // again) comes first: its work would otherwise be mixed into the next milestone's commit.
  std::optional<NextStep> OwedCheckpoint() {
    if (mission_.PendingCheckpoints.empty()) return std::nullopt;
    // Only the first owed commit is reported; the next one comes up once this entry is gone.
    const state::PendingCheckpoint& owed = mission_.PendingCheckpoints.front();
    std::string what = owed.Error
                           ? fmt::format("The commit {} of a completed milestone failed: {}",
                                         Quote(owed.Title), *owed.Error)
                           : fmt::format("The commit {} of a completed milestone was interrupted",
                                         Quote(owed.Title));
    bool git_running = false;
    const std::string remedy = checkpointRemedy(mission_.Workspace, owed, &git_running);
    // While git is running the agent should wait, because the repair would meet the same obstacle.
    // Otherwise doctor with --fix is offered.
    if (git_running) return finish(kDecisionWait, what + "; " + remedy + ".");
    return run(lr({"doctor", "--mission-id", mission_.MissionID, "--fix"}),
               what + "; " + remedy + ".");
  }

  // What the child session has said, read once. In test mode there is no child, and it counts
  // as having answered.
  const session::ChildActivity& child(const Milestone& m) {
    // Set before reading, so a failed read is remembered as well and the messages are read at most
    // once in a decision.
    if (!child_) {
      child_.emplace();
      if (IsTestMode()) {
        child_->answered = true;
      } else if (m.Sessions && !m.Sessions->empty()) {
        *child_ = session::ReadChildActivity(m.Sessions->front().SessionID);
      }
      // Recording the message in step_ is a side effect that PlanningMilestone relies on when it
      // calls child without using the result.
      if (child_->latest_text) step_.child_message = ChildMessageTail(*child_->latest_text);
    }
    return *child_;
  }

  // Wait for the child session unless it has answered what was sent last.
  std::optional<NextStep> WaitForChild(const Milestone& m, std::string_view doing) {
    const auto& activity = child(m);
    // An empty result means "go on": callers continue with their own step. The order below
    // matters, since an error or a missing session must be told apart from a child that is simply
    // still busy.
    if (activity.answered) return std::nullopt;
    // A failed read is treated as passing, so the agent is told to ask again and is not sent to a
    // dead end.
    if (activity.error) {
      return finish(kDecisionWait, fmt::format("The child session's messages could not be read "
                                               "({}); ask again later.",
                                               activity.error->message()));
    }
    // Waiting would never end without a session, so this is blocked and carries no retry time.
    if (!m.Sessions || m.Sessions->empty()) {
      return blocked(fmt::format("{} has no child session to wait for.", label(m)));
    }
    return finish(kDecisionWait,
                  fmt::format("The child session of {} is {}: it has not answered the last "
                              "message sent to it.",
                              label(m), doing));
  }

  // Covers a mission still in PLANNING: an approved plan moves on to executing, valid documents
  // are offered for approval, and anything else asks for the documents to be written.
  NextStep planning() {
    if (mission_.Plan && mission_.Plan->Approved) {
      auto gate = state::GateMissionPlanningToExecuting(mission_);
      if (gate.IsBlocked()) {
        return blocked("The approved plan cannot start executing: " + FailedRulesText(gate) + ".",
                       gate);
      }
      return run(MissionTransition(mission_, state::kMissionExecuting, "plan approved"),
                 "The plan is approved; start executing the mission.", gate);
    }
    const PlanValidation v = validatePlanFiles(mission_);
    auto approve = lr({"mission", "approve-plan", "--mission-id", mission_.MissionID});
    if (!v.Valid()) {
      std::vector<std::string> messages;
      messages.reserve(v.errors.size());
      for (const auto& e : v.errors) messages.push_back(e.Message);
      // The approval command is included although it cannot pass yet, so the agent knows what to
      // run once the documents are written. The two returns are exclusive, so approve is moved
      // only once.
      step_.command = std::move(approve);
      step_.mission_plan_file = v.mission_plan_path;
      // Set together with the mission plan path; ToJson tests only that one before reading both.
      step_.milestones_file = v.milestones_path;
      return finish(kDecisionWritePlan, "Write the two plan documents, then approve them; now: " +
                                            Join(messages, "; ") + ".");
    }
    std::string reason = "The plan documents are valid; approve the plan.";
    if (!v.warnings.empty()) {
      reason = fmt::format(
          "The plan documents are valid ({} warning(s): see `mission validate-plan`); approve the "
          "plan.",
          v.warnings.size());
    }
    return run(std::move(approve), std::move(reason));
  }

  // Tries the end of the mission first: complete, then fail, and only then a step for the current
  // milestone. Both gate results are kept, because later messages quote why the mission could not
  // end.
  NextStep executing() {
    auto completed = state::GateMissionExecutingToCompleted(mission_, milestones_);
    if (!completed.IsBlocked()) {
      return run(MissionTransition(mission_, state::kMissionCompleted, "all milestones completed"),
                 "Every milestone is COMPLETED; complete the mission.", completed);
    }
    auto failed = state::GateMissionExecutingToFailed(mission_, milestones_);
    if (!failed.IsBlocked()) {
      const std::string why = TriggerReason(failed);
      return run(MissionTransition(mission_, state::kMissionFailed, why),
                 fmt::format("{}; fail the mission.", why), failed);
    }

    const auto ids = mission_.Plan && mission_.Plan->Milestones ? *mission_.Plan->Milestones
                                                                : std::vector<std::string>{};
    const long long index = mission_.CurrentMilestoneIndex;
    // The index is checked before ids is subscripted. With three milestones, an index of 3 means
    // that none is current, and the answer quotes "index 3 of 3" with the rules that stop
    // completion.
    if (index < 0 || index >= static_cast<long long>(ids.size())) {
      return blocked(fmt::format("The mission has no current milestone (index {} of {}) and cannot "
                                 "complete: {}.",
                                 index, ids.size(), FailedRulesText(completed)),
                     completed);
    }
    const Milestone* current = nullptr;
    for (const auto& m : milestones_) {
      // Matched by id, not by position in milestones_, so the order in which records were loaded
      // does not matter. The pointer stays good because milestones_ is not changed afterwards.
      if (m.MilestoneID == ids[index]) current = &m;
    }
    if (current == nullptr) {
      return blocked(
          fmt::format("The record of the current milestone {} cannot be loaded.", ids[index]));
    }
    step_.milestone = *current;
    return MilestoneStep(*current, failed);
  }

  // Reached only when the mission can neither complete nor fail. A FAILED milestone is therefore
  // blocked here, with the mission's own gate as the explanation, and any state not listed,
  // COMPLETED among them, falls to the last return.
  NextStep MilestoneStep(const Milestone& m, const GateResult& mission_failed) {
    const std::string& s = m.State;
    if (s == state::kMilestonePending) return pending(m);
    if (s == state::kMilestonePlanning) return PlanningMilestone(m);
    if (s == state::kMilestoneImplementing) return implementing(m);
    if (s == state::kMilestoneVerifying) return verifying(m);
    if (s == state::kMilestoneFixing) return fixing(m);
    if (s == state::kMilestoneSummarizing) return summarizing(m);
    if (s == state::kMilestoneFailed) {
      return blocked(fmt::format("{} FAILED but the mission cannot fail yet: {}.", label(m),
                                 FailedRulesText(mission_failed)),
                     mission_failed);
    }
    return blocked(
        fmt::format("{} is {} but is still the mission's current milestone.", label(m), s));
  }

  GateResult gate(std::string_view transition, const Milestone& m) {
    // Dereferenced without a test, so transition must be a text that EvaluateMilestoneGate knows;
    // a new branch has to use such a "FROM -> TO" name.
    return *state::EvaluateMilestoneGate(transition, m, mission_);
  }

  NextStep pending(const Milestone& m) {
    auto g = gate("PENDING -> PLANNING", m);
    if (g.IsBlocked()) {
      return blocked(fmt::format("{} cannot start: {}.", label(m), FailedRulesText(g)), g);
    }
    return run(
        MilestoneTransition(m, state::kMilestonePlanning),
        fmt::format("{} is next: start its child session with the planning prompt.", label(m)), g);
  }

  NextStep PlanningMilestone(const Milestone& m) {
    // In test mode the plan comes from a file in the milestone's workspace directory. The first
    // call returns update-plan to record it; once m.Plan is set, later calls skip this part and
    // use the gate below.
    if (!m.Plan && IsTestMode()) {
      const std::string path = state::WorkspaceMilestoneDir(mission_.Workspace, mission_.MissionID,
                                                            m.Index, state::DisplayName(&m)) +
                               "/plan.md";
      auto g = gate("PLANNING -> IMPLEMENTING", m);
      auto content = ReadFile(path);
      // A file of only whitespace counts as missing, so an empty plan is not recorded.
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
    auto g = PreviewMilestoneGate("PLANNING -> IMPLEMENTING", m, mission_);
    if (!g->IsBlocked()) {
      return run(
          MilestoneTransition(m, state::kMilestoneImplementing),
          fmt::format("The plan of {} is available; send the implementation phase.", label(m)), g);
    }
    step_.gate = *g;
    // Called for its side effect: it puts the child's last message into the step, so the agent can
    // see why there is no plan yet.
    child(m);
    return finish(kDecisionWait, fmt::format("The child session of {} has not submitted its plan "
                                             "yet.",
                                             label(m)));
  }

  NextStep implementing(const Milestone& m) {
    auto g = gate("IMPLEMENTING -> VERIFYING", m);
    // Failing is considered only when verification is barred, so a milestone that can still go
    // forward is not failed.
    if (g.IsBlocked()) {
      auto failed = gate("IMPLEMENTING -> FAILED", m);
      if (!failed.IsBlocked()) {
        const std::string why = TriggerReason(failed);
        return run(MilestoneTransition(m, state::kMilestoneFailed, {"--reason", why}),
                   fmt::format("{}: {}; fail the milestone.", label(m), why), failed);
      }
      return blocked(fmt::format("{} cannot go to verification: {}.", label(m), FailedRulesText(g)),
                     g);
    }
    if (auto wait = WaitForChild(m, "still implementing")) return std::move(*wait);
    // Verification starts with the first verifier in effect; front needs that list to have at
    // least one entry.
    const std::string first = state::EffectiveVerifiers(m).front();
    // Set before run so that the child's message is kept: an answer from the child may be
    // something other than a report of finished work, and the agent has to judge that.
    step_.when = "the child session reports its implementation complete";
    return run(MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", first}),
               fmt::format("Once the child reports {} implemented, start its verification with {}.",
                           label(m), first),
               g);
  }

  // Looks at this round's verdicts in a fixed order: a failure is dealt with first, then a full
  // set of passes, and only then the verifiers still open. One failed verdict thus leads to fixing
  // without running the rest.
  NextStep verifying(const Milestone& m) {
    const auto standing = state::StandingOf(m);
    step_.verification = standing;
    if (!standing.failed.empty()) {
      const std::string why = standing.failed.front() + " failed";
      auto fix = gate("VERIFYING -> FIXING", m);
      if (!fix.IsBlocked()) {
        return run(MilestoneTransition(m, state::kMilestoneFixing, {"--reason", why}),
                   fmt::format("{}: {} in this round; send the fix phase (fix attempt {} of {}).",
                               label(m), why, state::NextFixAttempt(&m),
                               state::EffectiveMaxFixAttempts(&m)),
                   fix);
      }
      // Asked only after the fix gate has refused, so a milestone fails over a verdict only when
      // no fix is allowed.
      auto fail = gate("VERIFYING -> FAILED", m);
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
    if (standing.AllPassed()) {
      auto g = gate("VERIFYING -> SUMMARIZING", m);
      if (g.IsBlocked()) {
        return blocked(fmt::format("{} cannot be summarised: {}.", label(m), FailedRulesText(g)),
                       g);
      }
      return run(MilestoneTransition(m, state::kMilestoneSummarizing),
                 fmt::format("Every verifier of {} passed in this round; send the summary phase.",
                             label(m)),
                 g);
    }
    // The first verifier that is pending or stale decides the answer. Say tests has passed and
    // review is pending: the first call sends the review phase, later calls wait for the child,
    // and once it has answered the verdict is to be recorded.
    for (const std::string& v : standing.verifiers) {
      const std::string of = standing.Of(v);
      if (of != "pending" && of != "stale") continue;
      // Asked per round, so a phase sent in an earlier round is sent again for the new one.
      if (!state::VerifyPhaseSentThisRound(m, v)) {
        return run(MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", v}),
                   fmt::format("{} still needs a {} verdict in this round; send the {} "
                               "verification phase.",
                               label(m), v, v));
      }
      if (auto wait = WaitForChild(m, "still running the " + v + " verification")) {
        return std::move(*wait);
      }
      step_.when = fmt::format("the child session's message gives the {} verdict", v);
      // Not ready to run as it stands, because the placeholder must first be replaced with the
      // verdict. That is why the decision is to record, and why finish is called directly, which
      // also keeps the child's message.
      step_.command = lr({"milestone", "update-verification", "--milestone-id", m.MilestoneID,
                          "--type", v, "--result", std::string(kVerdictPlaceholder)});
      return finish(kDecisionRecord,
                    fmt::format("The child session has answered the {} verification of {}; record "
                                "its verdict (passed or failed) in place of {}.",
                                v, label(m), kVerdictPlaceholder));
    }
    // Reached when not all verifiers passed, yet none is failed, pending or stale.
    return blocked(fmt::format("{} has no verifier left to run or record.", label(m)));
  }

  NextStep fixing(const Milestone& m) {
    // Here the failing gate is tried first, in contrast to implementing, so a fix that may no
    // longer go on is ended before the child is waited for.
    auto fail = gate("FIXING -> FAILED", m);
    if (!fail.IsBlocked()) {
      const std::string why = TriggerReason(fail);
      return run(MilestoneTransition(m, state::kMilestoneFailed, {"--reason", why}),
                 fmt::format("{}: {}; fail the milestone.", label(m), why), fail);
    }
    auto g = gate("FIXING -> VERIFYING", m);
    if (g.IsBlocked()) {
      return blocked(
          fmt::format("{} cannot go back to verification: {}.", label(m), FailedRulesText(g)), g);
    }
    const auto standing = state::StandingOf(m);
    step_.verification = standing;
    if (auto wait = WaitForChild(m, "still fixing")) return std::move(*wait);
    // The verifier that failed is run first, since the fix was aimed at it. With no recorded
    // failure the first verifier is used.
    const std::string first =
        standing.failed.empty() ? standing.verifiers.front() : standing.failed.front();
    step_.when = "the child session reports the fix complete";
    return run(
        MilestoneTransition(m, state::kMilestoneVerifying, {"--phase", first}),
        fmt::format("Once the fix is in, verify {} again, starting with {}.", label(m), first), g);
  }

  NextStep summarizing(const Milestone& m) {
    // Asked before the gate, because the summary is expected from the child; until it has
    // answered, a missing summary is nothing unusual.
    if (auto wait = WaitForChild(m, "still writing its summary")) return std::move(*wait);
    auto g = PreviewMilestoneGate("SUMMARIZING -> COMPLETED", m, mission_);
    if (!g->IsBlocked()) {
      return run(MilestoneTransition(m, state::kMilestoneCompleted),
                 fmt::format("The summary of {} is available; complete the milestone (this "
                             "commits its work).",
                             label(m)),
                 g);
    }
    step_.gate = *g;
    // In test mode the child counts as having answered, so the wait above does not stop the call
    // and the missing summary has to be written by hand.
    if (IsTestMode()) {
      return blocked(fmt::format("Test mode has no child session to summarise {}: write its "
                                 "summary.md in the workspace.",
                                 label(m)),
                     g);
    }
    return finish(kDecisionWait,
                  fmt::format("The child session of {} has not given its summary yet.", label(m)));
  }

  // Held by reference, so the mission must outlive the Decider; DecideNextStep uses it within a
  // single expression.
  const Mission& mission_;
  std::vector<Milestone> milestones_;
  NextStep step_;
  // Empty until child is first called; afterwards it holds that one reading, even if it failed.
  std::optional<session::ChildActivity> child_;
};

// Writes null for an absent value, so ToJson can keep the same set of keys for each decision.
template <typename T>
Json OptionalJson(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

Json MilestoneJson(const Milestone& m) {
  Json j = MilestoneHeadJson(m);
  j["verify_round"] = m.VerifyRound;
  // The first session, the same one whose messages child reads, or null when the milestone has
  // none.
  j["session_id"] =
      m.Sessions && !m.Sessions->empty() ? Json(m.Sessions->front().SessionID) : Json(nullptr);
  return j;
}

}  // namespace

// Fails only when the milestones cannot be loaded. Trouble found later, such as a blocked gate or
// unreadable messages, comes back as a decision with its reason.
Result<NextStep> DecideNextStep(const state::StorageManager& store, const Mission& mission) {
  auto milestones = store.LoadAllMilestones(mission.MissionID);
  if (!milestones) return Wrap(milestones.error(), "load milestones");
  return Decider(mission, std::move(*milestones)).Decide();
}

Json ToJson(const NextStep& step) {
  Json files(nullptr);
  if (step.mission_plan_file) {
    files = SortedObject(
        {{"mission_plan", *step.mission_plan_file}, {"milestones", *step.milestones_file}});
  }
  return SortedObject({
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
  });
}

std::string ShellQuote(std::string_view text) {
  // Text made up only of these characters is left bare; an empty argument is not plain, since
  // unquoted it would vanish from the command line.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// Keeps the end of the message, where an answer usually stands. For 1200 characters the first 200
// are skipped, and an ellipsis goes before the last 1000. The offset is taken from a UTF-8 prefix,
// so no character is cut in half.
std::string ChildMessageTail(std::string_view text) {
  const std::size_t count = Utf8Count(text);
  if (count <= kChildMessageLength) return std::string(text);
  const std::size_t skip = Utf8Prefix(text, count - kChildMessageLength).size();
  return "…" + std::string(text.substr(skip));
}

// Each word is quoted by itself, so the line splits back into the same arguments in a POSIX shell.
std::string CommandLine(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  words.reserve(argv.size());
  for (const auto& arg : argv) words.push_back(ShellQuote(arg));
  return Join(words, " ");
}

std::string NextStepText(const NextStep& step) {
  std::vector<std::string> lines = {"Next: " + step.decision};
  if (step.command) lines.push_back("  " + CommandLine(*step.command));
  lines.push_back("Reason: " + step.reason);
  if (step.when) lines.push_back("When: " + *step.when);
  if (step.retry_after_seconds) {
    lines.push_back(fmt::format("Retry after: {}s", *step.retry_after_seconds));
  }
  std::string text;
  // Reasons quote file contents and child messages: each stays one line.
  for (const auto& line : lines) text += EscapeControls(line) + "\n";
  return text;
}

}  // namespace kestrom::lr::commands
