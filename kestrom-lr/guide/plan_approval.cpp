#include "kestrom-lr/guide/plan_approval.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::guide {

using state::Milestone;
using state::MilestoneDefinition;
using state::Mission;
using state::StorageManager;

namespace {

constexpr std::string_view kFrozenReadme =
    "CLI-managed reference after `mission approve-plan`. Edits here have no effect on the state "
    "machine. To revise milestones, create a new mission.";

std::string workspaceDocPath(const Mission& mission, std::string_view file) {
  return JoinPath({state::WorkspaceLRDir(mission.Workspace, mission.MissionID), file});
}

// The text given, else the file's contents.
Result<std::string> givenOrRead(const std::optional<std::string>& given, const std::string& path) {
  if (given) return *given;
  return ReadFile(path);
}

// The record a definition becomes (not saved).
Result<Milestone> buildMilestone(const std::string& mission_id, long long index,
                                 const MilestoneDefinition& def) {
  KESTROM_TRY_ASSIGN(auto norm, state::normaliseMilestoneDef(index, def));
  Milestone m = state::NewMilestone(mission_id, norm.Name, norm.Description, index, false);
  m.Complexity = norm.Complexity;
  m.MaxFixAttempts = state::DefaultMaxFixAttemptsForComplexity(norm.Complexity);
  if (!norm.Verifiers.empty()) m.Verifiers = norm.Verifiers;
  if (def.AcceptanceCriteria && !def.AcceptanceCriteria->empty()) {
    m.Metadata["acceptance_criteria"] = Json(*def.AcceptanceCriteria);
  }
  if (def.DependsOn && !def.DependsOn->empty()) {
    m.Metadata["depends_on"] = Json(*def.DependsOn);
  }
  return m;
}

state::Event createdFromPlanEvent(const Milestone& m, const MilestoneDefinition& def) {
  state::Metadata data;
  data["name"] = m.Name;
  data["description"] = m.Description;
  data["acceptance_criteria"] =
      def.AcceptanceCriteria ? Json(*def.AcceptanceCriteria) : Json(nullptr);
  data["complexity"] = m.Complexity;
  data["depends_on"] = def.DependsOn ? Json(*def.DependsOn) : Json(nullptr);
  data["max_fix_attempts"] = m.MaxFixAttempts;
  data["verifiers"] = m.Verifiers.empty() ? Json(nullptr) : Json(m.Verifiers);
  return state::NewEvent(m.MissionID, m.MilestoneID, state::kMilestoneCreatedFromPlan,
                         std::move(data));
}

}  // namespace

std::string frozenMilestonesText(const std::vector<MilestoneDefinition>& defs) {
  Json frozen = Json::object();
  frozen["_readme"] = kFrozenReadme;
  frozen["milestones_def"] = state::ToJson(defs);
  return EncodeIndent(frozen) + "\n";
}

// The path of a milestone's definition.md below the mission's workspace directory.
std::string definitionDocPath(const Mission& mission, const Milestone& m) {
  return state::MilestoneDocPath(mission, m, "definition.md");
}

Result<std::string> createOneMilestone(state::MissionChange& change, const std::string& mission_id,
                                       long long index, const MilestoneDefinition& def) {
  KESTROM_TRY_ASSIGN(auto m, buildMilestone(mission_id, index, def));
  change.SaveMilestone(m);
  change.AppendEvent(createdFromPlanEvent(m, def));
  return m.MilestoneID;
}

Result<std::vector<Milestone>> loadExistingMilestones(const StorageManager& store,
                                                      std::string_view mission_id) {
  auto existing = store.LoadAllMilestones(mission_id);
  if (!existing) {
    return Wrap(Error(fmt::format("load existing milestones: {}", existing.error().message())),
                "clear existing milestones");
  }
  return existing;
}

Result<AppliedMilestones> stageMilestones(const StorageManager& store, Mission& mission,
                                          const std::vector<MilestoneDefinition>& defs,
                                          state::MissionChange& change,
                                          const std::vector<Milestone>* existing) {
  KESTROM_TRY(state::requirePlanDraft(mission));
  if (defs.empty()) return Fail("milestones list is empty (need at least one milestone)");
  for (std::size_t i = 0; i < defs.size(); ++i) {
    KESTROM_TRY(state::normaliseMilestoneDef(static_cast<long long>(i), defs[i]));
  }

  Result<std::vector<Milestone>> loaded;
  if (existing == nullptr) {
    loaded = loadExistingMilestones(store, mission.MissionID);
    if (!loaded) return std::unexpected(loaded.error());
    existing = &*loaded;
  }

  AppliedMilestones result;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    KESTROM_TRY_ASSIGN(auto m,
                       buildMilestone(mission.MissionID, static_cast<long long>(i), defs[i]));
    result.new_ids.push_back(m.MilestoneID);
    result.created.push_back(std::move(m));
  }
  const std::set<std::string> fresh(result.new_ids.begin(), result.new_ids.end());
  for (const auto& old : *existing) {
    if (fresh.contains(old.MilestoneID)) continue;
    change.DeleteMilestone(old.MilestoneID);
    result.removed_ids.push_back(old.MilestoneID);
  }
  for (std::size_t i = 0; i < defs.size(); ++i) {
    change.SaveMilestone(result.created[i]);
    change.AppendEvent(createdFromPlanEvent(result.created[i], defs[i]));
  }

  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->Milestones = result.new_ids;
  mission.UpdatedAt = NowRFC3339();
  change.SaveMission(mission);

  state::Metadata data;
  data["new_count"] = static_cast<long long>(result.new_ids.size());
  data["removed_ids"] = result.removed_ids.empty() ? Json(nullptr) : Json(result.removed_ids);
  change.AppendEvent(
      state::NewEvent(mission.MissionID, "", state::kMissionMilestonesReplaced, std::move(data)));
  return result;
}

