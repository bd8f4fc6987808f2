#include "kestrom-lr/state/types.h"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace kestrom::lr::state {

namespace {

// Propagates the error of a Result<void> expression.
#define KESTROM_TRY(expr)                                 \
  do {                                                    \
    if (auto try_result_ = (expr); !try_result_) {        \
      return std::unexpected<Error>(try_result_.error()); \
    }                                                     \
  } while (0)

// The JSON kind of a value as decoding errors name it; numbers carry their text.
std::string KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + EncodeCompact(value);
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::unexpected<Error> TypeError(const Json& value, std::string_view field, std::string_view type) {
  return Failf("json: cannot unmarshal {} into field {} of type {}", KindName(value), Quote(field),
               type);
}

std::string FieldPath(std::string_view prefix, std::string_view key) {
  std::string path(prefix);
  if (!path.empty()) path += '.';
  path += key;
  return path;
}

std::string IndexPath(std::string_view field, std::size_t i) {
  return fmt::format("{}[{}]", field, i);
}

// Each reader leaves `out` unchanged when the member is absent or null.

// Out is std::string or std::optional<std::string>.
template <typename Out>
Result<void> ReadString(const Json& obj, std::string_view prefix, std::string_view key, Out& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, FieldPath(prefix, key), "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Result<void> ReadBool(const Json& obj, std::string_view prefix, std::string_view key, bool& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, FieldPath(prefix, key), "bool");
  out = v->get<bool>();
  return {};
}

// Integers must be written as integers that fit; 1.5, 3.0 and "3" are refused.
Result<void> ReadInt(const Json& obj, std::string_view prefix, std::string_view key,
                     long long& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(LLONG_MAX)) {
      return TypeError(*v, FieldPath(prefix, key), "int");
    }
    out = static_cast<long long>(u);
    return {};
  }
  if (!v->is_number_integer()) return TypeError(*v, FieldPath(prefix, key), "int");
  out = v->get<long long>();
  return {};
}

Result<std::vector<std::string>> StringList(const Json& v, std::string_view field) {
  if (!v.is_array()) return TypeError(v, field, "array");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      return TypeError(item, IndexPath(field, i), "string");
    }
  }
  return items;
}

// Out is std::vector<std::string> or std::optional of one.
template <typename Out>
Result<void> ReadStringVec(const Json& obj, std::string_view prefix, std::string_view key,
                           Out& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto items = StringList(*v, FieldPath(prefix, key));
  if (!items) return std::unexpected<Error>(items.error());
  out = std::move(*items);
  return {};
}

// Numbers inside "any" values are floating point once read back, however they were written.
Json NumbersToFloat(Json value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return Json(value.get<double>());
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) item = NumbersToFloat(std::move(item));
  }
  return value;
}

Result<void> ReadMetadata(const Json& obj, std::string_view prefix, std::string_view key,
                          Metadata& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return TypeError(*v, FieldPath(prefix, key), "object");
  Metadata result;
  for (const auto& [name, value] : v->items()) {
    result.insert_or_assign(name, SortKeysDeep(NumbersToFloat(value)));
  }
  out = std::move(result);
  return {};
}

// The object at key, or nullptr when absent or null; fails when it is not an object.
Result<const Json*> ObjectMember(const Json& obj, std::string_view prefix, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return TypeError(*v, FieldPath(prefix, key), "object");
  return v;
}

// Decodes the object at key with parse (given key as its path) into out; absent or null leaves
// out unchanged.
template <typename T, typename Parse>
Result<void> ReadObject(const Json& obj, std::string_view key, Parse parse, std::optional<T>& out) {
  auto member = ObjectMember(obj, "", key);
  if (!member) return std::unexpected<Error>(member.error());
  if (*member == nullptr) return {};
  auto value = parse(**member, key);
  if (!value) return std::unexpected<Error>(value.error());
  out = std::move(*value);
  return {};
}

