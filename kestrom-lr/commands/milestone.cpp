// milestone create / status / list / update-plan.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/brief.h"
#include "kestrom-lr/session/harvest.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {

namespace {

using state::Milestone;
using state::StorageManager;

// Starts from an explicit array, so an empty list comes out as [] and not as null.
Json StringListJson(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// "⊗ NOT RUN" for a verifier that never ran, else its verdict with the time it was recorded.
std::string getVerifyStatus(bool passed, const std::optional<std::string>& last_run) {
  // Without a recorded time the passed flag is ignored, so a default false does not show up as a
  // failure.
  if (!last_run) return "⊗ NOT RUN";
  return passed ? fmt::format("✓ PASSED ({})", *last_run) : fmt::format("✗ FAILED ({})", *last_run);
}

}  // namespace

// Checks the flags, builds the record in memory and commits it together with its creation event.
// Output comes only after the commit has succeeded, so a printed identifier names a saved
// milestone.
Result<void> runMilestoneCreate(const RunContext& /*run*/, const Flags& flags) {
  KESTROM_TRY_ASSIGN(auto complexity, state::ParseMilestoneComplexity(flags.String("complexity")));
  const long long max_fix_attempts = flags.Int("max-fix-attempts");
  if (max_fix_attempts < 0) return Fail("--max-fix-attempts must be >= 0");

  // Trimming comes first so that leading blanks cannot hide a prefix. The length limit is then
  // applied to the name without the prefix.
  std::string name = state::StripMilestonePrefix(TrimSpace(flags.String("name")));
  auto [truncated, was_cut] = state::TruncateMilestoneName(name);
  if (was_cut) {
    WriteWarning(fmt::format("--name exceeded {} characters, truncated from {} to {}",
                             state::MaxMilestoneNameLength, Quote(name), Quote(truncated)));
  }

  const std::string& mission_id = flags.String("mission-id");
  const std::string& description = flags.String("description");
  const long long index = flags.Int("index");
  Milestone milestone =
      state::NewMilestone(mission_id, truncated, description, index, flags.Bool("critical"));
  milestone.Complexity = complexity;
  // 0 means no choice was made and takes the default for the complexity. So -1 was rejected above,
  // 0 gives the default and 3 stays 3.
  milestone.MaxFixAttempts = max_fix_attempts >= 1
                                 ? max_fix_attempts
                                 : state::DefaultMaxFixAttemptsForComplexity(complexity);
  const std::vector<std::string>& criteria = flags.StringList("acceptance-criteria");
  // The metadata key is written only when there are criteria, while the event and the JSON output
  // carry an empty list.
  if (!criteria.empty()) milestone.Metadata["acceptance_criteria"] = StringListJson(criteria);

  const auto store = StorageManager::NewStorageManager();
  state::Event event = state::NewEvent(mission_id, milestone.MilestoneID, state::kMilestoneCreated,
                                       {{"description", description},
                                        {"index", index},
                                        {"complexity", milestone.Complexity},
                                        {"max_fix_attempts", milestone.MaxFixAttempts},
                                        {"acceptance_criteria", StringListJson(criteria)}});
  // The mission identifier is checked before the change is built, so a bad one writes nothing. The
  // inner wrap is applied first, so the message reads "save milestone: create milestone dir: ...".
  if (auto ok = state::ValidateID("mission", mission_id); !ok) {
    return Wrap(Wrap(ok.error(), "create milestone dir").error(), "save milestone");
  }
  // The record and its event are one change; the record has no workspace document.
  state::MissionChange change(mission_id, "");
  change.SaveMilestone(milestone);
  change.AppendEvent(event);
  KESTROM_TRY(state::CommitMissionChange(store, change));

  if (flags.Bool("json")) {
    return PrintSuccess(SortedObject(Members{{"milestone_id", milestone.MilestoneID},
                                             {"state", milestone.State},
                                             {"description", milestone.Description},
                                             {"complexity", milestone.Complexity},
                                             {"max_fix_attempts", milestone.MaxFixAttempts},
                                             {"acceptance_criteria", StringListJson(criteria)},
                                             {"created_at", milestone.CreatedAt}}));
  }
  std::string text = fmt::format("Milestone created: {}\n", milestone.MilestoneID);
  text += fmt::format("State: {}\n", milestone.State);
  // The text shows effective values worked out from the record, while the JSON above prints the
  // stored fields.
  text += fmt::format("Complexity: {}\n", state::EffectiveComplexity(&milestone));
  text += fmt::format("Fix Budget: {} attempts\n", state::EffectiveMaxFixAttempts(&milestone));
  if (!criteria.empty()) {
    text += "Acceptance Criteria:\n";
    for (const std::string& criterion : criteria) text += fmt::format("  - {}\n", criterion);
  }
  Out(text);
  return {};
}

// Prints one milestone without changing it. The text is gathered in full and written with a single
// call at the end.
Result<void> runMilestoneStatus(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto located, workspace::LocateMilestone(store, flags.String("milestone-id")));
  const Milestone& m = located.milestone;

