/*
 * Turns the text of a milestones file into checked, normalised milestone definitions and renders
 * stored milestones as Markdown. VisitDefinition is the single table of keys and members, and
 * encoding, decoding, unknown-key detection and suggestions are driven from it. There are two ways
 * in: parseMilestonesFile stops at the first decoding error and otherwise returns the definitions,
 * while CheckMilestonesFile gathers problems into a report. Both start from milestonesFileList,
 * and normaliseMilestoneDef takes its verdict from the same CheckMilestoneDefinition as the
 * report, so both apply the same rules.
 */
#include "kestrom-lr/state/plan_definition.h"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdio>
#include <set>
#include <type_traits>

#include "common/fileio.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/warning.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::state {

namespace {

// Definition files word a refused value as "json: cannot unmarshal number into
// milestone[0].name of type string"; a whole document or an item of one as "json: cannot
// unmarshal array into object" / "json: cannot unmarshal element 2 into string".
std::string DefinitionTypeError(const FieldDialect& dialect, const Json& value,
                                const FieldPlace& place, std::string_view want) {
  const std::string_view kind = KindName(value, dialect.kinds);
  // The key is tested before the index because a place can carry both: a non-object definition
  // sets the key "milestone" and its position, and must be worded by path rather than as a bare
  // element.
  if (!place.key.empty()) {
    return fmt::format("json: cannot unmarshal {} into {} of type {}", kind, place.Path(), want);
  }
  if (place.index) {
    // The kind is left out for a list item. The criteria dialect depends on this, since its kind
    // words describe a whole document and would misname an item.
    return fmt::format("json: cannot unmarshal element {} into {}", *place.index, want);
  }
  return fmt::format("json: cannot unmarshal {} into {}", kind, want);
}

// The kind words are positional: null, bool, number, string, array, object. Other tables of kind
// words must keep this order, or a refused value is reported as the wrong kind.
constexpr FieldDialect kDefinitionFields = {
    .kinds = {"null", "bool", "number", "string", "array", "object"},
    .type_error = DefinitionTypeError,
    .string = "string",
    .boolean = "bool",
    .integer = "integer",
    .string_list = "list of strings",
    .int_list = "list of integers",
    .object = "object",
};

// The plan file and the criteria file name only what they are not.
constexpr KindWords kNotAnObject = {
    "non-object value", "non-object value", "non-object value", "non-object value", "array",
    "non-object value"};
// The member type names stay unset because this dialect serves one outer check, where
// CheckPlanFileShape passes the wanted type itself.
constexpr FieldDialect kPlanFileFields = {.kinds = kNotAnObject, .type_error = DefinitionTypeError};

constexpr KindWords kNotAList = {"non-array value", "non-array value", "non-array value",
                                 "non-array value", "non-array value", "non-array value"};
// Both type names are needed: string is what an item must be, string_list what the whole document
// must be.
constexpr FieldDialect kCriteriaFields = {.kinds = kNotAList,
                                          .type_error = DefinitionTypeError,
                                          .string = "string",
                                          .string_list = "list of strings"};

// The members of a definition with their keys, in the order of its JSON form: the one list of
// them, which the codec, the unknown-key checks, the suggestions and MilestonesFileFormat read.
// visit returns false to stop.
template <typename D, typename Visit>
  requires std::same_as<std::remove_const_t<D>, MilestoneDefinition>
bool VisitDefinition(D& def, Visit&& visit) {
  // The calls are chained with &&, so a visitor that returns false keeps the later members from
  // being visited. An empty third value marks the key as required. A member added to the struct
  // has to be added here too, or it is neither written, decoded nor recognised as a known key.
  return visit(DefinitionKey{"name", "string: a short label (20 characters at most)", ""},
               def.Name) &&
         visit(DefinitionKey{"description", "string: what the milestone delivers", ""},
               def.Description) &&
         visit(DefinitionKey{"acceptance_criteria", "list of strings", "none", false, {"criteria"}},
               def.AcceptanceCriteria) &&
         visit(DefinitionKey{"complexity",
                             "\"low\", \"medium\" or \"high\" (the fix budget: 2, 3 or 4)", ""},
               def.Complexity) &&
         visit(DefinitionKey{"depends_on",
                             "list of integers: 0-based positions of earlier milestones",
                             "none",
                             false,
                             {"dependencies", "deps"}},
               def.DependsOn) &&
         visit(DefinitionKey{"verifiers",
                             "list of \"test\", \"review\", \"visual\"",
                             "[\"test\", \"review\"]",
                             /*omit_empty=*/true,
                             {"verifier", "checks"}},
               def.Verifiers);
}

// Picks the emptiness test at compile time. For an optional, empty means unset: one that holds a
// list without entries counts as non-empty.
template <typename T>
bool DefinitionMemberEmpty(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return value.empty();
  }
}

