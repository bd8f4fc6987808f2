#include "kestrom-lr/state/types.h"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "kestrom-lr/state/record_members.h"

namespace kestrom::lr::state {

namespace {

// True when the writers leave the member out.
template <typename T>
bool Omitted(const Field& field, const T& value) {
  if (!field.omit_empty) return false;
  if constexpr (std::same_as<T, long long> || std::same_as<T, bool>) {
    return value == T{};
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return value.empty();
  }
}

// Records word a refused value as "json: cannot unmarshal number 1.5 into field "index" of type
// int"; numbers with their text.
std::string RecordTypeError(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                            std::string_view want) {
  const std::string kind = value.is_number() ? "number " + EncodeCompact(value)
                                             : std::string(KindName(value, dialect.kinds));
  if (place.key.empty()) {
    return fmt::format("json: cannot unmarshal {} into value of type {}", kind, want);
  }
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", kind,
                     Quote(place.Path()), want);
}

constexpr FieldDialect kRecordFields = {
    .kinds = {"null", "bool", "number", "string", "array", "object"},
    .type_error = RecordTypeError,
    .string = "string",
    .boolean = "bool",
    .integer = "int",
    .string_list = "array",
    .int_list = "array",
    .object = "object",
};

template <StoredRecord Record>
Result<void> ReadMembers(const FieldReader& fields, Record& record) {
  Result<void> status;
  VisitMembers(record, [&](const Field& field, auto& out) {
    status = fields.Read(field.name, out);
    return status.has_value();
  });
  return status;
}

template <StoredRecord Record>
Result<Record> RecordFromJson(const Json& j, std::string_view type) {
  KESTROM_TRY(ExpectObject(kRecordFields, j, type));
  Record record;
  KESTROM_TRY(ReadMembers(FieldReader(kRecordFields, j), record));
  return record;
}

}  // namespace

// The records inside records, for the field readers, which find these by the records'
// namespace.

template <StoredRecord Record>
static Result<void> ReadValue(const FieldDialect& dialect, const Json& value,
                              const FieldPlace& place, Record& record) {
  if (value.is_null()) return {};
  if (!value.is_object()) return TypeError(dialect, value, place, dialect.object);
  const std::string path = place.Path();
  return ReadMembers(FieldReader(dialect, value, path), record);
}

static Result<void> ReadValue(const FieldDialect& dialect, const Json& value,
                              const FieldPlace& place, std::vector<SessionRecord>& out) {
  return ReadList(dialect, value, place, dialect.string_list, dialect.object, out);
}

static Result<void> ReadValue(const FieldDialect& dialect, const Json& value,
                              const FieldPlace& place, std::vector<PendingCheckpoint>& out) {
  return ReadList(dialect, value, place, dialect.string_list, dialect.object, out);
}

static Result<void> ReadValue(const FieldDialect& dialect, const Json& value,
                              const FieldPlace& place,
                              std::map<std::string, std::optional<VerifierRecord>>& out) {
  return ReadEntries(dialect, value, place, dialect.object, out);
}

Json ToJson(const Metadata& m) {
  Json obj = Json::object();
  // std::map iterates in ascending byte order of unique keys already, so members go straight
  // onto the vector underneath: the ordered map's own insert searches linearly for each key.
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  members.reserve(m.size());
  for (const auto& [key, value] : m) members.emplace_back(key, SortKeysDeep(value));
  return obj;
}

namespace {

// The document value of each member type.
Json MemberJson(const std::string& s);
Json MemberJson(bool b);
Json MemberJson(long long v);
Json MemberJson(const Metadata& m);
Json MemberJson(const std::map<std::string, std::optional<VerifierRecord>>& results);
template <typename T>
Json MemberJson(const std::optional<T>& value);
template <typename T>
Json MemberJson(const std::vector<T>& items);
template <StoredRecord Record>
Json MemberJson(const Record& record);

Json MemberJson(const std::string& s) { return Json(s); }
Json MemberJson(bool b) { return Json(b); }
Json MemberJson(long long v) { return Json(v); }
Json MemberJson(const Metadata& m) { return ToJson(m); }

Json MemberJson(const std::map<std::string, std::optional<VerifierRecord>>& results) {
  Json j = Json::object();
  for (const auto& [kind, record] : results) j[kind] = MemberJson(record);
  return j;
}

template <typename T>
Json MemberJson(const std::optional<T>& value) {
  return value ? MemberJson(*value) : Json(nullptr);
}

template <typename T>
Json MemberJson(const std::vector<T>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(MemberJson(item));
  return array;
}

template <StoredRecord Record>
Json MemberJson(const Record& record) {
  Json j = Json::object();
  VisitMembers(record, [&](const Field& field, const auto& value) {
    if (!Omitted(field, value)) j[field.name] = MemberJson(value);
    return true;
  });
  return j;
}

}  // namespace

