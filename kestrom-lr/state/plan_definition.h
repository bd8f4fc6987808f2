// Milestone definitions as the LR Agent writes them into the workspace "milestones.json": the
// accepted file shapes, validation and normalisation, the plan-edit guard, and the rendered
// "definition.md" of a milestone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// One element of "milestones.json", exactly as decoded (nothing trimmed or cut).
struct MilestoneDefinition {
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::string>> AcceptanceCriteria;  // null when absent
  std::string Complexity;
  std::optional<std::vector<long long>> DependsOn;  // null when absent
  std::vector<std::string> Verifiers;               // omitted from JSON when empty
};

// Keys "name", "description", "acceptance_criteria", "complexity", "depends_on" (absent lists as
// null) and "verifiers" only when non-empty, in that order.
Json ToJson(const MilestoneDefinition& def);
Json ToJson(const std::vector<MilestoneDefinition>& defs);

// Decodes one definition (keys exact, else case-insensitive; unknown keys ignored; null leaves the
// zero value). A value of the wrong JSON type fails, naming where: "json: cannot unmarshal string
// into milestones[1].depends_on[0] of type integer". depends_on entries must be integers written
// without fraction or exponent. position is used only in messages.
Result<MilestoneDefinition> MilestoneDefinitionFromJson(const Json& j, std::size_t position);

// Decodes a JSON list of definitions (null is an empty list).
Result<std::vector<MilestoneDefinition>> MilestoneDefinitionsFromJson(const Json& j);

// An update-plan file is an object or null; else "json: cannot unmarshal array into object"
// (every other kind is a "non-object value").
Result<void> CheckPlanFileShape(const Json& doc);

// An acceptance-criteria file: a list of strings, or null (std::nullopt). A null item reads as
// ""; "json: cannot unmarshal non-array value into list of strings" and "json: cannot unmarshal
// element 2 into string" name what is refused.
Result<std::optional<std::vector<std::string>>> CriteriaFromJson(const Json& doc);

// The whole "milestones.json": a list, or an object with "milestones_def" (preferred) or
// "milestones" holding the list. Errors: "milestones file is empty", "expected JSON array or
// object: %w", "expected top-level array or `milestones_def` / `milestones` key", decoding errors.
struct PlanProblem;
// unknown_keys, when given, receives the unknown-key warnings of CheckMilestonesFile.
Result<std::vector<MilestoneDefinition>> parseMilestonesFile(
    std::string_view bytes, std::vector<PlanProblem>* unknown_keys = nullptr);

// Entries must be >= 0, below own_index and unique; the first offending entry decides the message.
Result<void> validateDependsOn(const std::optional<std::vector<long long>>& depends_on,
                               long long own_index);

// One problem found in milestones.json. Index and Name identify the definition as written (unset
// for problems of the whole file); Field names the key, with the position for list entries
// ("verifiers[1]").
struct PlanProblem {
  std::optional<long long> Index;
  std::optional<std::string> Name;
  std::optional<std::string> Field;
  std::string Message;
};
// {"index", "name", "field", "message"}, unset values as null.
Json ToJson(const PlanProblem& problem);
Json ToJson(const std::vector<PlanProblem>& problems);

// Every problem of one definition at position index, in the order normaliseMilestoneDef checks
// them (so its first error is the one approval reports), without stopping at the first.
struct DefinitionProblems {
  std::vector<PlanProblem> errors;
  std::vector<PlanProblem> warnings;  // name truncation
};
DefinitionProblems CheckMilestoneDefinition(long long index, const MilestoneDefinition& def);

// Every problem of the whole milestones.json text: the file-level failures of
// parseMilestonesFile (then nothing else is checked), decoding errors per key, the checks of
// CheckMilestoneDefinition for each definition, and keys a definition does not know (warnings,
// see UnknownKeyMessage). File-level messages are those of parseMilestonesFile, unwrapped.
struct MilestonesFileCheck {
  std::vector<PlanProblem> errors;
  std::vector<PlanProblem> warnings;
  std::size_t definitions = 0;  // entries in the list (0 when the file did not parse)
  bool parsed = false;          // the file had an accepted shape
};
MilestonesFileCheck CheckMilestonesFile(std::string_view bytes);

// The keys of a definition object that match no known key, even without regard to case, in the
// object's order.
std::vector<std::string> UnknownDefinitionKeys(const Json& def);

// "unknown key \"dependencies\" (did you mean \"depends_on\"?)": the suggestion is the one of
// SuggestDefinitionKey, else none.
std::string UnknownKeyMessage(std::string_view key);

// The known key an unknown one most likely meant: the usual synonym, else the known key within
// two edits (the nearest; the first in key order on a tie); nullopt when none is close.
std::optional<std::string> SuggestDefinitionKey(std::string_view key);

// Whether key is one of DefinitionKeys(), without regard to case.
bool IsKnownDefinitionKey(std::string_view key);

// The keys of a milestone definition, in the order of its JSON form: what each holds, its
// default (empty: the key is required) and whether ToJson leaves it out while empty. The one
// list of them: the codec, the unknown-key checks, the suggestions and MilestonesFileFormat
// read it.
struct DefinitionKey {
  std::string_view name;
  std::string_view type;
  std::string_view default_value;
  bool omit_empty = false;
  // Other names an agent writes for the key, suggested as it (in lower case).
  std::array<std::string_view, 2> synonyms{};
};
const std::vector<DefinitionKey>& DefinitionKeys();

// A short description of milestones.json for an agent about to write it:
// {"file": <the shape>, "keys": {<key>: {"type", "default", "required"}}}.
Json MilestonesFileFormat();

// A validated definition, ready to become a Milestone record.
struct NormalisedMilestone {
  std::string Name;                    // trimmed, label stripped, cut to MaxMilestoneNameLength
  std::string Description;             // trimmed, label stripped
  MilestoneComplexity Complexity;      // canonical "low"/"medium"/"high"
  std::vector<std::string> Verifiers;  // trimmed entries, in order
};

// Checks one definition at 0-based position index and normalises it. Writes the name-truncation
// warning to stderr when warn is set (every normalisation repeats it).
Result<NormalisedMilestone> normaliseMilestoneDef(long long index, const MilestoneDefinition& def,
                                                  bool warn = true);

// The guard of every plan edit: the mission must be PLANNING and its plan not yet approved.
Result<void> requirePlanDraft(const Mission& mission);

// ".kestrom/lr/<mission-id>/mission-plan.md", the plan document relative to the workspace.
std::string MissionPlanRelativePath(std::string_view mission_id);

// One "definition.md" that could not be written.
struct definitionWriteWarning {
  std::string MilestoneID;
  std::string Path;
  std::string Error;
};
Json ToJson(const definitionWriteWarning& w);
Json ToJson(const std::vector<definitionWriteWarning>& warnings);

// The "definition.md" of one milestone: heading, description, acceptance criteria, dependencies.
std::string renderMilestoneDefinitionMarkdown(const Milestone& milestone);

// Writes "definition.md" into the workspace directory of every stored milestone of the mission.
// Fails only when the milestones cannot be loaded ("load milestones: %w"); failed writes are
// returned as warnings and the loop goes on.
Result<std::vector<definitionWriteWarning>> renderMilestoneDefinitions(const StorageManager& store,
                                                                       const Mission& mission);

}  // namespace kestrom::lr::state