Result<AppliedMilestones> applyMilestones(const StorageManager& store, Mission& mission,
                                          const std::vector<MilestoneDefinition>& defs) {
  const Mission before = mission;
  state::MissionChange change(mission.MissionID, mission.Workspace);
  auto staged = stageMilestones(store, mission, defs, change);
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = state::CommitMissionChange(store, change); !committed) {
    mission = before;
    return std::unexpected(committed.error());
  }
  return staged;
}

namespace {

// What approval reports about the mission-plan.md text (or its read failure); nullopt when the
// text will do.
std::optional<std::string> planTextProblem(const std::string& path, const Result<std::string>& plan,
                                           bool advise_create = true) {
  if (!plan) {
    if (!advise_create) return fmt::format("read {}: {}", path, plan.error().message());
    return fmt::format(
        "read {}: {} (run `mission create` first, then write the plan with the Write tool)", path,
        plan.error().message());
  }
  if (TrimSpace(*plan).empty()) {
    return fmt::format(
        "{} is empty after trimming whitespace; write the mission plan into this file first", path);
  }
  return std::nullopt;
}

std::string noMilestonesMessage(const std::string& milestones_path) {
  return fmt::format("{} contains no milestones; add at least one milestone definition",
                     milestones_path);
}

// "Warning: milestone[1]: unknown key ..." for each unknown definition key.
void warnUnknownKeys(const std::vector<state::PlanProblem>& unknown_keys) {
  for (const auto& p : unknown_keys)
    WriteWarning(fmt::format("milestone[{}]: {}", *p.Index, p.Message));
}

}  // namespace

Result<std::vector<MilestoneDefinition>> validatePlanDocuments(
    const Mission& mission, const std::optional<std::string>& plan_text,
    const std::optional<std::string>& milestones_text, bool warn) {
  const std::string plan_path = workspaceDocPath(mission, "mission-plan.md");
  if (auto problem = planTextProblem(plan_path, givenOrRead(plan_text, plan_path))) {
    return Fail(*problem);
  }

  const std::string milestones_path = workspaceDocPath(mission, "milestones.json");
  auto bytes = givenOrRead(milestones_text, milestones_path);
  if (!bytes) return Failf("read {}: {}", milestones_path, bytes.error().message());
  std::vector<state::PlanProblem> unknown_keys;
  auto defs = state::parseMilestonesFile(*bytes, warn ? &unknown_keys : nullptr);
  if (!defs) return Wrap(defs.error(), fmt::format("parse {}", milestones_path));
  if (defs->empty()) return Fail(noMilestonesMessage(milestones_path));
  warnUnknownKeys(unknown_keys);
  for (std::size_t i = 0; i < defs->size(); ++i) {
    KESTROM_TRY_WRAP(state::normaliseMilestoneDef(static_cast<long long>(i), (*defs)[i], warn),
                     fmt::format("validate {}", milestones_path));
  }
  return defs;
}

PlanValidation validatePlanFiles(const Mission& mission, bool advise_create) {
  PlanValidation v;
  v.approved = mission.Plan && mission.Plan->Approved;
  v.mission_plan_path = workspaceDocPath(mission, "mission-plan.md");
  v.milestones_path = workspaceDocPath(mission, "milestones.json");
  auto file_error = [&v](std::string message) {
    v.errors.push_back({std::nullopt, std::nullopt, std::nullopt, std::move(message)});
  };

  if (auto problem =
          planTextProblem(v.mission_plan_path, ReadFile(v.mission_plan_path), advise_create)) {
    file_error(std::move(*problem));
  }
  auto bytes = ReadFile(v.milestones_path);
  if (!bytes) {
    file_error(fmt::format("read {}: {}", v.milestones_path, bytes.error().message()));
    return v;
  }
  auto check = state::CheckMilestonesFile(*bytes);
  if (!check.parsed) {
    for (auto& e : check.errors) {
      e.Message = fmt::format("parse {}: {}", v.milestones_path, e.Message);
    }
  } else if (check.definitions == 0) {
    file_error(noMilestonesMessage(v.milestones_path));
  }
  v.definitions = check.definitions;
  for (auto& e : check.errors) v.errors.push_back(std::move(e));
  v.warnings = std::move(check.warnings);
  return v;
}

