/*
 * Turns a mission's two workspace documents, mission-plan.md and milestones.json, into stored
 * milestone records and an approved plan. Approval validates both texts, swaps the milestone
 * records, asks the gate, saves the Approved flag, and then renders definition.md files and
 * rewrites milestones.json in its frozen form. The swap saves new records first, then the mission
 * that names them, and deletes old records last, so a failure midway leaves the earlier plan in
 * force. Steps after the approving save only warn when they fail. A separate check reads the same
 * documents but gathers problems in a list and writes nothing.
 */
#include "kestrom-lr/commands/plan_approval.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/gate_output.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/gate_mission.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::commands {

using state::Milestone;
using state::MilestoneDefinition;
using state::Mission;
using state::StorageManager;

namespace {

// Wraps the member call in a free function because a plain function pointer such as
// saveNewMilestoneFunc cannot hold a member function.
Result<void> saveMilestoneWithStore(const StorageManager& store, const Milestone& milestone) {
  return store.SaveMilestone(milestone);
}

constexpr std::string_view kFrozenReadme =
    "CLI-managed reference after `mission approve-plan`. Edits here have no effect on the state "
    "machine. To revise milestones, create a new mission.";

// Reading, error messages, drafts and the frozen copy all depend on the same WorkspaceLRDir, so a
// change of directory must reach the writers further down too.
std::string workspaceDocPath(const Mission& mission, std::string_view file) {
  return JoinPath({state::WorkspaceLRDir(mission.Workspace, mission.MissionID), file});
}

// The text given, else the file's contents.
Result<std::string> givenOrRead(const std::optional<std::string>& given, const std::string& path) {
  // An empty string still counts as given: the file is not read, and a blank plan text is then
  // reported as empty under the file's path.
  if (given) return *given;
  return ReadFile(path);
}

// The append result is dropped on purpose: callers log after their state is saved, and a failed
// log entry must not turn a finished change into an error. Mission-level events pass an empty
// milestone_id.
void appendEvent(const StorageManager& store, const std::string& mission_id,
                 const std::string& milestone_id, std::string type, state::Metadata data) {
  state::Event event{state::GenerateEventID(), NowRFC3339(),   mission_id, milestone_id,
                     std::move(type),          std::move(data)};
  (void)store.AppendEvent(event);
}

// The record a definition becomes (not saved).
Result<Milestone> buildMilestone(const std::string& mission_id, long long index,
                                 const MilestoneDefinition& def) {
  // Name, description, complexity and verifiers come from the normalised copy, while acceptance
  // criteria and dependencies are taken from the definition as given.
  auto norm = state::normaliseMilestoneDef(index, def);
  if (!norm) return std::unexpected(norm.error());
  Milestone m = state::NewMilestone(mission_id, norm->Name, norm->Description, index, false);
  m.Complexity = norm->Complexity;
  m.MaxFixAttempts = state::DefaultMaxFixAttemptsForComplexity(norm->Complexity);
  // With no verifiers listed, the record keeps whatever NewMilestone put there.
  if (!norm->Verifiers.empty()) m.Verifiers = norm->Verifiers;
  // A missing list and an empty one have the same effect here: the metadata key is left out. The
  // same holds for depends_on below.
  if (def.AcceptanceCriteria && !def.AcceptanceCriteria->empty()) {
    m.Metadata["acceptance_criteria"] = Json(*def.AcceptanceCriteria);
  }
  if (def.DependsOn && !def.DependsOn->empty()) {
    m.Metadata["depends_on"] = Json(*def.DependsOn);
  }
  return m;
}

// Unlike the record, the event tells a missing criteria or dependency list (null) from an empty
// one, because only the optional itself is tested. Verifiers have no such distinction, so an empty
// list is logged as null.
void appendCreatedFromPlanEvent(const StorageManager& store, const Milestone& m,
                                const MilestoneDefinition& def) {
  state::Metadata data;
  data["name"] = m.Name;
  data["description"] = m.Description;
  data["acceptance_criteria"] =
      def.AcceptanceCriteria ? Json(*def.AcceptanceCriteria) : Json(nullptr);
  data["complexity"] = m.Complexity;
  data["depends_on"] = def.DependsOn ? Json(*def.DependsOn) : Json(nullptr);
  data["max_fix_attempts"] = m.MaxFixAttempts;
  data["verifiers"] = m.Verifiers.empty() ? Json(nullptr) : Json(m.Verifiers);
  appendEvent(store, m.MissionID, m.MilestoneID, "milestone.created_from_plan", std::move(data));
}

// Removes records written by a replacement that could not be completed.
void discardNewMilestones(const StorageManager& store, const std::string& mission_id,
                          const std::vector<Milestone>& created) {
  // A failed removal is warned about and the loop goes on, so one stubborn record does not keep
  // the others from being cleaned up.
  for (const auto& m : created) {
    if (auto removed = store.DeleteMilestone(mission_id, m.MilestoneID); !removed) {
      Warn(fmt::format("failed to remove milestone {} of the unfinished replacement: {}",
                       m.MilestoneID, removed.error().message()));
    }
  }
}

}  // namespace

