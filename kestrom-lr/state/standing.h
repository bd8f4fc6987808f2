// Where a milestone and a mission stand, for compact views and for choosing the next step: each
// effective verifier's verdict in the current verification round, and mission progress.
#pragma once

#include <string>
#include <vector>

#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// The effective verifiers of a milestone and their standing in its current verification round.
// A verifier is in exactly one of passed, failed, stale (its only result was recorded in an
// earlier round) and missing (never recorded, or recorded without a run time).
struct VerificationStanding {
  std::vector<std::string> verifiers;
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::vector<std::string> missing;
  std::vector<std::string> stale;

  // "passed", "failed", "stale" or "pending" (missing) for one of the verifiers.
  std::string Of(const std::string& verifier) const;
  bool AllPassed() const { return passed.size() == verifiers.size(); }
};
VerificationStanding StandingOf(const Milestone& milestone);

// {"verifiers", "passed", "failed", "missing", "stale"}.
Json ToJson(const VerificationStanding& standing);

// Milestones completed, out of the plan's milestones (the loaded records when there is no plan
// list).
struct MissionProgress {
  long long completed = 0;
  long long total = 0;
};
MissionProgress ProgressOf(const Mission& mission, const std::vector<Milestone>& milestones);
// {"completed", "total"}.
Json ToJson(const MissionProgress& progress);

}  // namespace kestrom::lr::state
