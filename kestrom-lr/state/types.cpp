#include "kestrom-lr/state/types.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
  // std::map iterates in ascending byte order of unique keys already, so members go straight
  // onto the vector underneath: the ordered map's own insert searches linearly for each key.
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  members.reserve(m.size());
  for (const auto& [key, value] : m) members.emplace_back(key, SortKeysDeep(value));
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

// ---- The direct codec -----------------------------------------------------------------------

namespace {

// Nesting beyond which the checks below give up (and the caller takes the copying path).
constexpr int kCheckDepth = 64;

// True when every object inside value already has its keys in ascending byte order, so it can
// be written as it is instead of through a sorted copy.
bool SortedDeep(const Json& value, int depth = 0) {
  if (value.is_object()) {
    if (depth == kCheckDepth) return false;
    const std::string* previous = nullptr;
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!SortedDeep(*it, depth + 1)) return false;
    }
  } else if (value.is_array()) {
    if (depth == kCheckDepth) return false;
    for (const Json& element : value) {
      if (!SortedDeep(element, depth + 1)) return false;
    }
  }
  return true;
}

// True when SortKeysDeep(NumbersToFloat(value)) would give value itself: no integers, every
// object sorted.
bool NormalDeep(const Json& value, int depth = 0) {
  if (value.is_number_integer() || value.is_number_unsigned()) return false;
  if (!value.is_object() && !value.is_array()) return true;
  if (depth == kCheckDepth) return false;
  const std::string* previous = nullptr;
  for (auto it = value.cbegin(); it != value.cend(); ++it) {
    if (value.is_object()) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
    }
    if (!NormalDeep(*it, depth + 1)) return false;
  }
  return true;
}

void WriteMetadata(JsonWriter& w, const Metadata& m) {
  w.BeginObject();
  for (const auto& [key, value] : m) {
    w.Key(key);
    if (SortedDeep(value)) {
      w.Value(value);
    } else {
      w.Value(SortKeysDeep(value));
    }
  }
  w.EndObject();
}

void WriteOptionalString(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void WriteStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

void WriteOptionalStrings(JsonWriter& w, const std::optional<std::vector<std::string>>& items) {
  if (items) {
    WriteStrings(w, *items);
  } else {
    w.Null();
  }
}

// A cursor over one record file for the decoders below. Every reader returns false when the
// text is not the shape it handles; the caller then gives the whole text to the general path.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void Space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool Eat(char c) {
    Space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool AtEnd() {
    Space();
    return pos_ == text_.size();
  }

  // Consumes a null when one is next.
  bool Null() { return Word("null"); }

  bool String(std::string& out) {
    Space();
    out.clear();
    return DecodeJsonString(text_, &pos_, &out);
  }

  bool OptionalString(std::optional<std::string>& out) {
    if (Null()) return true;
    out.emplace();
    return String(*out);
  }

  bool Bool(bool& out) {
    if (Word("true")) {
      out = true;
      return true;
    }
    out = false;
    return Word("false");
  }

  // An integer written as one that fits; fractions, exponents and "3" are the general path's.
  bool Int(long long& out) {
    Space();
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ == text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    const char* end = text_.data() + pos_;
    const auto r = std::from_chars(text_.data() + start, end, out);
    return r.ec == std::errc() && r.ptr == end;
  }

  bool Any(Json& out) {
    Space();
    return DecodeJsonValue(text_, &pos_, &out);
  }

  // Items null or strings, as StringList reads them.
  bool Strings(std::vector<std::string>& out) {
    return Array([&] {
      out.emplace_back();
      return Null() || String(out.back());
    });
  }

  // Calls element() for each element of the array that starts here.
  template <typename Element>
  bool Array(Element element) {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!element()) return false;
    } while (Eat(','));
    return Eat(']');
  }

  // Calls member(key) for each member of the object that starts here, positioned at its value.
  template <typename Member>
  bool Object(Member member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    if (depth_ == kMaxDepth) return false;
    std::string& key = keys_[depth_];
    ++depth_;
    bool ok = true;
    do {
      Space();
      ok = pos_ < text_.size() && text_[pos_] == '"' && String(key) && Eat(':') && member(key);
    } while (ok && Eat(','));
    --depth_;
    return ok && Eat('}');
  }

 private:
  static constexpr int kMaxDepth = 4;  // the records nest three objects deep

  bool Word(std::string_view word) {
    Space();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string keys_[kMaxDepth];
};