// Both createOneMilestone and applyMilestones save new records through this pointer, so pointing
// it elsewhere changes both. Deletions and mission saves go straight to the store.
Result<void> (*saveNewMilestoneFunc)(const StorageManager&,
                                     const Milestone&) = saveMilestoneWithStore;

// Stores the record and logs it, but does not enter it in the mission's plan; the caller has to
// add the returned ID there.
Result<std::string> createOneMilestone(const StorageManager& store, const std::string& mission_id,
                                       long long index, const MilestoneDefinition& def) {
  auto m = buildMilestone(mission_id, index, def);
  if (!m) return std::unexpected(m.error());
  if (auto saved = saveNewMilestoneFunc(store, *m); !saved) {
    return Wrap(saved.error(), fmt::format("save milestone {}", index));
  }
  appendCreatedFromPlanEvent(store, *m, def);
  return m->MilestoneID;
}

// Needs a draft plan and at least one definition. The mission is changed in place, and if its save
// fails the old plan and timestamp are put back and the new records removed.
Result<AppliedMilestones> applyMilestones(const StorageManager& store, Mission& mission,
                                          const std::vector<MilestoneDefinition>& defs) {
  if (auto draft = state::requirePlanDraft(mission); !draft) return std::unexpected(draft.error());
  if (defs.empty()) return Fail("milestones list is empty (need at least one milestone)");
  // A dry pass over all definitions before the first write: if the third of three is invalid,
  // nothing has been saved yet and there is nothing to undo.
  for (std::size_t i = 0; i < defs.size(); ++i) {
    auto norm = state::normaliseMilestoneDef(static_cast<long long>(i), defs[i]);
    if (!norm) return std::unexpected(norm.error());
  }

  // Listed before any new record is saved, so this holds the records to be replaced.
  auto existing = store.LoadAllMilestones(mission.MissionID);
  if (!existing) {
    return Wrap(Error(fmt::format("load existing milestones: {}", existing.error().message())),
                "clear existing milestones");
  }

  std::vector<Milestone> created;
  created.reserve(defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto index = static_cast<long long>(i);
    auto m = buildMilestone(mission.MissionID, index, defs[i]);
    if (!m) {
      discardNewMilestones(store, mission.MissionID, created);
      return std::unexpected(m.error());
    }
    if (auto saved = saveNewMilestoneFunc(store, *m); !saved) {
      discardNewMilestones(store, mission.MissionID, created);
      return Wrap(saved.error(), fmt::format("save milestone {}", index));
    }
    // Filled in definition order, which the event loop at the end relies on when it pairs
    // created[i] with defs[i].
    created.push_back(std::move(*m));
  }

  AppliedMilestones result;
  for (const auto& m : created) result.new_ids.push_back(m.MilestoneID);

  // Copies the whole optional, so a plan object first created a few lines below also disappears
  // again when the save fails.
  const auto old_plan = mission.Plan;
  const auto old_updated_at = mission.UpdatedAt;
  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->Milestones = result.new_ids;
  mission.UpdatedAt = NowRFC3339();
  // This save is the switch-over: before it the stored mission names the old records, after it the
  // new ones.
  if (auto saved = store.SaveMission(mission); !saved) {
    mission.Plan = old_plan;
    mission.UpdatedAt = old_updated_at;
    discardNewMilestones(store, mission.MissionID, created);
    return Wrap(saved.error(), "save mission");
  }

  // Only now that the plan names the new records do the old ones go.
  const std::set<std::string> fresh(result.new_ids.begin(), result.new_ids.end());
  for (const auto& old : *existing) {
    // An old ID that recurs among the new ones now belongs to a record the plan needs, so it must
    // not be deleted.
    if (fresh.count(old.MilestoneID) != 0) continue;
    if (auto removed = store.DeleteMilestone(mission.MissionID, old.MilestoneID); !removed) {
      Warn(fmt::format("failed to delete milestone {}: {}", old.MilestoneID,
                       removed.error().message()));
      // The replacement already stands, so a leftover record is only warned about and stays out of
      // removed_ids.
      continue;
    }
    result.removed_ids.push_back(old.MilestoneID);
  }

  // Logged after the mission save, so a replacement that was rolled back leaves no creation
  // events.
  for (std::size_t i = 0; i < created.size(); ++i) {
    appendCreatedFromPlanEvent(store, created[i], defs[i]);
  }
  state::Metadata data;
  data["new_count"] = static_cast<long long>(result.new_ids.size());
  data["removed_ids"] = result.removed_ids.empty() ? Json(nullptr) : Json(result.removed_ids);
  appendEvent(store, mission.MissionID, "", "mission.milestones_replaced", std::move(data));
  return result;
}