template <typename T>
Json DefinitionMemberJson(const T& value) {
  return Json(value);
}

// Overload resolution prefers this more specialised template for optional members, so an unset
// list becomes null while a set but empty one becomes [].
template <typename T>
Json DefinitionMemberJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json ToJson(const MilestoneDefinition& def) {
  Json j = Json::object();
  VisitDefinition(def, [&](const DefinitionKey& key, const auto& value) {
    // A key is dropped when it is both marked omit_empty and empty. With the present table that
    // affects verifiers; an empty name is still written as "" and an unset depends_on as null.
    if (!(key.omit_empty && DefinitionMemberEmpty(value))) {
      j[std::string(key.name)] = DefinitionMemberJson(value);
    }
    return true;
  });
  return j;
}

Json ToJson(const std::vector<MilestoneDefinition>& defs) {
  Json arr = Json::array();
  for (const auto& d : defs) arr.push_back(ToJson(d));
  return arr;
}

Result<MilestoneDefinition> MilestoneDefinitionFromJson(const Json& j, std::size_t position) {
  MilestoneDefinition def;
  // Null succeeds here with empty members; the missing required values are left for
  // CheckMilestoneDefinition to report.
  if (j.is_null()) return def;
  if (!j.is_object()) {
    return TypeError(kDefinitionFields, j, FieldPlace{.key = "milestone", .index = position},
                     "object");
  }
  const std::string where = fmt::format("milestone[{}]", position);
  const FieldReader fields(kDefinitionFields, j, where);
  Result<void> status;
  // Each read overwrites status and the visit ends at the first failure, so status finally holds
  // that failure or the success of the last key. When several values are mistyped, the order of
  // VisitDefinition decides which one is reported.
  VisitDefinition(def, [&](const DefinitionKey& key, auto& out) {
    status = fields.Read(key.name, out);
    return status.has_value();
  });
  KESTROM_TRY(status);
  return def;
}

Result<std::vector<MilestoneDefinition>> MilestoneDefinitionsFromJson(const Json& j) {
  std::vector<MilestoneDefinition> defs;
  if (j.is_null()) return defs;
  if (!j.is_array()) {
    return TypeError(kDefinitionFields, j, FieldPlace{.key = "milestone definitions"}, "list");
  }
  defs.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    // The first entry that fails ends the decoding, and the definitions decoded so far are
    // discarded.
    KESTROM_TRY_ASSIGN(auto def, MilestoneDefinitionFromJson(j[i], i));
    defs.push_back(std::move(def));
  }
  return defs;
}

Result<void> CheckPlanFileShape(const Json& doc) {
  return ExpectObject(kPlanFileFields, doc, "object");
}

Result<std::optional<std::vector<std::string>>> CriteriaFromJson(const Json& doc) {
  std::optional<std::vector<std::string>> criteria;
  // The empty FieldPlace has neither key nor index, which selects the whole-document wording in
  // DefinitionTypeError.
  KESTROM_TRY(ReadValue(kCriteriaFields, doc, FieldPlace{}, criteria));
  return criteria;
}

