// Plan commands: approve-plan, update-plan, add-milestone, remove-milestone, show-plan.
#include <fmt/format.h>

#include <algorithm>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/plan_approval.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {

using state::Milestone;
using state::Mission;
using state::StorageManager;

namespace {

// A path of "-" reads standard input, so a file really named "-" has to be given as "./-". The
// callers add their own context to a failure, because this function does not say which file was
// wanted.
Result<std::string> readFileOrStdin(const std::string& path) {
  if (path == "-") return ReadStdin();
  return ReadFile(path);
}

// Gives JSON null when there is no plan or no milestone list, and an array, possibly empty, when
// the list exists. The printed report thus keeps "no list yet" apart from "a list with nothing in
// it".
Json planMilestoneIds(const Mission& mission) {
  if (!mission.Plan || !mission.Plan->Milestones) return Json(nullptr);
  return Json(*mission.Plan->Milestones);
}

// Unlike planMilestoneIds, this folds a missing plan, a missing list and an empty list into one
// empty vector. The result is a copy, so runMissionRemoveMilestone can erase from it without
// touching the mission until it assigns the list back.
std::vector<std::string> planIdList(const Mission& mission) {
  if (!mission.Plan || !mission.Plan->Milestones) return {};
  return *mission.Plan->Milestones;
}

// Returns nullptr when the key is absent, otherwise a pointer into m.Metadata. The pointer dies
// when that entry is erased, so it must be used up before the metadata is edited.
const Json* metadataValue(const Milestone& m, const std::string& key) {
  auto it = m.Metadata.find(key);
  return it == m.Metadata.end() ? nullptr : &it->second;
}

// The JSON report of approve-plan and update-plan: the mission and its plan's milestones, the
// members given, and the definition.md write failures when there are any.
Result<void> printPlanJson(const Mission& mission,
                           const std::vector<state::definitionWriteWarning>& warnings,
                           std::vector<std::pair<std::string, Json>> data) {
  data.emplace_back("mission_id", mission.MissionID);
  data.emplace_back("milestone_count", static_cast<long long>(planIdList(mission).size()));
  data.emplace_back("milestone_ids", planMilestoneIds(mission));
  if (!warnings.empty()) data.emplace_back("warnings", state::ToJson(warnings));
  return PrintSuccess(SortedObject(std::move(data)));
}

// Matches ApprovalPrinter so that approveAndReport can call it. The JSON form adds only the two
// approval members to what printPlanJson reports, and approved_at is the plan's CreatedAt, or an
// empty string without a plan.
Result<void> printApproval(const Mission& mission,
                           const std::vector<state::definitionWriteWarning>& warnings, bool json) {
  if (json) {
    return printPlanJson(mission, warnings,
                         {{"approved", true},
                          {"approved_at", mission.Plan ? mission.Plan->CreatedAt : std::string()}});
  }
  const auto ids = planIdList(mission);
  Out(fmt::format("Plan approved: {} milestone(s)\n", ids.size()));
  // The number in brackets is the position in the plan's list, counted from 0, which is the
  // numbering that --index and depends_on use.
  for (std::size_t i = 0; i < ids.size(); ++i) Out(fmt::format("  [{}] {}\n", i, ids[i]));
  if (!warnings.empty()) {
    Out(fmt::format("Warnings: {} definition.md write failure(s) (mission still approved)\n",
                    warnings.size()));
  }
  return {};
}

// Serves two paths of update-plan: a plan approved just now, and a plan that was approved before,
// which is reported with no warnings. The JSON form therefore adds no members of its own to the
// common ones.
Result<void> printPlanUpdated(const Mission& mission,
                              const std::vector<state::definitionWriteWarning>& warnings,
                              bool json) {
  if (json) return printPlanJson(mission, warnings, {});
  const auto ids = planIdList(mission);
  Out(fmt::format("Mission plan updated: {}\n", mission.MissionID));
  Out(fmt::format("Milestones created: {}\n", ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) Out(fmt::format("  [{}] {}\n", i, ids[i]));
  if (!warnings.empty()) {
    Out(fmt::format("Warnings: {} definition.md write failure(s)\n", warnings.size()));
  }
  return {};
}

using ApprovalPrinter = Result<void> (*)(const Mission&,
                                         const std::vector<state::definitionWriteWarning>&, bool);

// Approves the plan and reports the outcome: print's report when approved, else the gate's
// verdict and the refusal.
Result<void> approveAndReport(const StorageManager& store, Mission& mission, bool json,
                              const guide::PendingPlanDocuments* pending, ApprovalPrinter print) {
  KESTROM_TRY_ASSIGN(auto outcome, guide::approvePlan(store, mission, pending));
  // A refusal by the gate arrives as a value in outcome, while a real failure has already returned
  // through the macro above. Keeping the two apart lets the verdict be printed in the format the
  // caller asked for.
  if (outcome.blocked) return ReportPlanNotReady(json, *outcome.blocked);
  return print(mission, outcome.warnings, json);
}

// Stages the plan text as mission-plan.md and the plan header pointing at it. The document's
// place is checked and made now, so that those failures end the command before anything is
// written.
Result<void> stagePlanContent(Mission& mission, const std::string& content,
                              guide::PendingPlanDocuments& pending) {
  KESTROM_TRY(state::requirePlanDraft(mission));
  // The caller passes over an empty string without an error, so this catches text that is present
  // but holds only whitespace.
  if (TrimSpace(content).empty()) return Fail("content is empty after trimming whitespace");
  const std::string dir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  const std::string path = JoinPath({dir, "mission-plan.md"});
  // This must come before MkdirAll: otherwise a workspace path that leads elsewhere could have a
  // directory created outside the workspace before the check refuses it.
  KESTROM_TRY_WRAP(state::CheckInsideWorkspace(mission.Workspace, path), "write mission-plan.md");
  KESTROM_TRY_WRAP(MkdirAll(dir), "create workspace LR dir");
  pending.change.SaveWorkspaceDoc(state::DocumentKind::kMissionPlan, "mission-plan.md", content);
  // The text is kept beside the staged change because runMissionUpdatePlan hands pending to
  // guide::approvePlan, and at that point the document has not been committed by this file.
  pending.plan_text = content;
  // An existing plan header is kept and only its path is replaced, so milestones already listed in
  // it survive a new plan text.
  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);
  mission.UpdatedAt = NowRFC3339();
  // Staged last, once the path and the time are set, so that the staged record carries both.
  pending.change.SaveMission(mission);
  return {};
}

// Stages the definitions as the workspace milestones.json draft, checked as mission-plan.md is.
Result<void> stageMilestonesDraft(
    const Mission& mission, const std::optional<std::vector<state::MilestoneDefinition>>& defs,
    guide::PendingPlanDocuments& pending) {
  const std::string dir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  const std::string path = JoinPath({dir, "milestones.json"});
  // Returned without context of its own, since runMissionUpdatePlan wraps whatever this function
  // fails with.
  if (auto inside = state::CheckInsideWorkspace(mission.Workspace, path); !inside) return inside;
  KESTROM_TRY_WRAP(MkdirAll(dir), "ensure workspace dir");
  std::string text = guide::milestonesDraftText(defs);
  // Staging has to precede the move in the next statement; the other way round, the change would
  // be given a moved-from string.
  pending.change.SaveWorkspaceDoc(state::DocumentKind::kDraftPlan, "milestones.json", text);
  pending.milestones_text = std::move(text);
  return {};
}

// The outcome of shifting one depends_on list. The field changed decides whether the record needs
// an edit at all, and list is looked at only when it is true. With milestone 2 removed, [0,1]
// gives changed false, [1,4] gives changed true with [1,3], and [2] gives changed true with no
// list.
struct ShiftedDependsOn {
  std::optional<std::vector<long long>> list;  // nullopt: remove the entry
  bool changed = false;
};

// The dependency list after the milestone at removed has gone: later indices move down by one,
// the removed one is dropped.
Result<ShiftedDependsOn> shiftDependsOnAfterRemoval(const Json* value, long long removed) {
  // Fails when the metadata is malformed, so a damaged list is never rewritten as if it had been
  // understood.
  KESTROM_TRY_ASSIGN(auto deps, state::DependsOnFromMetadata(value));
  ShiftedDependsOn out;
  // With nothing to shift, changed stays false and the caller leaves the entry as it is, even when
  // it is an empty list.
  if (!deps.present || deps.indices.empty()) return out;
  std::vector<long long> shifted;
  for (long long d : deps.indices) {
    if (d < removed) {
      shifted.push_back(d);
    } else if (d > removed) {
      // The milestone that stood at d now stands one place lower. After the removal of index 1, a
      // dependency on 3 must read 2 to mean the same milestone.
      shifted.push_back(d - 1);
      out.changed = true;
    } else {
      // The dependency on the removed milestone is dropped. In runMissionRemoveMilestone,
      // refuseRemoveIfDependedOn has already refused such a list, so what that caller sees here is
      // only the shifting.
      out.changed = true;
    }
  }
  // When nothing is left, list stays nullopt, which tells the caller to erase the entry rather
  // than store an empty array.
  if (!shifted.empty()) out.list = std::move(shifted);
  return out;
}

// The records of the plan except the one at removed, in plan order, once none of them depends on
// it.
Result<std::vector<Milestone>> refuseRemoveIfDependedOn(const StorageManager& store,
                                                        const Mission& mission, long long removed) {
  const auto ids = planIdList(mission);
  std::vector<Milestone> remaining;
  remaining.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The record to be removed is not loaded, so its own state, even an unreadable one, does not
    // stand in the way of removing it.
    if (static_cast<long long>(i) == removed) continue;
    KESTROM_TRY_ASSIGN_WRAP(auto m, store.LoadMilestone(mission.MissionID, ids[i]),
                            fmt::format("scan dependents on milestone {}", ids[i]));
    auto deps = state::DependsOnFromMetadata(metadataValue(m, "depends_on"));
    // A list that cannot be read might name the removed milestone, so the removal is refused
    // instead of assuming that it does not.
    if (!deps) {
      return Failf(
          "milestone {} has malformed depends_on metadata: {} (fix the milestone file "
          "before removing)",
          ids[i], deps.error().message());
    }
    if (deps->present &&
        std::find(deps->indices.begin(), deps->indices.end(), removed) != deps->indices.end()) {
      return Failf(
          "cannot remove milestone at index {}: milestone[{}] ({}) depends on it; remove the "
          "dependent first or rewrite its depends_on",
          removed, i, ids[i]);
    }
    // Pushed in plan order, so remaining[i] belongs to the i-th id once the removed one is erased.
    // The re-indexing in runMissionRemoveMilestone depends on that match.
    remaining.push_back(std::move(m));
  }
  return remaining;
}