// The members of one object met so far.
struct SeenMembers {
  unsigned bits = 0;
  std::size_t next = 0;  // the key after the last one met
};

// Index of key in keys, marked in *seen; -1 for a key not among them or met before (the
// general path settles unknown keys, other letter cases and duplicates).
template <std::size_t N>
int MemberIndex(const std::string_view (&keys)[N], std::string_view key, SeenMembers* seen) {
  // Files written by this system hold the members in declaration order: the next key first.
  std::size_t i = seen->next < N && keys[seen->next] == key ? seen->next : 0;
  while (i < N && keys[i] != key) ++i;
  if (i == N) return -1;
  const unsigned bit = 1u << i;
  if ((seen->bits & bit) != 0) return -1;
  seen->bits |= bit;
  seen->next = i + 1;
  return static_cast<int>(i);
}

bool ReadMetadataFast(Reader& r, Metadata& out) {
  if (r.Null()) return true;
  return r.Object([&](const std::string& key) {
    Json value;
    if (!r.Any(value)) return false;
    if (NormalDeep(value)) {
      out.insert_or_assign(key, std::move(value));
    } else {
      out.insert_or_assign(key, SortKeysDeep(NumbersToFloat(std::move(value))));
    }
    return true;
  });
}

bool ReadMissionPlanFast(Reader& r, std::optional<MissionPlan>& out) {
  if (r.Null()) return true;
  static constexpr std::string_view kKeys[] = {"approved", "milestones", "created_at",
                                               "workspace_path"};
  MissionPlan& p = out.emplace();
  SeenMembers seen;
  return r.Object([&](const std::string& key) {
    switch (MemberIndex(kKeys, key, &seen)) {
      case 0:
        return r.Null() || r.Bool(p.Approved);
      case 1:
        return r.Null() || r.Strings(p.Milestones.emplace());
      case 2:
        return r.Null() || r.String(p.CreatedAt);
      case 3:
        return r.Null() || r.String(p.WorkspacePath);
      default:
        return false;
    }
  });
}

bool DecodeMissionFast(std::string_view text, Mission& m) {
  static constexpr std::string_view kKeys[] = {
      "mission_id", "workspace",  "description",     "state",   "plan", "current_milestone_index",
      "created_at", "updated_at", "timeout_seconds", "metadata"};
  Reader r(text);
  SeenMembers seen;
  const bool ok = r.Object([&](const std::string& key) {
    switch (MemberIndex(kKeys, key, &seen)) {
      case 0:
        return r.Null() || r.String(m.MissionID);
      case 1:
        return r.Null() || r.String(m.Workspace);
      case 2:
        return r.Null() || r.String(m.Description);
      case 3:
        return r.Null() || r.String(m.State);
      case 4:
        return ReadMissionPlanFast(r, m.Plan);
      case 5:
        return r.Null() || r.Int(m.CurrentMilestoneIndex);
      case 6:
        return r.Null() || r.String(m.CreatedAt);
      case 7:
        return r.Null() || r.String(m.UpdatedAt);
      case 8:
        return r.Null() || r.Int(m.TimeoutSeconds);
      case 9:
        return ReadMetadataFast(r, m.Metadata);
      default:
        return false;
    }
  });
  return ok && r.AtEnd();
}

bool ReadMilestonePlanFast(Reader& r, std::optional<MilestonePlan>& out) {
  if (r.Null()) return true;
  static constexpr std::string_view kKeys[] = {"content", "approved", "files_to_change",
                                               "created_at"};
  MilestonePlan& p = out.emplace();
  SeenMembers seen;
  return r.Object([&](const std::string& key) {
    switch (MemberIndex(kKeys, key, &seen)) {
      case 0:
        return r.Null() || r.String(p.Content);
      case 1:
        return r.Null() || r.Bool(p.Approved);
      case 2:
        return r.Null() || r.Strings(p.FilesToChange.emplace());
      case 3:
        return r.Null() || r.String(p.CreatedAt);
      default:
        return false;
    }
  });
}