namespace {

// The definition list of the whole file, as a JSON value (null when the chosen key holds null).
Result<Json> milestonesFileList(std::string_view bytes) {
  // The byte order mark is skipped before trimming so that front() below sees the first real
  // character. A file holding just the mark and blanks counts as empty.
  const std::string text = TrimSpace(SkipByteOrderMark(bytes));
  if (text.empty()) return Fail("milestones file is empty");

  // A text that opens with a bracket was meant as a list, so its decoding error is passed on
  // without the "expected JSON array or object" prefix that other texts get.
  if (text.front() == '[') return Decode(text);

  KESTROM_TRY_ASSIGN_WRAP(auto doc, Decode(text), "expected JSON array or object");
  if (auto object = ExpectObject(kDefinitionFields, doc, "object"); !object) {
    return Wrap(object.error(), "expected JSON array or object");
  }
  // A document that is just null gets past ExpectObject, so the kind is tested again before keys
  // are looked up; null then ends at the failure below.
  if (doc.is_object()) {
    // The order of the two lookups gives milestones_def precedence, even when its value is null:
    // with {"milestones_def": null, "milestones": [...]} the result is null, which decodes as an
    // empty list.
    if (auto it = doc.find("milestones_def"); it != doc.end()) return std::move(*it);
    if (auto it = doc.find("milestones"); it != doc.end()) return std::move(*it);
  }
  return Fail("expected top-level array or `milestones_def` / `milestones` key");
}

// Declared ahead of its body because parseMilestonesFile calls it before the key helpers it is
// built on are defined.
void appendUnknownKeyProblems(const Json& element, long long index, std::vector<PlanProblem>& out);

}  // namespace

Result<std::vector<MilestoneDefinition>> parseMilestonesFile(
    std::string_view bytes, std::vector<PlanProblem>* unknown_keys) {
  KESTROM_TRY_ASSIGN(auto list, milestonesFileList(bytes));
  // Unknown keys are collected before decoding, so the caller has them even when the decoding
  // below fails. They are appended to what the vector already holds.
  if (unknown_keys != nullptr && list.is_array()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      appendUnknownKeyProblems((list)[i], static_cast<long long>(i), *unknown_keys);
    }
  }
  return MilestoneDefinitionsFromJson(list);
}

namespace {

// What is wrong with entry d of the depends_on list of the definition at own_index, given the
// valid entries before it (seen, which a valid entry joins); std::nullopt when nothing is.
std::optional<std::string> dependsOnEntryProblem(long long d, long long own_index,
                                                 std::set<long long>& seen) {
  // The order of the tests matters, and a refused entry does not join seen. For own_index 2 and
  // the list [0, 5, 5, 0], the first 0 passes, both 5s are reported as out of range rather than as
  // duplicates, and the last 0 is the duplicate. The definition at index 0 can have no
  // dependencies, and since references point backwards there can be no cycle.
  if (d < 0) {
    return fmt::format(
        "milestone[{}].depends_on contains negative index {} (must be 0-based and >= 0)", own_index,
        d);
  }
  if (d >= own_index) {
    return fmt::format(
        "milestone[{}].depends_on entry {} is >= milestone's own index {} (a milestone can only "
        "depend on prior milestones)",
        own_index, d, own_index);
  }
  if (!seen.insert(d).second) {
    return fmt::format("milestone[{}].depends_on contains duplicate index {}", own_index, d);
  }
  return std::nullopt;
}

// An empty name counts as unset, so a problem carries no name instead of an empty string.
std::optional<std::string> nameOf(const MilestoneDefinition& def) {
  if (def.Name.empty()) return std::nullopt;
  return def.Name;
}

}  // namespace

Result<void> validateDependsOn(const std::optional<std::vector<long long>>& depends_on,
                               long long own_index) {
  // An unset list passes just as an empty one does.
  if (!depends_on) return {};
  std::set<long long> seen;
  for (long long d : *depends_on) {
    if (auto problem = dependsOnEntryProblem(d, own_index, seen)) return Fail(*problem);
  }
  return {};
}

