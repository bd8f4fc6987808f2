// The transition tables of the two state machines: one row per gated transition, naming its
// states, its gate and what the transition does besides changing the state. Gate texts, the
// gate lookups of `gate check`, `milestone transition`, `mission transition` and `next` are all
// read from here; text is looked up only where it comes from the user.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrom::lr::state {

// "<from> -> <to>", the text a transition is shown and named by.
std::string TransitionText(std::string_view from, std::string_view to);

// ---- Milestones ----

// One value per gated milestone transition (the retry's "<state> -> PENDING" is apart: it
// leaves from several states).
enum class MilestoneGate {
  kPendingToPlanning,
  kPlanningToImplementing,
  kImplementingToVerifying,
  kImplementingToFailed,
  kVerifyingToSummarizing,
  kVerifyingToFixing,
  kVerifyingToFailed,
  kFixingToVerifying,
  kFixingToFailed,
  kSummarizingToCompleted,
};

// What `milestone transition` asks of the child session on the way into the new state.
enum class SessionStep {
  kNone,             // COMPLETED, FAILED: nothing is sent
  kCreateSession,    // a new child session for the milestone
  kSendPhase,        // the new state's phase message
  kSendVerifyPhase,  // the verification sub-phase given with --phase
};

struct MilestoneTransition {
  MilestoneGate gate;
  std::string_view from;
  std::string_view to;
  SessionStep session;
  bool counts_fix_attempt;   // fix_attempts goes up by one
  bool counts_verify_round;  // verify_round goes up by one
};

// Every row, in life-cycle order.
std::span<const MilestoneTransition> MilestoneTransitions();
const MilestoneTransition& MilestoneTransitionOf(MilestoneGate gate);
// The row from `from` to `to`; nullptr when no gated transition joins them.
const MilestoneTransition* FindMilestoneTransition(std::string_view from, std::string_view to);
// The row whose text equals `text` exactly; nullptr when none does.
const MilestoneTransition* FindMilestoneTransition(std::string_view text);
std::string MilestoneGateText(MilestoneGate gate);

// The working states: a child session works on the milestone in each of them.
bool IsWorkingMilestoneState(std::string_view state);
// "<state> -> PENDING", the text of the retry's gate from `state`.
std::string RetryTransitionText(std::string_view state);
// Whether transition is a retry's: "<FAILED or a working state> -> PENDING".
bool IsRetryTransition(std::string_view transition);

// ---- Missions ----

enum class MissionGate {
  kPlanningToExecuting,
  kExecutingToCompleted,
  kExecutingToFailed,
};

struct MissionTransition {
  MissionGate gate;
  std::string_view from;
  std::string_view to;
  bool reads_milestones;      // the gate judges the mission's milestones
  bool commits_git_baseline;  // the workspace gets its .gitignore and baseline commit
};

std::span<const MissionTransition> MissionTransitions();
const MissionTransition* FindMissionTransition(std::string_view from, std::string_view to);
const MissionTransition* FindMissionTransition(std::string_view text);
std::string MissionGateText(MissionGate gate);

}  // namespace kestrom::lr::state