  if (flags.Bool("json")) return PrintSuccess(state::ToJson(m));

  std::string text = fmt::format("Milestone: {} (index {})\n", m.MilestoneID, m.Index);
  text += fmt::format("State: {}\n", m.State);
  text += fmt::format("Description: {}\n", m.Description);
  text += fmt::format("Critical: {}\n", m.Critical);
  text += fmt::format("Complexity: {}\n", state::EffectiveComplexity(&m));
  text += "\nVerification:\n";
  if (m.Verification) {
    // The effective verifiers drive the loop, not the stored results: a verifier without a result
    // still gets a line, and a result for a verifier outside that list is not shown.
    for (const std::string& verifier : state::EffectiveVerifiers(m)) {
      auto it = m.Verification->Results.find(verifier);
      // A missing entry and a null entry both mean that nothing was recorded. An entry that exists
      // but has no run time goes to getVerifyStatus and reads "NOT RUN" instead.
      if (it == m.Verification->Results.end() || !it->second) {
        text += fmt::format("  {}: not executed\n", verifier);
      } else {
        text += fmt::format("  {}: {}\n", verifier,
                            getVerifyStatus(it->second->Passed, it->second->LastRun));
      }
    }
  }
  text += "\n";
  text += fmt::format("Fix Attempts: {}/{}\n", m.FixAttempts, state::EffectiveMaxFixAttempts(&m));
  text += fmt::format("Verify Round: {}\n", m.VerifyRound);
  if (m.Sessions && !m.Sessions->empty()) {
    text += "\nSessions:\n";
    for (const state::SessionRecord& s : *m.Sessions) {
      text += fmt::format("  {}: {} ({} - {})\n", s.Phase, s.SessionID, s.StartedAt,
                          s.EndedAt ? *s.EndedAt : "running");
    }
  }
  Out(text);
  return {};
}

// Has two paths. The brief one loads all milestones and the mission, and the plain one visits the
// milestones one at a time and never loads the mission. An empty --state matches every milestone
// on both.
Result<void> runMilestoneList(const RunContext& /*run*/, const Flags& flags) {
  const std::string& mission_id = flags.String("mission-id");
  const auto store = StorageManager::NewStorageManager();
  const std::string& want_state = flags.String("state");
  if (flags.Bool("brief")) {
    KESTROM_TRY_ASSIGN_WRAP(auto loaded, store.LoadAllMilestones(mission_id), "load milestones");
    std::vector<Milestone> milestones;
    // Matches are copied rather than the others erased, because PrintBrief is given the filtered
    // list and the full one.
    for (const Milestone& m : loaded) {
      if (want_state.empty() || m.State == want_state) milestones.push_back(m);
    }
    KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(mission_id), "load mission");
    return PrintBrief(mission, guide::InIndexOrder(std::move(milestones)), loaded,
                      flags.Bool("json"));
  }

  const bool json = flags.Bool("json");
  MilestoneListing listed(json);
  auto visited = store.VisitMilestones(mission_id, [&](Milestone& m) {
    if (want_state.empty() || m.State == want_state) listed.Add(m);
  });
  // Checked before anything is printed, so a visit that fails midway gives an error and not a
  // partial list.
  if (!visited) return Wrap(visited.error(), "load milestones");
  const std::vector<Milestone>& milestones = listed.Kept();

  if (json) {
    std::string count;
    // The count is rendered to JSON text here and handed over next to the text the listing built.
    JsonWriter(count, 2, 2).Int(static_cast<long long>(listed.count()));
    return PrintSuccessMembers({{"count", {count}}, {"milestones", listed.Text(*visited)}});
  }
  std::string text =
      fmt::format("Found {} milestone(s) for mission {}\n", milestones.size(), mission_id);
  for (const Milestone& m : milestones) {
    text += fmt::format("\n{} (index {})\n", m.MilestoneID, m.Index);
    text += fmt::format("  State: {}\n", m.State);
    text += fmt::format("  Description: {}\n", m.Description);
    text += fmt::format("  Critical: {}\n", m.Critical);
  }
  Out(text);
  return {};
}