bool ReadVerificationFast(Reader& r, std::optional<Verification>& out) {
  if (r.Null()) return true;
  Verification& v = out.emplace();
  SeenMembers seen;
  static constexpr std::string_view kKeys[] = {"results"};
  return r.Object([&](const std::string& key) {
    if (MemberIndex(kKeys, key, &seen) != 0) return false;
    if (r.Null()) return true;
    return r.Object([&](const std::string& kind) {
      if (r.Null()) {
        v.Results.insert_or_assign(kind, std::nullopt);
        return true;
      }
      static constexpr std::string_view kRecordKeys[] = {"passed", "last_run"};
      VerifierRecord record;
      SeenMembers record_seen;
      const bool ok = r.Object([&](const std::string& name) {
        switch (MemberIndex(kRecordKeys, name, &record_seen)) {
          case 0:
            return r.Null() || r.Bool(record.Passed);
          case 1:
            return r.OptionalString(record.LastRun);
          default:
            return false;
        }
      });
      if (ok) v.Results.insert_or_assign(kind, std::move(record));
      return ok;
    });
  });
}

bool ReadSessionsFast(Reader& r, std::optional<std::vector<SessionRecord>>& out) {
  if (r.Null()) return true;
  std::vector<SessionRecord>& sessions = out.emplace();
  static constexpr std::string_view kKeys[] = {"phase", "session_id", "started_at", "ended_at"};
  return r.Array([&] {
    SessionRecord& s = sessions.emplace_back();
    if (r.Null()) return true;
    SeenMembers seen;
    return r.Object([&](const std::string& key) {
      switch (MemberIndex(kKeys, key, &seen)) {
        case 0:
          return r.Null() || r.String(s.Phase);
        case 1:
          return r.Null() || r.String(s.SessionID);
        case 2:
          return r.Null() || r.String(s.StartedAt);
        case 3:
          return r.OptionalString(s.EndedAt);
        default:
          return false;
      }
    });
  });
}

bool DecodeMilestoneFast(std::string_view text, Milestone& m) {
  static constexpr std::string_view kKeys[] = {
      "milestone_id",     "mission_id",   "index",        "name",
      "description",      "state",        "critical",     "complexity",
      "max_fix_attempts", "verifiers",    "plan",         "verification",
      "output_summary",   "fix_attempts", "verify_round", "sessions",
      "created_at",       "updated_at",   "metadata"};
  Reader r(text);
  SeenMembers seen;
  const bool ok = r.Object([&](const std::string& key) {
    switch (MemberIndex(kKeys, key, &seen)) {
      case 0:
        return r.Null() || r.String(m.MilestoneID);
      case 1:
        return r.Null() || r.String(m.MissionID);
      case 2:
        return r.Null() || r.Int(m.Index);
      case 3:
        return r.Null() || r.String(m.Name);
      case 4:
        return r.Null() || r.String(m.Description);
      case 5:
        return r.Null() || r.String(m.State);
      case 6:
        return r.Null() || r.Bool(m.Critical);
      case 7:
        return r.Null() || r.String(m.Complexity);
      case 8:
        return r.Null() || r.Int(m.MaxFixAttempts);
      case 9:
        return r.Null() || r.Strings(m.Verifiers);
      case 10:
        return ReadMilestonePlanFast(r, m.Plan);
      case 11:
        return ReadVerificationFast(r, m.Verification);
      case 12:
        return r.OptionalString(m.OutputSummary);
      case 13:
        return r.Null() || r.Int(m.FixAttempts);
      case 14:
        return r.Null() || r.Int(m.VerifyRound);
      case 15:
        return ReadSessionsFast(r, m.Sessions);
      case 16:
        return r.Null() || r.String(m.CreatedAt);
      case 17:
        return r.Null() || r.String(m.UpdatedAt);
      case 18:
        return ReadMetadataFast(r, m.Metadata);
      default:
        return false;
    }
  });
  return ok && r.AtEnd();
}

}  // namespace