Json ToJson(const MissionPlan& p) { return MemberJson(p); }
Json ToJson(const Mission& m) { return MemberJson(m); }
Json ToJson(const PendingCheckpoint& c) { return MemberJson(c); }
Json ToJson(const MilestonePlan& p) { return MemberJson(p); }
Json ToJson(const VerifierRecord& r) { return MemberJson(r); }
Json ToJson(const Verification& v) { return MemberJson(v); }
Json ToJson(const SessionRecord& s) { return MemberJson(s); }
Json ToJson(const PendingExchange& p) { return MemberJson(p); }
Json ToJson(const Milestone& m) { return MemberJson(m); }
Json ToJson(const Event& e) { return MemberJson(e); }

Json ToJson(const std::optional<std::vector<Milestone>>& milestones) {
  if (!milestones) return Json(nullptr);
  Json array = Json::array();
  for (const auto& m : *milestones) array.push_back(ToJson(m));
  return array;
}

Result<Mission> MissionFromJson(const Json& j) { return RecordFromJson<Mission>(j, "Mission"); }

Result<MilestonePlan> MilestonePlanFromJson(const Json& j) {
  return RecordFromJson<MilestonePlan>(j, "MilestonePlan");
}

Result<Milestone> MilestoneFromJson(const Json& j) {
  return RecordFromJson<Milestone>(j, "Milestone");
}

Result<Event> EventFromJson(const Json& j) { return RecordFromJson<Event>(j, "Event"); }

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

// The streaming form of each member type, as MemberJson and the encoders would give it.
void WriteMember(JsonWriter& w, const std::string& s);
void WriteMember(JsonWriter& w, bool b);
void WriteMember(JsonWriter& w, long long v);
void WriteMember(JsonWriter& w, const Metadata& m);
void WriteMember(JsonWriter& w, const std::map<std::string, std::optional<VerifierRecord>>& r);
template <typename T>
void WriteMember(JsonWriter& w, const std::optional<T>& value);
template <typename T>
void WriteMember(JsonWriter& w, const std::vector<T>& items);
template <StoredRecord Record>
void WriteMember(JsonWriter& w, const Record& record);

void WriteMember(JsonWriter& w, const std::string& s) { w.String(s); }
void WriteMember(JsonWriter& w, bool b) { w.Bool(b); }
void WriteMember(JsonWriter& w, long long v) { w.Int(v); }
void WriteMember(JsonWriter& w, const Metadata& m) { WriteMetadata(w, m); }

void WriteMember(JsonWriter& w,
                 const std::map<std::string, std::optional<VerifierRecord>>& results) {
  w.BeginObject();
  for (const auto& [kind, record] : results) {
    w.Key(kind);
    WriteMember(w, record);
  }
  w.EndObject();
}

template <typename T>
void WriteMember(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    WriteMember(w, *value);
  } else {
    w.Null();
  }
}

template <typename T>
void WriteMember(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteMember(w, item);
  w.EndArray();
}

template <StoredRecord Record>
void WriteMember(JsonWriter& w, const Record& record) {
  w.BeginObject();
  VisitMembers(record, [&](const Field& field, const auto& value) {
    if (!Omitted(field, value)) {
      w.Key(field.key);
      WriteMember(w, value);
    }
    return true;
  });
  w.EndObject();
}

