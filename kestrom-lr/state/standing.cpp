/*
 * Sorts each effective verifier of a milestone into one list by its stored result, and counts how
 * far a mission has come. StandingOf fills the lists, and Of answers later questions from those
 * lists alone, without going back to the milestone.
 */
#include "kestrom-lr/state/standing.h"

#include <algorithm>

#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// A name found in none of the three lists reads as "pending", even one that is no verifier of the
// milestone.
std::string VerificationStanding::Of(const std::string& verifier) const {
  if (contains(passed, verifier)) return "passed";
  if (contains(failed, verifier)) return "failed";
  if (contains(stale, verifier)) return "stale";
  return "pending";
}

VerificationStanding StandingOf(const Milestone& milestone) {
  VerificationStanding s;
  s.verifiers = EffectiveVerifiers(milestone);
  for (const std::string& v : s.verifiers) {
    const VerifierRecord* record = StoredVerifierResult(milestone, v);
    // The run time is tested before the verdict, so a record marked passed but without LastRun
    // still counts as missing.
    if (record == nullptr || !record->LastRun) {
      s.missing.push_back(v);
    } else if (!IsCurrentRoundResult(milestone, *record)) {
      s.stale.push_back(v);
    } else if (record->Passed) {
      s.passed.push_back(v);
    } else {
      s.failed.push_back(v);
    }
  }
  return s;
}

Json ToJson(const VerificationStanding& s) {
  return SortedObject({{"verifiers", s.verifiers},
                       {"passed", s.passed},
                       {"failed", s.failed},
                       {"missing", s.missing},
                       {"stale", s.stale}});
}

MissionProgress ProgressOf(const Mission& mission, const std::vector<Milestone>& milestones) {
  MissionProgress p;
  for (const Milestone& m : milestones) {
    if (m.State == kMilestoneCompleted) ++p.completed;
  }
  // An empty plan list still counts as a list and gives a total of 0, whatever records were
  // loaded.
  if (mission.Plan && mission.Plan->Milestones) {
    p.total = static_cast<long long>(mission.Plan->Milestones->size());
  } else {
    p.total = static_cast<long long>(milestones.size());
  }
  return p;
}

Json ToJson(const MissionProgress& p) {
  return SortedObject({{"completed", p.completed}, {"total", p.total}});
}

}  // namespace kestrom::lr::state