Result<std::vector<state::DocumentFailure>> commitPlanChange(const StorageManager& store,
                                                             const state::MissionChange& change) {
  auto failures = state::CommitMissionChange(store, change);
  if (!failures) return failures;
  for (const auto& f : *failures) {
    if (f.kind == state::DocumentKind::kMissionPlan) WriteWarning(f.error);
    if (f.kind == state::DocumentKind::kDraftPlan) {
      WriteWarning(
          fmt::format("seed workspace milestones.json from legacy update-plan: {}", f.error));
    }
  }
  return failures;
}

Result<PlanApproval> approvePlan(const StorageManager& store, Mission& mission,
                                 const PendingPlanDocuments* pending) {
  // What update-plan staged is written whatever the approval decides, so that the agent finds
  // a refused plan's documents in the workspace.
  auto commit_pending = [&]() -> Result<void> {
    if (pending == nullptr || pending->change.Empty()) return {};
    KESTROM_TRY(commitPlanChange(store, pending->change));
    return {};
  };
  auto refuse = [&](const Error& e) -> Result<PlanApproval> {
    KESTROM_TRY(commit_pending());
    return std::unexpected(e);
  };
  if (mission.Plan && mission.Plan->Approved) {
    KESTROM_TRY(commit_pending());
    return PlanApproval{};
  }

  auto defs = validatePlanDocuments(mission, pending ? pending->plan_text : std::nullopt,
                                    pending ? pending->milestones_text : std::nullopt, true);
  if (!defs) return refuse(defs.error());

  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);

  // The replacement, the approval, the rendered documents and the events are one change; only a
  // blocked gate commits the replacement alone.
  state::MissionChange change =
      pending ? pending->change : state::MissionChange(mission.MissionID, mission.Workspace);
  // A store that cannot be read refuses nothing: the command fails before anything is written.
  KESTROM_TRY_ASSIGN_WRAP(auto existing, loadExistingMilestones(store, mission.MissionID),
                          "apply milestones");
  auto staged = stageMilestones(store, mission, *defs, change, &existing);
  if (!staged) return refuse(Wrap(staged.error(), "apply milestones").error());

  for (std::size_t i = 0; i < defs->size(); ++i) {
    const auto& def = (*defs)[i];
    if (def.Verifiers.empty()) continue;
    std::fprintf(stderr, "[approve-plan] milestone[%zu] %s verifiers=%s\n", i,
                 Quote(def.Name).c_str(), FormatList(def.Verifiers).c_str());
  }

  // The staged records count as stored only when they go into the store the gate reads.
  std::vector<Milestone> staged_records;
  if (store.BaseDir() == StorageManager::NewStorageManager().BaseDir()) {
    staged_records = staged->created;
  }
  const auto gate = state::GateMissionPlanReadyForApproval(
      mission, staged_records, pending ? pending->plan_text : std::nullopt);
  if (gate.IsBlocked()) {
    KESTROM_TRY_WRAP(commitPlanChange(store, change), "apply milestones");
    return PlanApproval{{}, gate};
  }

  const std::string now = NowRFC3339();
  mission.Plan->Approved = true;
  mission.Plan->CreatedAt = now;
  mission.UpdatedAt = now;
  change.SaveMission(mission);

  // In the order the store lists the records, as they were rendered from it.
  auto created = staged->created;
  std::sort(created.begin(), created.end(),
            [](const Milestone& a, const Milestone& b) { return a.MilestoneID < b.MilestoneID; });
  for (const auto& m : created) {
    change.SaveWorkspaceDoc(state::DocumentKind::kDefinition, definitionDocPath(mission, m),
                            state::renderMilestoneDefinitionMarkdown(m), m.MilestoneID);
  }
  change.SaveWorkspaceDoc(state::DocumentKind::kFrozenPlan, "milestones.json",
                          frozenMilestonesText(*defs));
  state::Metadata data;
  data["milestone_count"] =
      static_cast<long long>(mission.Plan->Milestones ? mission.Plan->Milestones->size() : 0);
  data["definition_warnings"] = 0LL;
  change.AppendEvent(
      state::NewEvent(mission.MissionID, "", state::kMissionPlanApproved, std::move(data)),
      "definition_warnings");

  KESTROM_TRY_ASSIGN_WRAP(auto failures, commitPlanChange(store, change), "apply milestones");

  PlanApproval approved;
  for (const auto& f : failures) {
    if (f.kind == state::DocumentKind::kDefinition) {
      approved.warnings.push_back({f.milestone_id, f.path, f.error});
      WriteWarning(
          fmt::format("failed to write {} for milestone {}: {}", f.path, f.milestone_id, f.error));
    }
  }
  for (const auto& f : failures) {
    if (f.kind == state::DocumentKind::kFrozenPlan) {
      WriteWarning(fmt::format("failed to freeze workspace milestones.json: {}", f.error));
    }
  }
  return approved;
}

std::string milestonesDraftText(const std::optional<std::vector<MilestoneDefinition>>& defs) {
  const Json value = defs ? state::ToJson(*defs) : Json(nullptr);
  return EncodeIndent(value) + "\n";
}

}  // namespace kestrom::lr::guide