namespace {

// What approval reports about the mission-plan.md text (or its read failure); nullopt when the
// text will do.
std::optional<std::string> planTextProblem(const std::string& path,
                                           const Result<std::string>& plan) {
  if (!plan) {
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

// Shared by approval and the read-only check so that both report an empty list in the same words.
std::string noMilestonesMessage(const std::string& milestones_path) {
  return fmt::format("{} contains no milestones; add at least one milestone definition",
                     milestones_path);
}

// "Warning: milestone[1]: unknown key ..." for each unknown definition key.
void warnUnknownKeys(std::string_view bytes) {
  for (const auto& p : state::UnknownKeyProblems(bytes)) {
    Warn(fmt::format("milestone[{}]: {}", *p.Index, p.Message));
  }
}

}  // namespace

// Stops at the first problem. A text passed in replaces reading that file, though messages still
// name the file's path. The definitions are returned as parsed, not normalised, so buildMilestone
// normalises them again.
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
  auto defs = state::parseMilestonesFile(*bytes);
  if (!defs) return Wrap(defs.error(), fmt::format("parse {}", milestones_path));
  if (defs->empty()) return Fail(noMilestonesMessage(milestones_path));
  if (warn) warnUnknownKeys(*bytes);
  for (std::size_t i = 0; i < defs->size(); ++i) {
    auto norm = state::normaliseMilestoneDef(static_cast<long long>(i), (*defs)[i], warn);
    if (!norm) return Wrap(norm.error(), fmt::format("validate {}", milestones_path));
  }
  return defs;
}

// Keeps going after a problem with the plan text so that one run reports on both documents. An
// unreadable milestones.json ends the check early, since there is nothing to parse.
PlanValidation validatePlanFiles(const Mission& mission) {
  PlanValidation v;
  v.approved = mission.Plan && mission.Plan->Approved;
  v.mission_plan_path = workspaceDocPath(mission, "mission-plan.md");
  v.milestones_path = workspaceDocPath(mission, "milestones.json");
  auto file_error = [&v](std::string message) {
    // The first three members stay empty because the problem concerns a whole file, not one
    // definition.
    v.errors.push_back({std::nullopt, std::nullopt, std::nullopt, std::move(message)});
  };

  if (auto problem = planTextProblem(v.mission_plan_path, ReadFile(v.mission_plan_path))) {
    file_error(std::move(*problem));
  }
  auto bytes = ReadFile(v.milestones_path);
  if (!bytes) {
    file_error(fmt::format("read {}: {}", v.milestones_path, bytes.error().message()));
    return v;
  }
  auto check = state::CheckMilestonesFile(*bytes);
  // Testing for a failed parse first keeps a broken file from also being reported as containing no
  // milestones.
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

// Returns the definition.md files that could not be written; these do not undo the approval.
Result<std::vector<state::definitionWriteWarning>> approvePlan(const StorageManager& store,
                                                               Mission& mission, bool json) {
  // Approving twice succeeds with an empty list and touches neither files, records nor the event
  // log.
  if (mission.Plan && mission.Plan->Approved) return std::vector<state::definitionWriteWarning>{};

  auto defs = validatePlanDocuments(mission, std::nullopt, std::nullopt, true);
  if (!defs) return std::unexpected(defs.error());

  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  // Set before applyMilestones so that its mission save stores the path along with the new
  // milestone IDs.
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);

  if (auto applied = applyMilestones(store, mission, *defs); !applied) {
    return Wrap(applied.error(), "apply milestones");
  }

  for (std::size_t i = 0; i < defs->size(); ++i) {
    const auto& def = (*defs)[i];
    if (def.Verifiers.empty()) continue;
    // Goes to stderr, which keeps stdout free for the JSON or text result.
    std::fprintf(stderr, "[approve-plan] milestone[%zu] %s verifiers=%s\n", i,
                 Quote(def.Name).c_str(), FormatList(def.Verifiers).c_str());
  }

  // The gate sees the mission with its new milestone IDs. If it blocks, those records stay stored
  // and the plan remains an unapproved draft.
  const auto gate = state::GateMissionPlanReadyForApproval(mission);
  if (gate.IsBlocked()) {
    if (json) {
      // The details are printed here, and the short failure returned below signals the refusal in
      // both modes. If printing itself fails, that error is returned instead.
      if (auto printed = PrintError("PLAN_NOT_READY", "Plan is not ready for approval",
                                    FailedRulesDetails(gate));
          !printed) {
        return std::unexpected(printed.error());
      }
    } else {
      Out("Plan is not ready for approval:\n");
      PrintFailedRuleLines(gate);
    }
    return Fail("plan not ready for approval");
  }

  const std::string now = NowRFC3339();
  mission.Plan->Approved = true;
  mission.Plan->CreatedAt = now;
  mission.UpdatedAt = now;
  // Once this save succeeds the approval stands, which is why the rendering and freezing below
  // warn instead of returning errors.
  if (auto saved = store.SaveMission(mission); !saved) return Wrap(saved.error(), "save mission");

  std::vector<state::definitionWriteWarning> warnings;
  if (auto rendered = state::renderMilestoneDefinitions(store, mission); !rendered) {
    Warn(fmt::format("failed to load milestones for definition.md rendering: {}",
                     rendered.error().message()));
  } else {
    warnings = std::move(*rendered);
  }
  for (const auto& w : warnings) {
    Warn(fmt::format("failed to write {} for milestone {}: {}", w.Path, w.MilestoneID, w.Error));
  }

  if (auto frozen = freezeWorkspaceMilestones(mission, *defs); !frozen) {
    Warn(fmt::format("failed to freeze workspace milestones.json: {}", frozen.error().message()));
  }

  state::Metadata data;
  data["milestone_count"] =
      static_cast<long long>(mission.Plan->Milestones ? mission.Plan->Milestones->size() : 0);
  data["definition_warnings"] = static_cast<long long>(warnings.size());
  appendEvent(store, mission.MissionID, "", "mission.plan_approved", std::move(data));
  return warnings;
}

// Writes an object with the note under "_readme" and the list under "milestones_def", a key the
// validate-plan help names as accepted input.
Result<void> freezeWorkspaceMilestones(const Mission& mission,
                                       const std::vector<MilestoneDefinition>& defs) {
  Json frozen = Json::object();
  frozen["_readme"] = kFrozenReadme;
  frozen["milestones_def"] = state::ToJson(defs);
  const std::string text = EncodeIndent(frozen) + "\n";
  const std::string dir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  // The directory is ensured first because the workspace copy may have been removed since the plan
  // was read.
  if (auto made = MkdirAll(dir); !made) return Wrap(made.error(), "ensure workspace dir");
  if (auto written = WriteFile(JoinPath({dir, "milestones.json"}), text); !written) {
    return Wrap(written.error(), "write frozen milestones.json");
  }
  return {};
}

// No definitions at all gives the text "null" and a newline, while an empty vector is encoded as a
// list.
std::string milestonesDraftText(const std::optional<std::vector<MilestoneDefinition>>& defs) {
  const Json value = defs ? state::ToJson(*defs) : Json(nullptr);
  return EncodeIndent(value) + "\n";
}

// A draft is the bare list without the "_readme" note that marks the frozen form.
Result<void> writeWorkspaceMilestonesDraft(
    const Mission& mission, const std::optional<std::vector<MilestoneDefinition>>& defs) {
  const std::string dir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  if (auto made = MkdirAll(dir); !made) return Wrap(made.error(), "ensure workspace dir");
  return WriteFile(JoinPath({dir, "milestones.json"}), milestonesDraftText(defs));
}

}  // namespace kestrom::lr::commands