Result<void> CheckTopLevel(const Json& j, std::string_view type) {
  if (j.is_null() || j.is_object()) return {};
  return Failf("json: cannot unmarshal {} into value of type {}", KindName(j), type);
}

Json OptionalString(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json OptionalStrings(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Json(nullptr);
  Json array = Json::array();
  for (const auto& item : *items) array.push_back(item);
  return array;
}

Result<MissionPlan> MissionPlanFromJson(const Json& j, std::string_view prefix) {
  MissionPlan p;
  KESTROM_TRY(ReadBool(j, prefix, "approved", p.Approved));
  KESTROM_TRY(ReadStringVec(j, prefix, "milestones", p.Milestones));
  KESTROM_TRY(ReadString(j, prefix, "created_at", p.CreatedAt));
  KESTROM_TRY(ReadString(j, prefix, "workspace_path", p.WorkspacePath));
  return p;
}

Result<MilestonePlan> MilestonePlanFrom(const Json& j, std::string_view prefix) {
  MilestonePlan p;
  KESTROM_TRY(ReadString(j, prefix, "content", p.Content));
  KESTROM_TRY(ReadBool(j, prefix, "approved", p.Approved));
  KESTROM_TRY(ReadStringVec(j, prefix, "files_to_change", p.FilesToChange));
  KESTROM_TRY(ReadString(j, prefix, "created_at", p.CreatedAt));
  return p;
}

Result<Verification> VerificationFromJson(const Json& j, std::string_view prefix) {
  Verification v;
  auto results = ObjectMember(j, prefix, "results");
  if (!results) return std::unexpected<Error>(results.error());
  if (*results == nullptr) return v;
  const std::string results_path = FieldPath(prefix, "results");
  for (const auto& [kind, value] : (*results)->items()) {
    if (value.is_null()) {
      v.Results.insert_or_assign(kind, std::nullopt);
      continue;
    }
    const std::string path = FieldPath(results_path, kind);
    if (!value.is_object()) return TypeError(value, path, "object");
    VerifierRecord r;
    KESTROM_TRY(ReadBool(value, path, "passed", r.Passed));
    KESTROM_TRY(ReadString(value, path, "last_run", r.LastRun));
    KESTROM_TRY(ReadInt(value, path, "round", r.Round));
    v.Results.insert_or_assign(kind, std::move(r));
  }
  return v;
}

Result<std::optional<std::vector<SessionRecord>>> SessionsFromJson(const Json& j,
                                                                   std::string_view key) {
  const Json* v = FindKey(j, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) return TypeError(*v, key, "array");
  std::vector<SessionRecord> sessions;
  sessions.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    const std::string path = IndexPath(key, i);
    SessionRecord s;
    if (!item.is_null()) {
      if (!item.is_object()) return TypeError(item, path, "object");
      KESTROM_TRY(ReadString(item, path, "phase", s.Phase));
      KESTROM_TRY(ReadString(item, path, "session_id", s.SessionID));
      KESTROM_TRY(ReadString(item, path, "started_at", s.StartedAt));
      KESTROM_TRY(ReadString(item, path, "ended_at", s.EndedAt));
    }
    sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace

Json ToJson(const Metadata& m) {
  Json obj = Json::object();
  // std::map iterates in ascending byte order of the keys already.
  for (const auto& [key, value] : m) obj[key] = SortKeysDeep(value);
  return obj;
}

Json ToJson(const MissionPlan& p) {
  Json j = Json::object();
  j["approved"] = p.Approved;
  j["milestones"] = OptionalStrings(p.Milestones);
  j["created_at"] = p.CreatedAt;
  if (!p.WorkspacePath.empty()) j["workspace_path"] = p.WorkspacePath;
  return j;
}

Json ToJson(const Mission& m) {
  Json j = Json::object();
  j["mission_id"] = m.MissionID;
  j["workspace"] = m.Workspace;
  j["description"] = m.Description;
  j["state"] = m.State;
  j["plan"] = m.Plan ? ToJson(*m.Plan) : Json(nullptr);
  j["current_milestone_index"] = m.CurrentMilestoneIndex;
  j["created_at"] = m.CreatedAt;
  j["updated_at"] = m.UpdatedAt;
  j["timeout_seconds"] = m.TimeoutSeconds;
  j["metadata"] = ToJson(m.Metadata);
  return j;
}

Json ToJson(const MilestonePlan& p) {
  Json j = Json::object();
  j["content"] = p.Content;
  j["approved"] = p.Approved;
  j["files_to_change"] = OptionalStrings(p.FilesToChange);
  j["created_at"] = p.CreatedAt;
  return j;
}

Json ToJson(const VerifierRecord& r) {
  Json j = Json::object();
  j["passed"] = r.Passed;
  j["last_run"] = OptionalString(r.LastRun);
  // A milestone that never went through FIXING keeps records without the key.
  if (r.Round != 0) j["round"] = r.Round;
  return j;
}

Json ToJson(const Verification& v) {
  Json results = Json::object();
  for (const auto& [kind, record] : v.Results) {
    results[kind] = record ? ToJson(*record) : Json(nullptr);
  }
  Json j = Json::object();
  j["results"] = std::move(results);
  return j;
}

Json ToJson(const SessionRecord& s) {
  Json j = Json::object();
  j["phase"] = s.Phase;
  j["session_id"] = s.SessionID;
  j["started_at"] = s.StartedAt;
  j["ended_at"] = OptionalString(s.EndedAt);
  return j;
}

Json ToJson(const Milestone& m) {
  Json j = Json::object();
  j["milestone_id"] = m.MilestoneID;
  j["mission_id"] = m.MissionID;
  j["index"] = m.Index;
  j["name"] = m.Name;
  j["description"] = m.Description;
  j["state"] = m.State;
  j["critical"] = m.Critical;
  j["complexity"] = m.Complexity;
  j["max_fix_attempts"] = m.MaxFixAttempts;
  if (!m.Verifiers.empty()) {
    Json verifiers = Json::array();
    for (const auto& v : m.Verifiers) verifiers.push_back(v);
    j["verifiers"] = std::move(verifiers);
  }
  j["plan"] = m.Plan ? ToJson(*m.Plan) : Json(nullptr);
  j["verification"] = m.Verification ? ToJson(*m.Verification) : Json(nullptr);
  j["output_summary"] = OptionalString(m.OutputSummary);
  j["fix_attempts"] = m.FixAttempts;
  j["verify_round"] = m.VerifyRound;
  if (m.Sessions) {
    Json sessions = Json::array();
    for (const auto& s : *m.Sessions) sessions.push_back(ToJson(s));
    j["sessions"] = std::move(sessions);
  } else {
    j["sessions"] = nullptr;
  }
  j["created_at"] = m.CreatedAt;
  j["updated_at"] = m.UpdatedAt;
  j["metadata"] = ToJson(m.Metadata);
  return j;
}

Json ToJson(const Event& e) {
  Json j = Json::object();
  j["event_id"] = e.EventID;
  j["timestamp"] = e.Timestamp;
  j["mission_id"] = e.MissionID;
  if (!e.MilestoneID.empty()) j["milestone_id"] = e.MilestoneID;
  j["event_type"] = e.EventType;
  j["data"] = ToJson(e.Data);
  return j;
}

Json ToJson(const std::optional<std::vector<Milestone>>& milestones) {
  if (!milestones) return Json(nullptr);
  Json array = Json::array();
  for (const auto& m : *milestones) array.push_back(ToJson(m));
  return array;
}

Result<Mission> MissionFromJson(const Json& j) {
  KESTROM_TRY(CheckTopLevel(j, "Mission"));
  Mission m;
  if (j.is_null()) return m;
  KESTROM_TRY(ReadString(j, "", "mission_id", m.MissionID));
  KESTROM_TRY(ReadString(j, "", "workspace", m.Workspace));
  KESTROM_TRY(ReadString(j, "", "description", m.Description));
  KESTROM_TRY(ReadString(j, "", "state", m.State));
  KESTROM_TRY(ReadObject(j, "plan", MissionPlanFromJson, m.Plan));
  KESTROM_TRY(ReadInt(j, "", "current_milestone_index", m.CurrentMilestoneIndex));
  KESTROM_TRY(ReadString(j, "", "created_at", m.CreatedAt));
  KESTROM_TRY(ReadString(j, "", "updated_at", m.UpdatedAt));
  KESTROM_TRY(ReadInt(j, "", "timeout_seconds", m.TimeoutSeconds));
  KESTROM_TRY(ReadMetadata(j, "", "metadata", m.Metadata));
  return m;
}

Result<MilestonePlan> MilestonePlanFromJson(const Json& j) {
  KESTROM_TRY(CheckTopLevel(j, "MilestonePlan"));
  if (j.is_null()) return MilestonePlan{};
  return MilestonePlanFrom(j, "");
}

Result<Milestone> MilestoneFromJson(const Json& j) {
  KESTROM_TRY(CheckTopLevel(j, "Milestone"));
  Milestone m;
  if (j.is_null()) return m;
  KESTROM_TRY(ReadString(j, "", "milestone_id", m.MilestoneID));
  KESTROM_TRY(ReadString(j, "", "mission_id", m.MissionID));
  KESTROM_TRY(ReadInt(j, "", "index", m.Index));
  KESTROM_TRY(ReadString(j, "", "name", m.Name));
  KESTROM_TRY(ReadString(j, "", "description", m.Description));
  KESTROM_TRY(ReadString(j, "", "state", m.State));
  KESTROM_TRY(ReadBool(j, "", "critical", m.Critical));
  KESTROM_TRY(ReadString(j, "", "complexity", m.Complexity));
  KESTROM_TRY(ReadInt(j, "", "max_fix_attempts", m.MaxFixAttempts));
  KESTROM_TRY(ReadStringVec(j, "", "verifiers", m.Verifiers));
  KESTROM_TRY(ReadObject(j, "plan", MilestonePlanFrom, m.Plan));
  KESTROM_TRY(ReadObject(j, "verification", VerificationFromJson, m.Verification));
  KESTROM_TRY(ReadString(j, "", "output_summary", m.OutputSummary));
  KESTROM_TRY(ReadInt(j, "", "fix_attempts", m.FixAttempts));
  KESTROM_TRY(ReadInt(j, "", "verify_round", m.VerifyRound));
  auto sessions = SessionsFromJson(j, "sessions");
  if (!sessions) return std::unexpected<Error>(sessions.error());
  m.Sessions = std::move(*sessions);
  KESTROM_TRY(ReadString(j, "", "created_at", m.CreatedAt));
  KESTROM_TRY(ReadString(j, "", "updated_at", m.UpdatedAt));
  KESTROM_TRY(ReadMetadata(j, "", "metadata", m.Metadata));
  return m;
}

Result<Event> EventFromJson(const Json& j) {
  KESTROM_TRY(CheckTopLevel(j, "Event"));
  Event e;
  if (j.is_null()) return e;
  KESTROM_TRY(ReadString(j, "", "event_id", e.EventID));
  KESTROM_TRY(ReadString(j, "", "timestamp", e.Timestamp));
  KESTROM_TRY(ReadString(j, "", "mission_id", e.MissionID));
  KESTROM_TRY(ReadString(j, "", "milestone_id", e.MilestoneID));
  KESTROM_TRY(ReadString(j, "", "event_type", e.EventType));
  KESTROM_TRY(ReadMetadata(j, "", "data", e.Data));
  return e;
}

#undef KESTROM_TRY

}  // namespace kestrom::lr::state