// Problems are appended in a fixed order: missing complexity, name, description, unparsable
// complexity, verifiers, depends_on. That order is part of the behaviour, because
// normaliseMilestoneDef reports the first error. With complexity and name both empty, complexity
// is the one it names.
DefinitionProblems CheckMilestoneDefinition(long long index, const MilestoneDefinition& def) {
  DefinitionProblems out;
  auto error = [&](std::string field, std::string message) {
    out.errors.push_back({index, nameOf(def), std::move(field), std::move(message)});
  };
  if (def.Complexity.empty()) {
    error("complexity", fmt::format("milestone[{}].complexity is required", index));
  }
  if (TrimSpace(def.Name).empty()) {
    error("name", fmt::format("milestone[{}].name is required (short UI label, ≤{} characters; "
                              "use 'description' for the longer summary)",
                              index, MaxMilestoneNameLength));
  }
  if (TrimSpace(def.Description).empty()) {
    error("description", fmt::format("milestone[{}].description is required", index));
  }
  // An empty complexity was reported above; parsing it as well could add a second error for the
  // same cause.
  if (!def.Complexity.empty()) {
    if (auto complexity = ParseMilestoneComplexity(def.Complexity); !complexity) {
      error("complexity",
            fmt::format("parse milestone[{}].complexity: {}", index, complexity.error().message()));
    }
  }
  for (std::size_t j = 0; j < def.Verifiers.size(); ++j) {
    // Blanks around a verifier are forgiven here, and normaliseMilestoneDef trims in the same way
    // before storing it.
    const std::string kind = TrimSpace(def.Verifiers[j]);
    const std::string field = fmt::format("verifiers[{}]", j);
    if (kind.empty()) {
      error(field, fmt::format("milestone[{}].verifiers[{}] is empty", index, j));
    } else if (!IsSupportedVerifier(kind)) {
      error(field, fmt::format("milestone[{}].verifiers[{}]: unknown verifier {} (supported: {})",
                               index, j, Quote(kind), Join(SupportedVerifiers(), ", ")));
    }
  }
  if (def.DependsOn) {
    // One set serves the whole list so that duplicates are found across it. Unlike
    // validateDependsOn, the loop goes on after a bad entry and records its position in the field,
    // such as depends_on[2].
    std::set<long long> seen;
    for (std::size_t k = 0; k < def.DependsOn->size(); ++k) {
      if (auto problem = dependsOnEntryProblem((*def.DependsOn)[k], index, seen)) {
        error(fmt::format("depends_on[{}]", k), std::move(*problem));
      }
    }
  }
  // Length is judged after trimming and stripping the prefix, so those parts do not use up the
  // limit. A name that is too long is a warning, not an error: the definition still passes and
  // normaliseMilestoneDef cuts the name.
  const std::string stripped = StripMilestonePrefix(TrimSpace(def.Name));
  if (auto [cut, truncated] = TruncateMilestoneName(stripped); truncated) {
    out.warnings.push_back(
        {index, nameOf(def), "name",
         fmt::format("milestone[{}].name exceeded {} characters, truncated from {} to {}", index,
                     MaxMilestoneNameLength, Quote(stripped), Quote(cut))});
  }
  return out;
}

Result<NormalisedMilestone> normaliseMilestoneDef(long long index, const MilestoneDefinition& def,
                                                  bool warn) {
  auto problems = CheckMilestoneDefinition(index, def);
  if (!problems.errors.empty()) return Fail(problems.errors.front().Message);
  if (warn) {
    for (const PlanProblem& w : problems.warnings) WriteWarning(w.Message);
  }

  NormalisedMilestone out;
  // The dereference relies on the check above, which turns both an empty and an unparsable
  // complexity into an error.
  out.Complexity = *ParseMilestoneComplexity(def.Complexity);
  for (const std::string& kind : def.Verifiers) out.Verifiers.push_back(TrimSpace(kind));
  // This must stay the same chain of trim, strip and truncate as in CheckMilestoneDefinition;
  // otherwise the warning would quote a different name from the one stored.
  out.Name = TruncateMilestoneName(StripMilestonePrefix(TrimSpace(def.Name))).first;
  out.Description = StripMilestonePrefix(TrimSpace(def.Description));
  return out;
}