// The mission under its lock while its plan is still a draft, for the edits of a draft plan.
Result<workspace::LockedMission> openDraftForUpdate(const RunContext& run,
                                                    const StorageManager& store,
                                                    std::string_view mission_id) {
  auto locked = workspace::OpenMissionForUpdate(run, store, mission_id);
  if (!locked) return locked;
  KESTROM_TRY(state::requirePlanDraft(locked->mission));
  return locked;
}

}  // namespace

// Approves a plan whose documents are already in place. No pending documents are passed, because
// this command stages none itself; the plan header and approval are left to approveAndReport.
Result<void> runMissionApprovePlan(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto locked,
                     workspace::OpenMissionForUpdate(run, store, flags.String("mission-id")));
  return approveAndReport(store, locked.mission, flags.Bool("json"), nullptr, printApproval);
}

// Takes a whole plan in one file: stages its text, stages its milestone definitions, then asks for
// approval. The order matters to the error paths, because refuse writes whatever was staged before
// the step that failed.
Result<void> runMissionUpdatePlan(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto locked,
                     workspace::OpenMissionForUpdate(run, store, flags.String("mission-id")));
  // A reference into locked, which must therefore stay in scope until the command has finished
  // with the mission.
  Mission& mission = locked.mission;
  const bool json = flags.Bool("json");

  KESTROM_TRY_ASSIGN_WRAP(auto bytes, readFileOrStdin(flags.String("plan-file")), "read plan file");
  KESTROM_TRY_ASSIGN_WRAP(auto doc, Decode(bytes), "parse plan file");
  KESTROM_TRY_WRAP(state::CheckPlanFileShape(doc), "parse plan file");

  // The documents, the plan header and the approval are one change. When the definitions or
  // the approval are refused, the documents staged so far are still written, so the agent finds
  // them in the workspace and can fix milestones.json and run approve-plan.
  guide::PendingPlanDocuments pending{state::MissionChange(mission.MissionID, mission.Workspace),
                                      std::nullopt, std::nullopt};
  // Ends the command with the given error after committing what has been staged, or at once when
  // nothing has. If that commit fails too, its error is returned in place of the original one.
  auto refuse = [&](const Error& e) -> Result<void> {
    if (!pending.change.Empty()) {
      KESTROM_TRY(guide::commitPlanChange(store, pending.change));
    }
    return std::unexpected(e);
  };
  // The content member is optional: an absent, non-string or empty one leaves the plan text alone.
  if (const Json* c = FindKey(doc, "content"); c != nullptr && c->is_string()) {
    if (const std::string& content = c->get_ref<const std::string&>(); !content.empty()) {
      // Returns directly instead of going through refuse, since every failure in stagePlanContent
      // happens before it stages anything.
      KESTROM_TRY(stagePlanContent(mission, content, pending));
    }
  }

  // Only a missing member is refused here. An explicit null goes on and becomes an absent list
  // further down.
  const Json* defs_value = FindKey(doc, "milestones_def");
  if (defs_value == nullptr) {
    return refuse(Error(
        "plan file must contain a `milestones_def` array; the legacy `milestones` ID-array shape "
        "was retired in 9.3 (write workspace milestones.json directly + run approve-plan)"));
  }
  auto re_encoded = Decode(EncodeCompact(*defs_value));
  if (!re_encoded) return refuse(Wrap(re_encoded.error(), "marshal milestones_def").error());
  auto decoded = state::MilestoneDefinitionsFromJson(*re_encoded);
  // From here refuse matters: a plan text staged above is still written although the definitions
  // beside it cannot be parsed.
  if (!decoded) return refuse(Wrap(decoded.error(), "parse milestones_def").error());
  std::optional<std::vector<state::MilestoneDefinition>> defs;
  // A null stays nullopt, apart from an empty array, and milestonesDraftText receives that
  // difference.
  if (!re_encoded->is_null()) defs = std::move(*decoded);

  // A retried submission against an approved plan reports that plan and leaves the frozen
  // milestones.json alone.
  if (mission.Plan && mission.Plan->Approved) {
    return printPlanUpdated(mission, {}, json);
  }

  if (auto staged = stageMilestonesDraft(mission, defs, pending); !staged) {
    return refuse(
        Wrap(staged.error(), "seed workspace milestones.json from legacy update-plan").error());
  }
  // From this point the commit is left to guide::approvePlan, which receives pending, so that
  // documents, header and approval can go in together.
  return approveAndReport(store, mission, json, &pending, printPlanUpdated);
}