// Replaces the milestone's plan with the contents of a file. The state check and the file read
// both come before the record is touched, so a wrong state or an unreadable file leaves everything
// as it was.
Result<void> runMilestoneUpdatePlan(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto located,
                     workspace::OpenMilestoneForUpdate(run, store, flags.String("milestone-id")));
  // A reference, so the edits below land in located.milestone. Keep located alive to the end of
  // the function: it holds the mission's lock from the load through the save.
  Milestone& m = located.milestone;

  // Tested before the file is read, so a milestone in the wrong state reports that even when the
  // plan file is missing too.
  if (m.State != state::kMilestonePlanning) {
    return Failf("cannot update plan while milestone is in {} state", m.State);
  }
  KESTROM_TRY_ASSIGN_WRAP(auto content, ReadFile(flags.String("plan-file")), "read plan file");

  // Taken once, so the plan's creation time and the milestone's update time are identical.
  const std::string now = NowRFC3339();
  state::MilestonePlan plan;
  plan.Content = content;
  // A plan set here needs no separate approval step.
  plan.Approved = true;
  plan.FilesToChange = flags.StringList("files");
  plan.CreatedAt = now;
  // The old plan is replaced whole, with nothing merged from it. This is a copy, as plan is used
  // again for the document and the JSON output.
  m.Plan = plan;
  m.UpdatedAt = now;

  // The record and its plan.md are one change. Without its mission the plan is still saved, as
  // there is no workspace to write plan.md into; a mission that is there but cannot be read now
  // fails the command before anything changes, so the failure it reports is the whole outcome.
  auto mission = store.LoadMission(located.mission_id);
  if (!mission) {
    if (!mission.error().IsNotFound()) return Wrap(mission.error(), "load mission");
    KESTROM_TRY_WRAP(store.SaveMilestone(m), "save milestone");
    // The command still returns the error after this save, so a failure reported here does not
    // mean the plan was lost.
    return Wrap(mission.error(), "load mission");
  }
  state::MissionChange change(mission->MissionID, mission->Workspace);
  change.SaveMilestone(m);
  change.SaveWorkspaceDoc(state::DocumentKind::kMilestonePlan,
                          state::MilestoneDocPath(*mission, m, "plan.md"), plan.Content,
                          m.MilestoneID);
  // Failures come in two kinds. An error from the commit ends the command here, while documents
  // that could not be written come back as a list, are only warned about, and leave the command
  // successful.
  KESTROM_TRY_ASSIGN(auto failures, state::CommitMissionChange(store, change));
  session::WarnUnsavedDocuments(failures);

  if (flags.Bool("json")) {
    return PrintSuccess(
        SortedObject(Members{{"milestone_id", m.MilestoneID}, {"plan", state::ToJson(plan)}}));
  }
  Out(fmt::format("Milestone plan updated: {}\n", m.MilestoneID));
  return {};
}

}  // namespace kestrom::lr::commands