Result<void> requirePlanDraft(const Mission& mission) {
  // The state is tested first, so a mission that has left planning gets the state message even if
  // its plan is approved too. A planning mission without a plan passes.
  if (mission.State != kMissionPlanning) {
    return Failf("mission is in state {}; plan edits are only allowed while mission is PLANNING",
                 mission.State);
  }
  if (mission.Plan && mission.Plan->Approved) {
    return Fail("plan is already approved; create a new mission to revise the plan");
  }
  return {};
}

std::string MissionPlanRelativePath(std::string_view mission_id) {
  return fmt::format(".kestrom/lr/{}/mission-plan.md", mission_id);
}

Json ToJson(const definitionWriteWarning& w) {
  Json j = Json::object();
  j["milestone_id"] = w.MilestoneID;
  j["path"] = w.Path;
  j["error"] = w.Error;
  return j;
}

Json ToJson(const std::vector<definitionWriteWarning>& warnings) {
  Json arr = Json::array();
  for (const auto& w : warnings) arr.push_back(ToJson(w));
  return arr;
}

Json ToJson(const PlanProblem& problem) {
  auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json j = Json::object();
  j["index"] = optional(problem.Index);
  j["name"] = optional(problem.Name);
  j["field"] = optional(problem.Field);
  j["message"] = problem.Message;
  return j;
}

Json ToJson(const std::vector<PlanProblem>& problems) {
  Json arr = Json::array();
  for (const auto& p : problems) arr.push_back(ToJson(p));
  return arr;
}

namespace {

// The keys of a definition, in the order of its JSON form.
const std::vector<std::string>& knownDefinitionKeys() {
  // Built once on the first call and then returned by reference. The names are copied into
  // std::string because callers use them as JSON object keys and set entries.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (const auto& k : DefinitionKeys()) names.emplace_back(k.name);
    return names;
  }();
  return keys;
}

// "milestone[1].depends_on[0]" in a decoding error of key names the entry "depends_on[0]".
std::string decodeErrorField(const std::string& key, const std::string& message,
                             std::size_t position) {
  const std::string where = fmt::format("milestone[{}].{}[", position, key);
  const auto at = message.find(where);
  if (at == std::string::npos) return key;
  const auto close = message.find(']', at + where.size());
  if (close == std::string::npos) return key;
  // The copy starts one character back, at the opening bracket, and the + 2 covers both brackets.
  // For "milestone[1].depends_on[0]" the prefix searched for has 24 characters and the closing
  // bracket lies at offset 25, so 25 - 24 + 2 = 3 characters, "[0]", are appended to the key.
  return key + message.substr(at + where.size() - 1, close - (at + where.size()) + 2);
}

std::optional<std::string> writtenName(const Json& element) {
  // Reads the raw JSON rather than the decoded definition, so the name is available even when
  // other members do not decode. A name that is not a string gives std::nullopt, while an empty
  // string is kept, unlike in nameOf.
  const Json* n = FindKey(element, "name");
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->get<std::string>();
}

// A field name without its list position: "verifiers[1]" -> "verifiers".
std::string baseField(const std::string& field) { return field.substr(0, field.find('[')); }

}  // namespace

namespace {

void appendUnknownKeyProblems(const Json& element, long long index, std::vector<PlanProblem>& out) {
  for (const std::string& key : UnknownDefinitionKeys(element)) {
    out.push_back({index, writtenName(element), key, UnknownKeyMessage(key)});
  }
}

}  // namespace

std::vector<std::string> UnknownDefinitionKeys(const Json& def) {
  std::vector<std::string> unknown;
  if (!def.is_object()) return unknown;
  for (const auto& [key, value] : def.items()) {
    // Keys are compared in lower case but returned as written: "Depends_On" is known, while
    // "dependsOn" is not and comes back in that spelling.
    const std::string lower = AsciiLower(key);
    bool known = false;
    for (const auto& k : knownDefinitionKeys()) known = known || k == lower;
    if (!known) unknown.push_back(key);
  }
  return unknown;
}