// Adds one milestone at the end of a draft plan. The files are read and parsed before the change
// is built, so bad input leaves the records as they were.
Result<void> runMissionAddMilestone(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto locked, openDraftForUpdate(run, store, flags.String("mission-id")));
  Mission& mission = locked.mission;

  KESTROM_TRY_ASSIGN_WRAP(auto description, readFileOrStdin(flags.String("description-file")),
                          "read description file");

  state::MilestoneDefinition def;
  def.Name = flags.String("name");
  def.Description = std::move(description);
  def.Complexity = flags.String("complexity");
  // Without the flag, DependsOn stays unset instead of becoming an empty list.
  if (const auto& deps = flags.IntList("depends-on"); !deps.empty()) def.DependsOn = deps;

  if (const auto& criteria_file = flags.String("criteria-file"); !criteria_file.empty()) {
    KESTROM_TRY_ASSIGN_WRAP(auto bytes, readFileOrStdin(criteria_file), "read criteria file");
    // Shared by both steps below, so input that is not JSON and JSON of the wrong shape give the
    // user the same hint.
    constexpr std::string_view kCriteriaContext =
        "parse criteria file (must be a JSON array of strings)";
    KESTROM_TRY_ASSIGN_WRAP(auto doc, Decode(bytes), kCriteriaContext);
    KESTROM_TRY_ASSIGN_WRAP(auto criteria, state::CriteriaFromJson(doc), kCriteriaContext);
    def.AcceptanceCriteria = std::move(criteria);
  }

  KESTROM_TRY_ASSIGN_WRAP(auto existing, store.LoadAllMilestones(mission.MissionID),
                          "load existing milestones");
  // The new index is the number of existing records: with three milestones at 0, 1 and 2 the new
  // one gets 3. The mission is held for update, so the count is not expected to move before the
  // commit.
  const auto index = static_cast<long long>(existing.size());

  // The record, its event and the plan naming it are one change.
  state::MissionChange change(mission.MissionID, mission.Workspace);
  KESTROM_TRY_ASSIGN(auto id, guide::createOneMilestone(change, mission.MissionID, index, def));

  // The first milestone may arrive before any plan header or list exists, so both are made on
  // demand before the id is appended.
  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  if (!mission.Plan->Milestones) mission.Plan->Milestones = std::vector<std::string>{};
  mission.Plan->Milestones->push_back(id);
  mission.UpdatedAt = NowRFC3339();
  change.SaveMission(mission);
  // Nothing is printed before this succeeds, so a reported milestone is one that was committed.
  KESTROM_TRY(state::CommitMissionChange(store, change));

  if (flags.Bool("json")) {
    return PrintSuccess(SortedObject(Members{{"milestone_id", id}, {"index", index}}));
  }
  Out(fmt::format("Milestone added at index {}: {}\n", index, id));
  return {};
}