void WriteJson(JsonWriter& w, const Mission& m) {
  w.BeginObject();
  w.Key("mission_id");
  w.String(m.MissionID);
  w.Key("workspace");
  w.String(m.Workspace);
  w.Key("description");
  w.String(m.Description);
  w.Key("state");
  w.String(m.State);
  w.Key("plan");
  if (m.Plan) {
    const MissionPlan& p = *m.Plan;
    w.BeginObject();
    w.Key("approved");
    w.Bool(p.Approved);
    w.Key("milestones");
    WriteOptionalStrings(w, p.Milestones);
    w.Key("created_at");
    w.String(p.CreatedAt);
    if (!p.WorkspacePath.empty()) {
      w.Key("workspace_path");
      w.String(p.WorkspacePath);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("current_milestone_index");
  w.Int(m.CurrentMilestoneIndex);
  w.Key("created_at");
  w.String(m.CreatedAt);
  w.Key("updated_at");
  w.String(m.UpdatedAt);
  w.Key("timeout_seconds");
  w.Int(m.TimeoutSeconds);
  w.Key("metadata");
  WriteMetadata(w, m.Metadata);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Milestone& m) {
  w.BeginObject();
  w.Key("milestone_id");
  w.String(m.MilestoneID);
  w.Key("mission_id");
  w.String(m.MissionID);
  w.Key("index");
  w.Int(m.Index);
  w.Key("name");
  w.String(m.Name);
  w.Key("description");
  w.String(m.Description);
  w.Key("state");
  w.String(m.State);
  w.Key("critical");
  w.Bool(m.Critical);
  w.Key("complexity");
  w.String(m.Complexity);
  w.Key("max_fix_attempts");
  w.Int(m.MaxFixAttempts);
  if (!m.Verifiers.empty()) {
    w.Key("verifiers");
    WriteStrings(w, m.Verifiers);
  }
  w.Key("plan");
  if (m.Plan) {
    const MilestonePlan& p = *m.Plan;
    w.BeginObject();
    w.Key("content");
    w.String(p.Content);
    w.Key("approved");
    w.Bool(p.Approved);
    w.Key("files_to_change");
    WriteOptionalStrings(w, p.FilesToChange);
    w.Key("created_at");
    w.String(p.CreatedAt);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("verification");
  if (m.Verification) {
    w.BeginObject();
    w.Key("results");
    w.BeginObject();
    for (const auto& [kind, record] : m.Verification->Results) {
      w.Key(kind);
      if (record) {
        w.BeginObject();
        w.Key("passed");
        w.Bool(record->Passed);
        w.Key("last_run");
        WriteOptionalString(w, record->LastRun);
        if (record->Round != 0) {
          w.Key("round");
          w.Int(record->Round);
        }
        w.EndObject();
      } else {
        w.Null();
      }
    }
    w.EndObject();
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("output_summary");
  WriteOptionalString(w, m.OutputSummary);
  w.Key("fix_attempts");
  w.Int(m.FixAttempts);
  w.Key("verify_round");
  w.Int(m.VerifyRound);
  w.Key("sessions");
  if (m.Sessions) {
    w.BeginArray();
    for (const SessionRecord& s : *m.Sessions) {
      w.BeginObject();
      w.Key("phase");
      w.String(s.Phase);
      w.Key("session_id");
      w.String(s.SessionID);
      w.Key("started_at");
      w.String(s.StartedAt);
      w.Key("ended_at");
      WriteOptionalString(w, s.EndedAt);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("created_at");
  w.String(m.CreatedAt);
  w.Key("updated_at");
  w.String(m.UpdatedAt);
  w.Key("metadata");
  WriteMetadata(w, m.Metadata);
  w.EndObject();
}

Result<Mission> DecodeMissionGeneral(std::string_view text) {
  auto json = Decode(text);
  if (!json) return std::unexpected(json.error());
  return MissionFromJson(*json);
}

Result<Milestone> DecodeMilestoneGeneral(std::string_view text) {
  auto json = Decode(text);
  if (!json) return std::unexpected(json.error());
  return MilestoneFromJson(*json);
}

Result<Mission> DecodeMission(std::string_view text) {
  Mission m;
  if (DecodeMissionFast(text, m)) return m;
  return DecodeMissionGeneral(text);
}

Result<Milestone> DecodeMilestone(std::string_view text) {
  Milestone m;
  if (DecodeMilestoneFast(text, m)) return m;
  return DecodeMilestoneGeneral(text);
}

#undef KESTROM_TRY

}  // namespace kestrom::lr::state
