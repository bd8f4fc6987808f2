#include "kestrom-lr/state/plan_definition.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>

#include "common/fileio.h"
#include "common/text.h"
#include "common/warning.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {

namespace {

// JSON-side name of a value's kind, for decoding errors.
std::string jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::unexpected<Error> typeError(const Json& v, std::string_view where, std::string_view want) {
  return Failf("json: cannot unmarshal {} into {} of type {}", jsonKind(v), where, want);
}

Result<std::string> decodeString(const Json* v, std::string_view where) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return typeError(*v, where, "string");
  return v->get<std::string>();
}

Result<std::optional<std::vector<std::string>>> decodeStringList(const Json* v,
                                                                 std::string_view where) {
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return typeError(*v, where, "list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto item = decodeString(&(*v)[i], fmt::format("{}[{}]", where, i));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Integers only: a number written with a fraction or an exponent is refused, as is one that does
// not fit in 64 bits.
Result<std::optional<std::vector<long long>>> decodeIntList(const Json* v, std::string_view where) {
  if (v == nullptr || v->is_null()) return std::optional<std::vector<long long>>();
  if (!v->is_array()) return typeError(*v, where, "list of integers");
  std::vector<long long> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (item.is_null()) {
      out.push_back(0);
    } else if (item.is_number_unsigned()) {
      const auto u = item.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return typeError(item, fmt::format("{}[{}]", where, i), "integer");
      }
      out.push_back(static_cast<long long>(u));
    } else if (item.is_number_integer()) {
      out.push_back(item.get<std::int64_t>());
    } else {
      return typeError(item, fmt::format("{}[{}]", where, i), "integer");
    }
  }
  return std::optional<std::vector<long long>>(std::move(out));
}

void writeWarning(const std::string& text) { WriteWarning(text); }

}  // namespace

Json ToJson(const MilestoneDefinition& def) {
  Json j = Json::object();
  j["name"] = def.Name;
  j["description"] = def.Description;
  j["acceptance_criteria"] = def.AcceptanceCriteria ? Json(*def.AcceptanceCriteria) : Json(nullptr);
  j["complexity"] = def.Complexity;
  j["depends_on"] = def.DependsOn ? Json(*def.DependsOn) : Json(nullptr);
  if (!def.Verifiers.empty()) j["verifiers"] = def.Verifiers;
  return j;
}

Json ToJson(const std::vector<MilestoneDefinition>& defs) {
  Json arr = Json::array();
  for (const auto& d : defs) arr.push_back(ToJson(d));
  return arr;
}

Result<MilestoneDefinition> MilestoneDefinitionFromJson(const Json& j, std::size_t position) {
  const std::string where = fmt::format("milestone[{}]", position);
  MilestoneDefinition def;
  if (j.is_null()) return def;
  if (!j.is_object()) return typeError(j, where, "object");

  auto name = decodeString(FindKey(j, "name"), where + ".name");
  if (!name) return std::unexpected(name.error());
  def.Name = std::move(*name);

  auto description = decodeString(FindKey(j, "description"), where + ".description");
  if (!description) return std::unexpected(description.error());
  def.Description = std::move(*description);

  auto criteria =
      decodeStringList(FindKey(j, "acceptance_criteria"), where + ".acceptance_criteria");
  if (!criteria) return std::unexpected(criteria.error());
  def.AcceptanceCriteria = std::move(*criteria);

  auto complexity = decodeString(FindKey(j, "complexity"), where + ".complexity");
  if (!complexity) return std::unexpected(complexity.error());
  def.Complexity = std::move(*complexity);

  auto depends_on = decodeIntList(FindKey(j, "depends_on"), where + ".depends_on");
  if (!depends_on) return std::unexpected(depends_on.error());
  def.DependsOn = std::move(*depends_on);

  auto verifiers = decodeStringList(FindKey(j, "verifiers"), where + ".verifiers");
  if (!verifiers) return std::unexpected(verifiers.error());
  if (*verifiers) def.Verifiers = std::move(**verifiers);
  return def;
}

Result<std::vector<MilestoneDefinition>> MilestoneDefinitionsFromJson(const Json& j) {
  std::vector<MilestoneDefinition> defs;
  if (j.is_null()) return defs;
  if (!j.is_array()) return typeError(j, "milestone definitions", "list");
  defs.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto def = MilestoneDefinitionFromJson(j[i], i);
    if (!def) return std::unexpected(def.error());
    defs.push_back(std::move(*def));
  }
  return defs;
}

Result<std::vector<MilestoneDefinition>> parseMilestonesFile(std::string_view bytes) {
  const std::string text = TrimSpace(bytes);
  if (text.empty()) return Fail("milestones file is empty");

  if (text.front() == '[') {
    auto doc = Decode(text);
    if (!doc) return std::unexpected(doc.error());
    return MilestoneDefinitionsFromJson(*doc);
  }

  auto doc = Decode(text);
  if (!doc) return Wrap(doc.error(), "expected JSON array or object");
  if (!doc->is_null() && !doc->is_object()) {
    return Wrap(Error(fmt::format("json: cannot unmarshal {} into object", jsonKind(*doc))),
                "expected JSON array or object");
  }
  const Json* list = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("milestones_def"); it != doc->end()) {
      list = &*it;
    } else if (auto it2 = doc->find("milestones"); it2 != doc->end()) {
      list = &*it2;
    }
  }
  if (list == nullptr) {
    return Fail("expected top-level array or `milestones_def` / `milestones` key");
  }
  return MilestoneDefinitionsFromJson(*list);
}