// A cursor over one record file for the decoders below. Every reader returns false when the
// text is not the shape it handles; the caller then gives the whole text to the general path.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Inlined: called before every token, and most runs are short (one space, or a line break
  // and its indentation).
  [[gnu::always_inline]] void Space() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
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
  [[gnu::always_inline]] bool Null() {
    Space();
    return pos_ != text_.size() && text_[pos_] == 'n' && Word("null");
  }

  bool String(std::string& out) {
    Space();
    out.clear();
    return DecodeJsonString(text_, &pos_, &out);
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
  // The key is valid until member returns.
  template <typename Member>
  bool Object(Member member) {
    return Object(member, [] { return std::string_view(); });
  }

  // The same, where expected() names the key likely next: when the text holds just that key,
  // member gets expected()'s own view of it (same data pointer), without a scan.
  template <typename Member, typename Expected>
  bool Object(Member member, Expected expected) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    if (depth_ == kMaxDepth) return false;
    std::string& decoded = keys_[depth_];
    ++depth_;
    bool ok = true;
    do {
      const auto then = [&](std::string_view key) { return Eat(':') && member(key); };
      const std::string_view next = expected();
      ok = QuotedIs(next) ? then(next) : Key(decoded, then);
    } while (ok && Eat(','));
    --depth_;
    return ok && Eat('}');
  }

 private:
  static constexpr int kMaxDepth = 4;  // the records nest three objects deep

  // Consumes "<key>" when it is next; never for an empty key.
  bool QuotedIs(std::string_view key) {
    Space();
    const std::size_t n = key.size();
    if (n == 0 || text_.size() - pos_ < n + 2 || text_[pos_] != '"' || text_[pos_ + n + 1] != '"' ||
        !SameBytes(text_.data() + pos_ + 1, key.data(), key.size())) {
      return false;
    }
    pos_ += n + 2;
    return true;
  }

  // a and b agree in their first n bytes; inline, for the short keys of records.
  static bool SameBytes(const char* a, const char* b, std::size_t n) {
    auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    auto half = [](const char* p) {
      std::uint32_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    if (n < 4) {
      for (; n != 0; --n) {
        if (*a++ != *b++) return false;
      }
      return true;
    }
    if (n <= 8) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    // Whole words, then the last word (overlapping the one before).
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }

  // Reads the key that starts here and calls then(key): keys as they stand in the text where
  // they hold nothing to decode, else decoded into decoded.
  template <typename Then>
  bool Key(std::string& decoded, Then then) {
    Space();
    if (pos_ == text_.size() || text_[pos_] != '"') return false;
    if (const auto plain = PlainJsonString(text_, &pos_)) return then(*plain);
    return String(decoded) && then(std::string_view(decoded));
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  bool Word(std::string_view word) {
    Space();
    // The first byte settles nearly every call (Null before each value).
    if (pos_ == text_.size() || text_[pos_] != word[0]) return false;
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
int MemberIndex(std::span<const std::string_view> keys, std::string_view key, SeenMembers* seen) {
  const std::size_t n = keys.size();
  // Files written by this system hold the members in declaration order: the next key first.
  std::size_t i = seen->next;
  if (i >= n || (keys[i].data() != key.data() && keys[i] != key)) {
    i = 0;
    while (i < n && keys[i] != key) ++i;
    if (i == n) return -1;
  }
  const unsigned bit = 1u << i;
  if ((seen->bits & bit) != 0) return -1;
  seen->bits |= bit;
  seen->next = i + 1;
  return static_cast<int>(i);
}

// The direct readers of each member type: the same value as the field readers give, or false
// for the general path. Each one overwrites all of out, so that a scan can decode one record
// after another into the same storage: strings and lists keep their capacity.

// Inlined into the list reader: plan lists hold thousands of strings.
[[gnu::always_inline]] inline bool ReadFast(Reader& r, std::string& out) {
  if (r.Null()) {
    out.clear();
    return true;
  }
  return r.String(out);
}

bool ReadFast(Reader& r, bool& out) {
  if (r.Null()) {
    out = false;
    return true;
  }
  return r.Bool(out);
}

bool ReadFast(Reader& r, long long& out) {
  if (r.Null()) {
    out = 0;
    return true;
  }
  return r.Int(out);
}

bool ReadFast(Reader& r, Metadata& out) {
  out.clear();
  if (r.Null()) return true;
  return r.Object([&](std::string_view key) {
    Json value;
    if (!r.Any(value)) return false;
    if (!NormalDeep(value)) {
      NumbersToFloat(value);
      value = SortKeysDeep(std::move(value));
    }
    out.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
}

template <typename T>
bool ReadFast(Reader& r, std::optional<T>& out) {
  if (r.Null()) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return ReadFast(r, *out);
}

// Each reader takes null as its type's zero value, so null items are too. Items already there
// are read over.
template <typename T>
bool ReadFast(Reader& r, std::vector<T>& out) {
  std::size_t n = 0;
  auto item = [&] {
    if (n == out.size()) out.emplace_back();
    T& next = out[n];
    ++n;
    return ReadFast(r, next);
  };
  const bool ok = r.Null() || r.Array(item);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  return ok;
}

// Each entry is read into a fresh value: of repeated keys the last one wins.
template <typename T>
bool ReadFast(Reader& r, std::map<std::string, T>& out) {
  out.clear();
  if (r.Null()) return true;
  return r.Object([&](std::string_view key) {
    T& entry = out[std::string(key)];
    entry = T{};
    return ReadFast(r, entry);
  });
}

// The keys of a record's members, in its list's order.
template <StoredRecord Record>
std::vector<std::string_view> MemberKeys() {
  std::vector<std::string_view> keys;
  Record probe;
  VisitMembers(probe, [&](const Field& field, auto& /*out*/) {
    keys.push_back(field.name);
    return true;
  });
  return keys;
}

template <StoredRecord Record>
bool ReadFast(Reader& r, Record& record) {
  static const std::vector<std::string_view> keys = MemberKeys<Record>();
  if (r.Null()) {
    record = Record{};
    return true;
  }
  SeenMembers seen;
  const auto expected = [&] {
    return seen.next < keys.size() ? keys[seen.next] : std::string_view();
  };
  const bool ok = r.Object(
      [&](std::string_view key) {
        const int wanted = MemberIndex(keys, key, &seen);
        if (wanted < 0) return false;
        int at = 0;
        bool read = false;
        VisitMembers(record, [&](const Field& /*field*/, auto& out) {
          if (at++ != wanted) return true;
          read = ReadFast(r, out);
          return false;
        });
        return read;
      },
      expected);
  // Members the text leaves out take their zero values.
  if (ok && seen.bits != (1u << keys.size()) - 1) {
    unsigned bit = 1;
    VisitMembers(record, [&](const Field& /*field*/, auto& out) {
      if ((seen.bits & bit) == 0) out = std::remove_reference_t<decltype(out)>{};
      bit <<= 1;
      return true;
    });
  }
  return ok;
}

// The direct path of a whole record file; false leaves the text to the general path.
template <StoredRecord Record>
bool DecodeFast(std::string_view text, Record& record) {
  Reader r(text);
  return ReadFast(r, record) && r.AtEnd();
}

}  // namespace

void WriteJson(JsonWriter& w, const Mission& m) { WriteMember(w, m); }

void WriteJson(JsonWriter& w, const Milestone& m) { WriteMember(w, m); }

Result<Mission> DecodeMissionGeneral(std::string_view text) {
  KESTROM_TRY_ASSIGN(auto json, Decode(text));
  return MissionFromJson(json);
}

Result<Milestone> DecodeMilestoneGeneral(std::string_view text) {
  KESTROM_TRY_ASSIGN(auto json, Decode(text));
  return MilestoneFromJson(json);
}

Result<Mission> DecodeMission(std::string_view text) {
  Mission m;
  if (DecodeFast(text, m)) return m;
  return DecodeMissionGeneral(text);
}

Result<Milestone> DecodeMilestone(std::string_view text) {
  Milestone m;
  if (DecodeFast(text, m)) return m;
  return DecodeMilestoneGeneral(text);
}

Result<void> DecodeMilestoneInto(std::string_view text, Milestone& m) {
  if (DecodeFast(text, m)) return {};
  KESTROM_TRY_ASSIGN(auto general, DecodeMilestoneGeneral(text));
  m = std::move(general);
  return {};
}

namespace {

// The largest member of an encoded record, as "name" or "name.member", with its encoded size.
std::pair<std::string, std::size_t> LargestMember(const Json& record) {
  std::pair<std::string, std::size_t> largest{"", 0};
  if (!record.is_object()) return largest;
  for (const auto& [key, value] : record.items()) {
    const std::size_t size = EncodeCompact(value).size();
    if (size > largest.second) largest = {key, size};
  }
  const Json& inner = record[largest.first];
  if (inner.is_object() && !inner.empty()) {
    auto [member, size] = LargestMember(inner);
    largest = {largest.first + "." + member, size};
  }
  return largest;
}

Result<std::string> Bounded(std::string_view kind, const std::string& id, const Json& record) {
  std::string text = EncodeIndent(record);
  if (text.size() <= kMaxFileSize) return text;
  const auto [field, size] = LargestMember(record);
  return Failf(
      "{} {}: the record would be {} bytes, over the read limit of {} bytes; shorten its {} ({} "
      "bytes)",
      kind, id, text.size(), kMaxFileSize, Quote(field), size);
}

}  // namespace

Result<std::string> EncodeRecord(const Mission& m) {
  return Bounded("mission", m.MissionID, ToJson(m));
}

Result<std::string> EncodeRecord(const Milestone& m) {
  return Bounded("milestone", m.MilestoneID, ToJson(m));
}

}  // namespace kestrom::lr::state
