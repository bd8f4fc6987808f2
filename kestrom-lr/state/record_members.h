// Each stored record's member list: every member's key, whether the writers leave it out while
// it is empty, and the member itself, in the order the writers write them. Every codec of the
// records (both decoders, ToJson, the streaming writer in types.cpp) is driven by it, and so are
// the tests' generated records: a new stored member is one entry here plus its field in types.h.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "common/json.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// One stored member of a record: its key, as the readers match it and the writers write it, and
// whether the writers leave it out while it holds its zero value (empty, 0 or none), so records
// that never needed the member keep their bytes.
struct Field {
  std::string_view name;
  JsonWriter::PlainKey key;
  bool omit_empty;
};

enum class Omit : bool { kNever, kWhenEmpty };

consteval Field Member(std::string_view name, Omit omit = Omit::kNever) {
  return {name, operator""_key(name.data(), name.size()), omit == Omit::kWhenEmpty};
}

// R is the record, const or not.
template <typename R, typename Record>
concept RecordOf = std::same_as<std::remove_const_t<R>, Record>;

// Each record's member list, in the order the writers write them: every codec (both decoders,
// ToJson, the streaming writer) is driven by it, so a new stored member is one entry here plus
// its type. Both decoders read a record by its list, so the general one reports the first
// refused member in this order; visit returns false to stop.
template <RecordOf<MissionPlan> R, typename Visit>
bool VisitMembers(R& p, Visit&& visit) {
  return visit(Member("approved"), p.Approved) && visit(Member("milestones"), p.Milestones) &&
         visit(Member("created_at"), p.CreatedAt) &&
         visit(Member("workspace_path", Omit::kWhenEmpty), p.WorkspacePath);
}

template <RecordOf<Mission> R, typename Visit>
bool VisitMembers(R& m, Visit&& visit) {
  return visit(Member("mission_id"), m.MissionID) && visit(Member("workspace"), m.Workspace) &&
         visit(Member("description"), m.Description) && visit(Member("state"), m.State) &&
         visit(Member("plan"), m.Plan) &&
         visit(Member("current_milestone_index"), m.CurrentMilestoneIndex) &&
         visit(Member("created_at"), m.CreatedAt) && visit(Member("updated_at"), m.UpdatedAt) &&
         visit(Member("timeout_seconds"), m.TimeoutSeconds) &&
         visit(Member("metadata"), m.Metadata) &&
         visit(Member("pending_checkpoints", Omit::kWhenEmpty), m.PendingCheckpoints);
}

template <RecordOf<PendingCheckpoint> R, typename Visit>
bool VisitMembers(R& c, Visit&& visit) {
  return visit(Member("milestone_id"), c.MilestoneID) && visit(Member("title"), c.Title) &&
         visit(Member("error", Omit::kWhenEmpty), c.Error);
}

template <RecordOf<MilestonePlan> R, typename Visit>
bool VisitMembers(R& p, Visit&& visit) {
  return visit(Member("content"), p.Content) && visit(Member("approved"), p.Approved) &&
         visit(Member("files_to_change"), p.FilesToChange) &&
         visit(Member("created_at"), p.CreatedAt);
}

template <RecordOf<VerifierRecord> R, typename Visit>
bool VisitMembers(R& r, Visit&& visit) {
  // A milestone that never went through FIXING keeps records without "round".
  return visit(Member("passed"), r.Passed) && visit(Member("last_run"), r.LastRun) &&
         visit(Member("round", Omit::kWhenEmpty), r.Round);
}

template <RecordOf<Verification> R, typename Visit>
bool VisitMembers(R& v, Visit&& visit) {
  return visit(Member("results"), v.Results);
}

template <RecordOf<SessionRecord> R, typename Visit>
bool VisitMembers(R& s, Visit&& visit) {
  return visit(Member("phase"), s.Phase) && visit(Member("session_id"), s.SessionID) &&
         visit(Member("started_at"), s.StartedAt) && visit(Member("ended_at"), s.EndedAt);
}

template <RecordOf<PendingExchange> R, typename Visit>
bool VisitMembers(R& p, Visit&& visit) {
  return visit(Member("kind"), p.Kind) && visit(Member("phase"), p.Phase) &&
         visit(Member("session_id"), p.SessionID) &&
         visit(Member("prompt_digest"), p.PromptDigest) &&
         visit(Member("started_at"), p.StartedAt) && visit(Member("pid"), p.Pid) &&
         visit(Member("process_start"), p.ProcessStart) &&
         visit(Member("reason", Omit::kWhenEmpty), p.Reason);
}

template <RecordOf<Milestone> R, typename Visit>
bool VisitMembers(R& m, Visit&& visit) {
  return visit(Member("milestone_id"), m.MilestoneID) && visit(Member("mission_id"), m.MissionID) &&
         visit(Member("index"), m.Index) && visit(Member("name"), m.Name) &&
         visit(Member("description"), m.Description) && visit(Member("state"), m.State) &&
         visit(Member("critical"), m.Critical) && visit(Member("complexity"), m.Complexity) &&
         visit(Member("max_fix_attempts"), m.MaxFixAttempts) &&
         visit(Member("verifiers", Omit::kWhenEmpty), m.Verifiers) &&
         visit(Member("plan"), m.Plan) && visit(Member("verification"), m.Verification) &&
         visit(Member("output_summary"), m.OutputSummary) &&
         visit(Member("fix_attempts"), m.FixAttempts) &&
         visit(Member("verify_round"), m.VerifyRound) &&
         visit(Member("retries", Omit::kWhenEmpty), m.Retries) &&
         visit(Member("sessions"), m.Sessions) &&
         visit(Member("pending_exchange", Omit::kWhenEmpty), m.PendingExchange) &&
         visit(Member("created_at"), m.CreatedAt) && visit(Member("updated_at"), m.UpdatedAt) &&
         visit(Member("metadata"), m.Metadata);
}

template <RecordOf<Event> R, typename Visit>
bool VisitMembers(R& e, Visit&& visit) {
  return visit(Member("event_id"), e.EventID) && visit(Member("timestamp"), e.Timestamp) &&
         visit(Member("mission_id"), e.MissionID) &&
         visit(Member("milestone_id", Omit::kWhenEmpty), e.MilestoneID) &&
         visit(Member("event_type"), e.EventType) && visit(Member("data"), e.Data);
}

template <typename T>
concept StoredRecord = std::same_as<T, Mission> || std::same_as<T, MissionPlan> ||
                       std::same_as<T, Milestone> || std::same_as<T, MilestonePlan> ||
                       std::same_as<T, Verification> || std::same_as<T, VerifierRecord> ||
                       std::same_as<T, SessionRecord> || std::same_as<T, PendingExchange> ||
                       std::same_as<T, PendingCheckpoint> || std::same_as<T, Event>;

}  // namespace kestrom::lr::state