Result<void> validateDependsOn(const std::optional<std::vector<long long>>& depends_on,
                               long long own_index) {
  if (!depends_on) return {};
  std::set<long long> seen;
  for (long long d : *depends_on) {
    if (d < 0) {
      return Failf("milestone[{}].depends_on contains negative index {} (must be 0-based and >= 0)",
                   own_index, d);
    }
    if (d >= own_index) {
      return Failf(
          "milestone[{}].depends_on entry {} is >= milestone's own index {} (a milestone can only "
          "depend on prior milestones)",
          own_index, d, own_index);
    }
    if (!seen.insert(d).second) {
      return Failf("milestone[{}].depends_on contains duplicate index {}", own_index, d);
    }
  }
  return {};
}

Result<NormalisedMilestone> normaliseMilestoneDef(long long index, const MilestoneDefinition& def,
                                                  bool warn) {
  if (def.Complexity.empty()) return Failf("milestone[{}].complexity is required", index);
  if (TrimSpace(def.Name).empty()) {
    return Failf(
        "milestone[{}].name is required (short UI label, ≤{} characters; use 'description' for "
        "the longer summary)",
        index, MaxMilestoneNameLength);
  }
  if (TrimSpace(def.Description).empty()) {
    return Failf("milestone[{}].description is required", index);
  }
  auto complexity = ParseMilestoneComplexity(def.Complexity);
  if (!complexity)
    return Wrap(complexity.error(), fmt::format("parse milestone[{}].complexity", index));

  NormalisedMilestone out;
  out.Complexity = *complexity;
  for (std::size_t j = 0; j < def.Verifiers.size(); ++j) {
    std::string kind = TrimSpace(def.Verifiers[j]);
    if (kind.empty()) return Failf("milestone[{}].verifiers[{}] is empty", index, j);
    if (!IsSupportedVerifier(kind)) {
      return Failf("milestone[{}].verifiers[{}]: unknown verifier {} (supported: {})", index, j,
                   Quote(kind), Join(SupportedVerifiers(), ", "));
    }
    out.Verifiers.push_back(std::move(kind));
  }
  if (auto deps = validateDependsOn(def.DependsOn, index); !deps) {
    return std::unexpected(deps.error());
  }

  const std::string stripped = StripMilestonePrefix(TrimSpace(def.Name));
  auto [cut, truncated] = TruncateMilestoneName(stripped);
  if (truncated && warn) {
    writeWarning(fmt::format("milestone[{}].name exceeded {} characters, truncated from {} to {}",
                             index, MaxMilestoneNameLength, Quote(stripped), Quote(cut)));
  }
  out.Name = std::move(cut);
  out.Description = StripMilestonePrefix(TrimSpace(def.Description));
  return out;
}

Result<void> requirePlanDraft(const Mission& mission) {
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

std::string renderMilestoneDefinitionMarkdown(const Milestone& milestone) {
  std::string md = fmt::format("# M{}: {}\n\n", milestone.Index + 1, DisplayName(&milestone));

  const std::string description = TrimSpace(milestone.Description);
  if (!description.empty()) md += description + "\n\n";

  if (auto it = milestone.Metadata.find("acceptance_criteria");
      it != milestone.Metadata.end() && it->second.is_array() && !it->second.empty()) {
    md += "## Acceptance Criteria\n\n";
    for (const auto& entry : it->second) {
      if (!entry.is_string()) continue;
      const auto& text = entry.get_ref<const std::string&>();
      if (TrimSpace(text).empty()) continue;
      md += "- " + text + "\n";
    }
    md += "\n";
  }

  const auto dep_it = milestone.Metadata.find("depends_on");
  const Json* dep_value = dep_it == milestone.Metadata.end() ? nullptr : &dep_it->second;
  if (auto deps = DependsOnFromMetadata(dep_value);
      deps && deps->present && !deps->indices.empty()) {
    md += "## Depends On\n\n";
    for (long long d : deps->indices) md += fmt::format("- M{}\n", d + 1);
    md += "\n";
  }
  return md;
}

Result<std::vector<definitionWriteWarning>> renderMilestoneDefinitions(const StorageManager& store,
                                                                       const Mission& mission) {
  auto milestones = store.LoadAllMilestones(mission.MissionID);
  if (!milestones) return Wrap(milestones.error(), "load milestones");
  std::vector<definitionWriteWarning> warnings;
  for (const auto& m : *milestones) {
    const std::string dir =
        WorkspaceMilestoneDir(mission.Workspace, mission.MissionID, m.Index, DisplayName(&m));
    if (auto saved = SaveWorkspaceDoc(dir, "definition.md", renderMilestoneDefinitionMarkdown(m));
        !saved) {
      warnings.push_back(
          {m.MilestoneID, JoinPath({dir, "definition.md"}), saved.error().message()});
    }
  }
  return warnings;
}

}  // namespace kestrom::lr::state