const std::vector<DefinitionKey>& DefinitionKeys() {
  static const std::vector<DefinitionKey> keys = [] {
    std::vector<DefinitionKey> list;
    // The visit needs an object to walk, so an empty one is used; its values are ignored and just
    // the key descriptions are copied.
    const MilestoneDefinition probe;
    VisitDefinition(probe, [&](const DefinitionKey& key, const auto& /*value*/) {
      list.push_back(key);
      return true;
    });
    return list;
  }();
  return keys;
}

Json MilestonesFileFormat() {
  Json keys = Json::object();
  for (const auto& k : DefinitionKeys()) {
    // A null default and required = true go together, as both follow from an empty default_value.
    // Thus name, description and complexity come out as required, whereas acceptance_criteria has
    // the default "none" and does not.
    keys[std::string(k.name)] = SortedObject(
        {{"type", std::string(k.type)},
         {"default", k.default_value.empty() ? Json(nullptr) : Json(std::string(k.default_value))},
         {"required", k.default_value.empty()}});
  }
  return SortedObject({{"file", "a JSON array with one object per milestone, in order"},
                       {"keys", std::move(keys)}});
}

bool IsKnownDefinitionKey(std::string_view key) {
  const std::string lower = AsciiLower(key);
  for (const auto& k : knownDefinitionKeys()) {
    if (k == lower) return true;
  }
  return false;
}

std::optional<std::string> SuggestDefinitionKey(std::string_view key) {
  const std::string lower = AsciiLower(key);
  for (const DefinitionKey& known : DefinitionKeys()) {
    for (std::string_view synonym : known.synonyms) {
      // Synonyms go first because they can be far from the key in spelling: "checks" stands for
      // "verifiers". Unused synonym slots are empty and must be skipped, or an empty key would
      // match the first of them and be taken for "name".
      if (!synonym.empty() && lower == synonym) return std::string(known.name);
    }
  }
  std::optional<std::string> suggestion;
  // Starting at 3 with a strict comparison admits distances up to 2. "complexty" is one edit from
  // "complexity" and is suggested; "naming" is three from "name" and gets no suggestion. The
  // strict comparison also keeps the earlier key on a tie.
  std::size_t best = 3;
  for (const auto& known : knownDefinitionKeys()) {
    const std::size_t d = EditDistance(lower, known);
    if (d < best) {
      best = d;
      suggestion = known;
    }
  }
  return suggestion;
}

std::string UnknownKeyMessage(std::string_view key) {
  std::string message = fmt::format("unknown key {}", Quote(key));
  if (auto suggestion = SuggestDefinitionKey(key)) {
    message += fmt::format(" (did you mean {}?)", Quote(*suggestion));
  }
  return message;
}