// Removes a milestone and closes the gap it leaves. Later records move down one index, and
// dependency lists follow, so that list position, Index and depends_on keep naming the same
// milestones.
Result<void> runMissionRemoveMilestone(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN(auto locked, openDraftForUpdate(run, store, flags.String("mission-id")));
  Mission& mission = locked.mission;

  const long long removed = flags.Int("index");
  auto ids = planIdList(mission);
  const auto count = static_cast<long long>(ids.size());
  // Without a plan the count is 0 and each index is already out of range; the explicit test also
  // guards the use of mission.Plan below.
  if (!mission.Plan || removed < 0 || removed >= count) {
    return Failf("--index {} is out of range (have {} milestones)", removed, count);
  }
  // Loaded once: the check reads every other record, and so does the re-indexing.
  KESTROM_TRY_ASSIGN(auto remaining, refuseRemoveIfDependedOn(store, mission, removed));

  // The deletion, the re-indexed records and the shortened plan are one change.
  state::MissionChange change(mission.MissionID, mission.Workspace);
  // Copied before the erase below, because both the report and the deletion still need it.
  const std::string removed_id = ids[static_cast<std::size_t>(removed)];
  change.DeleteMilestone(removed_id);
  // After this, ids and remaining line up position by position, which the loop and its error
  // message use.
  ids.erase(ids.begin() + removed);
  mission.Plan->Milestones = ids;

  for (std::size_t i = 0; i < remaining.size(); ++i) {
    Milestone& m = (remaining)[i];
    bool changed = false;
    // Compares with the position instead of subtracting one. Removing index 1 of four leaves the
    // records 0, 2 and 3, which become 0, 1 and 2; the first already fits.
    if (m.Index != static_cast<long long>(i)) {
      m.Index = static_cast<long long>(i);
      changed = true;
    }
    // The removed index is in the old numbering, as are the stored dependencies, so each list must
    // be shifted exactly once. With index 1 removed, [0,2] becomes [0,1].
    auto shifted = shiftDependsOnAfterRemoval(metadataValue(m, "depends_on"), removed);
    if (!shifted) {
      // Returning here discards the change before its commit, so records already renumbered in
      // memory are not written.
      return Wrap(shifted.error(),
                  fmt::format("milestone {} has malformed depends_on metadata", ids[i]));
    }
    if (shifted->changed) {
      if (shifted->list) {
        m.Metadata["depends_on"] = Json(*shifted->list);
      } else {
        m.Metadata.erase("depends_on");
      }
      changed = true;
    }
    // A record whose index and dependencies both stay the same is not staged and keeps its
    // UpdatedAt.
    if (changed) {
      m.UpdatedAt = NowRFC3339();
      change.SaveMilestone(m);
    }
  }

  mission.UpdatedAt = NowRFC3339();
  change.SaveMission(mission);
  KESTROM_TRY(state::CommitMissionChange(store, change));

  if (flags.Bool("json")) {
    return PrintSuccess(SortedObject(Members{
        {"removed_id", removed_id}, {"remaining_count", static_cast<long long>(ids.size())}}));
  }
  Out(fmt::format("Removed milestone at index {}: {} ({} remaining)\n", removed, removed_id,
                  ids.size()));
  return {};
}

