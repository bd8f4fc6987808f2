// Record rules: constructors, identifiers, complexity and fix budget, names, verifiers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

Mission NewMission(std::string workspace, std::string description, long long timeout_seconds);
Milestone NewMilestone(std::string mission_id, std::string name, std::string description,
                       long long index, bool critical);

// An event of the mission's log, with a fresh id and the current time (the id is made first).
// milestone_id is "" for a mission event. type is one of the constants of state/events.h.
Event NewEvent(std::string mission_id, std::string milestone_id, std::string_view type,
               Metadata data);

std::string GenerateMissionID();
std::string GenerateMilestoneID();
std::string GenerateEventID();
std::string randomSuffix();

// "low"/"medium"/"high" after trimming and lower-casing; "" is "medium".
// Fails with "invalid complexity %q (use low, medium, or high)".
Result<MilestoneComplexity> ParseMilestoneComplexity(std::string_view text);
long long DefaultMaxFixAttemptsForComplexity(std::string_view text);

// Each accepts nullptr for an absent milestone.
MilestoneComplexity EffectiveComplexity(const Milestone* m);
long long EffectiveMaxFixAttempts(const Milestone* m);
bool HasFixBudgetRemaining(const Milestone* m);
long long NextFixAttempt(const Milestone* m);
std::string DisplayName(const Milestone* m);

// The 1-based number of a 0-based index (records may hold any 64-bit value), as text: exact for
// every value, INT64_MAX included, where index + 1 would overflow.
std::string OneBased(long long index);

std::string StripMilestonePrefix(std::string_view text);
std::pair<std::string, bool> TruncateMilestoneName(std::string_view text);

bool IsSupportedVerifier(std::string_view kind);
std::vector<std::string> EffectiveVerifiers(const Milestone& m);

// Child sessions. A milestone has one child session, started at PLANNING, until `milestone
// retry` sends it back to PENDING: the next PLANNING starts another, and the older ones stay in
// its session records as history.
//
// Whether the record is the start of a child session: "plan", or "PLANNING" as test mode,
// which starts no session, records it.
bool StartsChildSession(const SessionRecord& s);
// The session id of the newest child session (of the first record when none starts one); ""
// without records.
std::string CurrentSessionID(const Milestone& m);

// Verification rounds. A fix changes the code under review, so only what happened since the
// milestone last entered FIXING counts: results recorded in its current verify_round, and
// "verify-<kind>" sub-phases sent after its last "FIXING" session record. A retry starts a new
// round too (it raises verify_round, and the child session it leads to starts afresh).
//
// The verifier's stored result, whatever its round; nullptr when absent or null.
const VerifierRecord* StoredVerifierResult(const Milestone& m, const std::string& verifier);
// Whether the result was recorded in the milestone's current verification round.
bool IsCurrentRoundResult(const Milestone& m, const VerifierRecord& result);
// The stored result when it is from the current round; nullptr otherwise.
const VerifierRecord* CurrentRoundVerifierResult(const Milestone& m, const std::string& verifier);
// Whether a "verify-<verifier>" session record follows the last "FIXING" one and the start of
// the current child session (any, when the milestone never entered FIXING).
bool VerifyPhaseSentThisRound(const Milestone& m, std::string_view verifier);

// "plan" for PLANNING, "normal" otherwise.
std::string ModeForMilestoneState(std::string_view state);

struct DependsOn {
  std::vector<long long> indices;
  bool present = false;
};
// The "depends_on" metadata value; nullptr when the key is absent. Absent or null gives an empty
// list with present false. A failure always means a value was present but malformed.
Result<DependsOn> DependsOnFromMetadata(const Json* value);

}  // namespace kestrom::lr::state