MilestonesFileCheck CheckMilestonesFile(std::string_view bytes) {
  MilestonesFileCheck check;
  auto list = milestonesFileList(bytes);
  if (!list) {
    check.errors.push_back({std::nullopt, std::nullopt, std::nullopt, list.error().message()});
    return check;
  }
  if (!list->is_null() && !list->is_array()) {
    // Decoding is run just for its message. Reading the error relies on
    // MilestoneDefinitionsFromJson refusing whatever is neither null nor a list.
    check.errors.push_back({std::nullopt, std::nullopt, std::nullopt,
                            MilestoneDefinitionsFromJson(*list).error().message()});
    return check;
  }
  // Set before the null test, since a null list is an accepted shape with zero definitions.
  check.parsed = true;
  if (list->is_null()) return check;
  check.definitions = list->size();

  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    const auto index = static_cast<long long>(i);
    const std::optional<std::string> name = writtenName(element);
    // A null entry is let through because it decodes as an empty definition; other non-objects
    // have no keys to examine and get a single error.
    if (!element.is_null() && !element.is_object()) {
      check.errors.push_back(
          {index, name, std::nullopt, MilestoneDefinitionFromJson(element, i).error().message()});
      continue;
    }

    // Each key decoded on its own, so one mistyped value hides none of the others.
    Json decodable = Json::object();
    std::set<std::string> undecodable;
    for (const auto& key : knownDefinitionKeys()) {
      const Json* value = FindKey(element, key);
      if (value == nullptr) continue;
      Json one = Json::object();
      one[key] = *value;
      // The object passed in holds one key, so a failure belongs to that key. Values that decode
      // are gathered in decodable, which therefore is expected to decode as a whole below.
      if (auto decoded = MilestoneDefinitionFromJson(one, i); !decoded) {
        const std::string& message = decoded.error().message();
        check.errors.push_back({index, name, decodeErrorField(key, message, i), message});
        undecodable.insert(key);
      } else {
        decodable[key] = *value;
      }
    }
    auto def = MilestoneDefinitionFromJson(decodable, i);
    if (def) {
      auto problems = CheckMilestoneDefinition(index, *def);
      for (auto& e : problems.errors) {
        // A key that failed to decode is missing from decodable and would look absent. With
        // "complexity": 3 the type error is already listed, so the "complexity is required" error
        // that follows from the gap is dropped here.
        if (e.Field && undecodable.contains(baseField(*e.Field))) continue;
        // The name as written replaces the one from nameOf, so these problems carry the same name
        // as the decoding errors of the definition.
        e.Name = name;
        check.errors.push_back(std::move(e));
      }
      for (auto& w : problems.warnings) {
        w.Name = name;
        check.warnings.push_back(std::move(w));
      }
    }
    appendUnknownKeyProblems(element, index, check.warnings);
  }
  return check;
}

std::string renderMilestoneDefinitionMarkdown(const Milestone& milestone) {
  std::string md = fmt::format("# M{}: {}\n\n", OneBased(milestone.Index), DisplayName(&milestone));

  const std::string description = TrimSpace(milestone.Description);
  if (!description.empty()) md += description + "\n\n";

  if (auto it = milestone.Metadata.find("acceptance_criteria");
      it != milestone.Metadata.end() && it->second.is_array() && !it->second.empty()) {
    md += "## Acceptance Criteria\n\n";
    for (const auto& entry : it->second) {
      // Entries that are not strings or are blank are left out; the others are written as stored,
      // without trimming.
      if (!entry.is_string()) continue;
      const auto& text = entry.get_ref<const std::string&>();
      if (TrimSpace(text).empty()) continue;
      md += "- " + text + "\n";
    }
    md += "\n";
  }

  const auto dep_it = milestone.Metadata.find("depends_on");
  // A missing key is passed on as a null pointer. If the stored value cannot be read as
  // dependencies, the section is left out and the rest of the document is still rendered.
  const Json* dep_value = dep_it == milestone.Metadata.end() ? nullptr : &dep_it->second;
  if (auto deps = DependsOnFromMetadata(dep_value);
      deps && deps->present && !deps->indices.empty()) {
    md += "## Depends On\n\n";
    // Stored positions are 0-based while the document counts from one: [0, 2] is listed as M1 and
    // M3.
    for (long long d : deps->indices) md += fmt::format("- M{}\n", d + 1);
    md += "\n";
  }
  return md;
}

Result<std::vector<definitionWriteWarning>> renderMilestoneDefinitions(const StorageManager& store,
                                                                       const Mission& mission) {
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission.MissionID),
                          "load milestones");
  std::vector<definitionWriteWarning> warnings;
  for (const auto& m : milestones) {
    const std::string dir =
        WorkspaceMilestoneDir(mission.Workspace, mission.MissionID, m.Index, DisplayName(&m));
    // A failed save is recorded with its path and message, and the loop moves on, so one
    // unwritable directory does not keep the other milestones from getting their document.
    if (auto saved = SaveWorkspaceDoc(mission.Workspace, dir, "definition.md",
                                      renderMilestoneDefinitionMarkdown(m));
        !saved) {
      warnings.push_back(
          {m.MilestoneID, JoinPath({dir, "definition.md"}), saved.error().message()});
    }
  }
  return warnings;
}

}  // namespace kestrom::lr::state