// Loads the mission without opening it for update, since it changes nothing. Milestones go one at
// a time into a listing, which is told up front whether JSON is wanted.
Result<void> runMissionShowPlan(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(flags.String("mission-id")),
                          "load mission");
  const bool json = flags.Bool("json");
  MilestoneListing listed(json);
  auto visited = store.VisitMilestones(mission.MissionID, [&](Milestone& m) { listed.Add(m); });
  // Checked before any output, so a failed load does not leave half a report on the screen.
  if (!visited) return Wrap(visited.error(), "load milestones");

  if (json) {
    std::string mission_id, plan;
    JsonWriter(mission_id, 2, 2).String(mission.MissionID);
    JsonWriter(plan, 2, 2).Value(mission.Plan ? state::ToJson(*mission.Plan) : Json(nullptr));
    // Each member is passed as text that is already rendered, hence the two JsonWriter strings
    // above. A mission without a plan gives a null plan.
    return PrintSuccessMembers(
        {{"milestones", listed.Text(*visited)}, {"mission_id", {mission_id}}, {"plan", {plan}}});
  }

  Out(fmt::format("Mission: {}\n", mission.MissionID));
  if (!mission.Plan) {
    Out("Plan: not initialised\n");
    // The text form ends here without listing milestones, while the JSON form gives them either
    // way.
    return {};
  }
  Out(fmt::format("Plan approved: {}\n", mission.Plan->Approved ? "true" : "false"));
  if (!mission.Plan->WorkspacePath.empty()) {
    Out(fmt::format("Plan file: {} (Read this file for plan content)\n",
                    mission.Plan->WorkspacePath));
  }
  auto sorted = std::move(listed.Kept());
  // Records are visited in the store's order, so they are sorted by Index for display; the stable
  // sort keeps the visiting order for equal indices.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Milestone& a, const Milestone& b) { return a.Index < b.Index; });
  Out(fmt::format("Milestones ({}):\n", sorted.size()));
  for (const auto& m : sorted) {
    Out(fmt::format("  [{}] {} — {} [{}]\n", m.Index, m.MilestoneID, state::DisplayName(&m),
                    m.State));
  }
  return {};
}

}  // namespace kestrom::lr::commands

