/*
 * Holds the milestone and mission life cycles as two compile-time tables and answers lookups on
 * them by gate, by state pair or by display text. A gate's numeric value is its row index, so gate
 * lookups index the table directly, while the other two scan its rows. The row pointers,
 * references and spans handed out refer to static constants, so they stay valid for the whole
 * program. Retries have no rows: their text is built and recognised by a separate pair of
 * functions.
 */
#include "kestrom-lr/state/transitions.h"

#include <fmt/format.h>

#include <array>

#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {
namespace {

using enum MilestoneGate;
using enum SessionStep;

using Row = MilestoneTransition;
using MissionRow = MissionTransition;

// A table reads best as one: one row a line.
// clang-format off
constexpr std::array kMilestoneRows = {
    //  gate                      from                    to                     session           fix    round
    Row{kPendingToPlanning,       kMilestonePending,      kMilestonePlanning,     kCreateSession,   false, false},
    Row{kPlanningToImplementing,  kMilestonePlanning,     kMilestoneImplementing, kSendPhase,       false, false},
    Row{kImplementingToVerifying, kMilestoneImplementing, kMilestoneVerifying,    kSendVerifyPhase, false, false},
    Row{kImplementingToFailed,    kMilestoneImplementing, kMilestoneFailed,       kNone,            false, false},
    Row{kVerifyingToSummarizing,  kMilestoneVerifying,    kMilestoneSummarizing,  kSendPhase,       false, false},
    Row{kVerifyingToFixing,       kMilestoneVerifying,    kMilestoneFixing,       kSendPhase,       true,  false},
    Row{kVerifyingToFailed,       kMilestoneVerifying,    kMilestoneFailed,       kNone,            false, false},
    Row{kFixingToVerifying,       kMilestoneFixing,       kMilestoneVerifying,    kSendVerifyPhase, false, true},
    Row{kFixingToFailed,          kMilestoneFixing,       kMilestoneFailed,       kNone,            false, false},
    Row{kSummarizingToCompleted,  kMilestoneSummarizing,  kMilestoneCompleted,    kNone,            false, false},
};

constexpr std::array kMissionRows = {
    //         gate                                 from               to                 milestones baseline
    MissionRow{MissionGate::kPlanningToExecuting,  kMissionPlanning,  kMissionExecuting, false,     true},
    MissionRow{MissionGate::kExecutingToCompleted, kMissionExecuting, kMissionCompleted, true,      false},
    MissionRow{MissionGate::kExecutingToFailed,    kMissionExecuting, kMissionFailed,    true,      false},
};
// clang-format on

// The table's order is the enum's, so a gate is its own index.
constexpr bool RowsFollowTheEnum() {
  // Swapping the kVerifyingToFixing and kVerifyingToFailed rows, for example, would put gate value
  // 6 at index 5 and return false here.
  for (std::size_t i = 0; i < kMilestoneRows.size(); ++i) {
    if (static_cast<std::size_t>(kMilestoneRows[i].gate) != i) return false;
  }
  for (std::size_t i = 0; i < kMissionRows.size(); ++i) {
    if (static_cast<std::size_t>(kMissionRows[i].gate) != i) return false;
  }
  return true;
}
// Checked at compile time because the gate lookups index by enum value and would otherwise return
// another gate's row.
static_assert(RowsFollowTheEnum());

// Whether text is exactly "<from> -> <to>".
bool IsTextOf(std::string_view text, std::string_view from, std::string_view to) {
  // Must stay the same separator that TransitionText writes, or generated texts would no longer be
  // found.
  constexpr std::string_view kArrow = " -> ";
  // The length test comes first: it keeps substr in range and leaves the three pieces no room to
  // overlap. With from "A" and to "BC", only a text of 1 + 4 + 2 = 7 characters gets further.
  return text.size() == from.size() + kArrow.size() + to.size() && text.starts_with(from) &&
         text.substr(from.size(), kArrow.size()) == kArrow && text.ends_with(to);
}

template <typename T, std::size_t N>
const T* FindRow(const std::array<T, N>& rows, std::string_view from, std::string_view to) {
  for (const T& row : rows) {
    if (row.from == from && row.to == to) return &row;
  }
  return nullptr;
}

// Compares the text with each row instead of splitting it at the arrow, so extra spaces or other
// letter case give nullptr.
template <typename T, std::size_t N>
const T* FindRowByText(const std::array<T, N>& rows, std::string_view text) {
  for (const T& row : rows) {
    if (IsTextOf(text, row.from, row.to)) return &row;
  }
  return nullptr;
}

}  // namespace

std::string TransitionText(std::string_view from, std::string_view to) {
  return fmt::format("{} -> {}", from, to);
}

std::span<const MilestoneTransition> MilestoneTransitions() { return kMilestoneRows; }

const MilestoneTransition& MilestoneTransitionOf(MilestoneGate gate) {
  // at() throws std::out_of_range for a gate value beyond the last row.
  return kMilestoneRows.at(static_cast<std::size_t>(gate));
}

const MilestoneTransition* FindMilestoneTransition(std::string_view from, std::string_view to) {
  return FindRow(kMilestoneRows, from, to);
}

const MilestoneTransition* FindMilestoneTransition(std::string_view text) {
  return FindRowByText(kMilestoneRows, text);
}

std::string MilestoneGateText(MilestoneGate gate) {
  const MilestoneTransition& row = MilestoneTransitionOf(gate);
  return TransitionText(row.from, row.to);
}

bool IsWorkingMilestoneState(std::string_view state) {
  return state == kMilestonePlanning || state == kMilestoneImplementing ||
         state == kMilestoneVerifying || state == kMilestoneFixing ||
         state == kMilestoneSummarizing;
}

// Does not check the state: a completed milestone still gets a text, which IsRetryTransition then
// rejects.
std::string RetryTransitionText(std::string_view state) {
  return TransitionText(state, kMilestonePending);
}

bool IsRetryTransition(std::string_view transition) {
  // An empty source state leaves just the arrow and the pending state, the tail that retry texts
  // share.
  const std::string suffix = TransitionText("", kMilestonePending);
  // Using <= also turns away a text that is only the suffix, with no source state, and keeps the
  // subtraction below from wrapping.
  if (transition.size() <= suffix.size() || !transition.ends_with(suffix)) return false;
  // Views the caller's text, not the local suffix; "FAILED -> PENDING" leaves "FAILED".
  const std::string_view from = transition.substr(0, transition.size() - suffix.size());
  return from == kMilestoneFailed || IsWorkingMilestoneState(from);
}

std::span<const MissionTransition> MissionTransitions() { return kMissionRows; }

const MissionTransition* FindMissionTransition(std::string_view from, std::string_view to) {
  return FindRow(kMissionRows, from, to);
}

const MissionTransition* FindMissionTransition(std::string_view text) {
  return FindRowByText(kMissionRows, text);
}

std::string MissionGateText(MissionGate gate) {
  const MissionTransition& row = kMissionRows.at(static_cast<std::size_t>(gate));
  return TransitionText(row.from, row.to);
}

}  // namespace kestrom::lr::state
