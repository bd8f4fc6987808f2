// Ingesting the workspace plan: replacing a mission's milestones with the definitions of
// "milestones.json", approving the plan, and the workspace documents written on approval.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/gate.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::guide {

// Normalises the definition at position index and stages a new PENDING milestone built from it,
// with its "milestone.created_from_plan" event, into change. Errors: the validation message
// unchanged. Returns the new identifier.
Result<std::string> createOneMilestone(state::MissionChange& change, const std::string& mission_id,
                                       long long index, const state::MilestoneDefinition& def);

struct AppliedMilestones {
  std::vector<std::string> new_ids;
  std::vector<std::string> removed_ids;
  std::vector<state::Milestone> created;  // the new records, in definition order
};

// Stages the replacement of every stored milestone of the mission by one record per definition
// into change: the deletions, the new records with their events, the mission with its plan
// pointing at them (also set in *mission) and "mission.milestones_replaced". Every definition
// is validated first; nothing is written. existing: the stored milestones, when the caller has
// loaded them already (else they are loaded here).
Result<AppliedMilestones> stageMilestones(const state::StorageManager& store,
                                          state::Mission& mission,
                                          const std::vector<state::MilestoneDefinition>& defs,
                                          state::MissionChange& change,
                                          const std::vector<state::Milestone>* existing = nullptr);

// The stored milestones as stageMilestones loads them. Error: "clear existing milestones: load
// existing milestones: %v".
Result<std::vector<state::Milestone>> loadExistingMilestones(const state::StorageManager& store,
                                                             std::string_view mission_id);

// stageMilestones, committed as one change. When the commit fails before anything is applied,
// the stored milestones, the plan and *mission are left as they were; once it is recorded the
// change is done (the next command completes what this one could not).
Result<AppliedMilestones> applyMilestones(const state::StorageManager& store,
                                          state::Mission& mission,
                                          const std::vector<state::MilestoneDefinition>& defs);

// The checks approval makes on the two workspace documents before it changes anything: the
// mission-plan.md text must be non-blank, milestones.json must parse and hold at least one valid
// definition. plan_text / milestones_text stand in for the files when given (nothing is read
// then). Messages name the files' full paths. warn: repeat the name-truncation warnings.
Result<std::vector<state::MilestoneDefinition>> validatePlanDocuments(
    const state::Mission& mission, const std::optional<std::string>& plan_text,
    const std::optional<std::string>& milestones_text, bool warn);

// Every problem approval would find in the two workspace documents, found without stopping at
// the first and without changing anything. File-level messages name the files' full paths, as
// approval's do; per-definition messages are those of normaliseMilestoneDef.
struct PlanValidation {
  bool approved = false;  // the plan is approved: the files checked are the frozen ones
  std::string mission_plan_path;
  std::string milestones_path;
  std::vector<state::PlanProblem> errors;
  std::vector<state::PlanProblem> warnings;  // unknown keys, name truncation
  std::size_t definitions = 0;
  bool Valid() const { return errors.empty(); }
};
// advise_create false leaves out the advice to create the mission first, for callers that found
// it.
PlanValidation validatePlanFiles(const state::Mission& mission, bool advise_create = true);

// What update-plan writes before the approval, made one change with it: its documents and the
// mission staged in change, and the documents' texts, which the approval validates instead of
// the files.
struct PendingPlanDocuments {
  state::MissionChange change;
  std::optional<std::string> plan_text;
  std::optional<std::string> milestones_text;
};

// Commits change and warns about each document of update-plan it could not write ("Warning:
// write mission-plan.md: ...", "Warning: seed workspace milestones.json from legacy update-plan:
// ..."): the rest of the change is made without them. Returns every document failure.
Result<std::vector<state::DocumentFailure>> commitPlanChange(const state::StorageManager& store,
                                                             const state::MissionChange& change);

// What approvePlan decided: approved, with the definition.md write failures (each warned about
// already), or blocked by the readiness gate, with its verdict for the caller to report
// (ReportPlanNotReady).
struct PlanApproval {
  std::vector<state::definitionWriteWarning> warnings;
  std::optional<state::GateResult> blocked;
};

// The approval step. An already approved plan is approved at once. Otherwise validates the
// documents, replaces the milestones and checks GateMissionPlanReadyForApproval: when it blocks,
// the replacement alone is committed and the outcome is blocked. Else approves the plan and
// commits, as one change, the replacement, the approved mission, definition.md per milestone,
// the frozen milestones.json and "mission.plan_approved". Prints nothing on stdout. pending, when
// given, goes into the same change, and is committed on its own when the approval refuses
// before staging (an error, not an outcome).
Result<PlanApproval> approvePlan(const state::StorageManager& store, state::Mission& mission,
                                 const PendingPlanDocuments* pending = nullptr);

// The frozen milestones.json: the definitions under "milestones_def" with the read-only marker.
std::string frozenMilestonesText(const std::vector<state::MilestoneDefinition>& defs);

// The milestone's definition.md, relative to the mission's workspace directory.
std::string definitionDocPath(const state::Mission& mission, const state::Milestone& m);

// The text update-plan seeds milestones.json with: the definitions as an indented array ("null"
// for no list) and a line break.
std::string milestonesDraftText(const std::optional<std::vector<state::MilestoneDefinition>>& defs);

}  // namespace kestrom::lr::guide