namespace kestrom::lr::commands {

namespace {

// "milestone[1] \"Command line\" verifiers[1]: " for a definition's problem; "" for the file's.
std::string problemLocation(const state::PlanProblem& p) {
  // Without an index the problem belongs to the whole file, and any Name or Field is left out. The
  // index counts from 0, so milestone[1] is the second definition.
  if (!p.Index) return "";
  std::string where = fmt::format("milestone[{}]", *p.Index);
  if (p.Name) where.append(" ").append(Quote(*p.Name));
  if (p.Field) where.append(" ").append(*p.Field);
  where += ": ";
  return where;
}

}  // namespace

// Checks the plan files without approving or writing anything.
Result<void> runMissionValidatePlan(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(flags.String("mission-id")),
                          "load mission");
  const guide::PlanValidation v = guide::validatePlanFiles(mission);

  if (flags.Bool("json")) {
    // With --json an invalid plan is still a successful answer, so the reader must look at valid.
    // The text form ends in an error instead.
    return PrintSuccess(SortedObject(Members{{"valid", v.Valid()},
                                             {"approved", v.approved},
                                             {"errors", state::ToJson(v.errors)},
                                             {"warnings", state::ToJson(v.warnings)}}));
  }
  std::string text;
  for (const auto& e : v.errors) text += "error: " + problemLocation(e) + e.Message + "\n";
  for (const auto& w : v.warnings) text += "warning: " + problemLocation(w) + w.Message + "\n";
  const std::string counts = fmt::format("{} milestone(s), {} error(s), {} warning(s)",
                                         v.definitions, v.errors.size(), v.warnings.size());
  if (v.approved) {
    text += fmt::format("Plan is approved; frozen milestones.json {}: {}\n",
                        v.Valid() ? "is valid" : "has problems", counts);
  } else {
    text += fmt::format("Plan is {}: {}\n", v.Valid() ? "valid" : "invalid", counts);
  }
  Out(text);
  // Failing comes after Out, so the list of problems is printed before the command ends with an
  // error.
  if (!v.Valid()) return Fail("plan is invalid");
  return {};
}

}  // namespace kestrom::lr::commands
