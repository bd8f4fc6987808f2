/*
 * Stores decoded JSON values into C++ targets, one overload per target type: a null leaves the
 * target alone, a value of the wrong kind becomes a type error, and the rest is stored.
 * FieldReader finds a member and calls the overload its target selects. The list and string-map
 * overloads hand over to the ReadList and ReadEntries templates, which call ReadValue again for
 * the items inside. Type errors are worded by the dialect's own function, so the readers hold no
 * message text.
 */
#include "common/json_fields.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace kestrom {
namespace {

// The value of an integer written as one that fits in 64 signed bits; nullopt for anything
// else (fractions, exponents, 2^63 and above, non-numbers).
std::optional<long long> IntegerOf(const Json& value) {
  // The library's is_number_integer() is also true for unsigned values, so these are tested first;
  // otherwise 9223372036854775808 would reach get<long long>() and come out negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

}  // namespace

JsonKind KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return JsonKind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return JsonKind::kNumber;
    case Json::value_t::string:
      return JsonKind::kString;
    case Json::value_t::array:
      return JsonKind::kArray;
    case Json::value_t::object:
      return JsonKind::kObject;
    // Null lands here, as do the library's binary and discarded types, which have no kind of their
    // own.
    default:
      return JsonKind::kNull;
  }
}

// The enumerator's value is the index, so a number (kNumber, 2) yields words[2]; reordering
// JsonKind means reordering every KindWords table with it.
std::string_view KindName(const Json& value, const KindWords& words) {
  return words[static_cast<std::size_t>(KindOf(value))];
}

std::string JsonTypeName(const Json& value) {
  static constexpr KindWords kTypeNames = {"<nil>",  "bool",           "float64",
                                           "string", "[]interface {}", "map[string]interface {}"};
  return std::string(KindName(value, kTypeNames));
}

// The first dot is added only between two non-empty parts: parent "a" with key "" and index 2
// gives "a[2]". If entry and index are both set, entry wins.
std::string FieldPlace::Path() const {
  std::string path(parent);
  if (!path.empty() && !key.empty()) path += '.';
  path += key;
  if (entry) {
    path += '.';
    path += *entry;
  } else if (index) {
    path += fmt::format("[{}]", *index);
  }
  return path;
}

std::unexpected<Error> TypeError(const FieldDialect& dialect, const Json& value,
                                 const FieldPlace& place, std::string_view want) {
  return Fail(dialect.type_error(dialect, value, place, want));
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return TypeError(dialect, value, place, dialect.string);
  out = value.get_ref<const std::string&>();
  return {};
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return TypeError(dialect, value, place, dialect.boolean);
  out = value.get<bool>();
  return {};
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       long long& out) {
  if (value.is_null()) return {};
  const auto integer = IntegerOf(value);
  if (!integer) return TypeError(dialect, value, place, dialect.integer);
  out = *integer;
  return {};
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       int& out) {
  if (value.is_null()) return {};
  const auto integer = IntegerOf(value);
  // The range is checked on the 64-bit value, before the narrowing cast: 2147483648 gets the same
  // type error as a string would.
  if (!integer || *integer < INT_MIN || *integer > INT_MAX) {
    return TypeError(dialect, value, place, dialect.integer);
  }
  out = static_cast<int>(*integer);
  return {};
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::vector<std::string>& out) {
  return ReadList(dialect, value, place, dialect.string_list, dialect.string, out);
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::vector<long long>& out) {
  return ReadList(dialect, value, place, dialect.int_list, dialect.integer, out);
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::map<std::string, std::string>& out) {
  // ReadEntries stores into out as it goes: keys already there stay unless value names them, and a
  // bad entry leaves the earlier ones stored.
  return ReadEntries(dialect, value, place, dialect.string, out);
}

Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::map<std::string, Json>& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return TypeError(dialect, value, place, dialect.object);
  // Built aside and moved in at the end, so out's former entries are replaced rather than merged
  // with.
  std::map<std::string, Json> entries;
  for (const auto& [name, entry] : value.items()) {
    Json read = entry;
    NumbersToFloat(read);
    entries.insert_or_assign(name, SortKeysDeep(std::move(read)));
  }
  out = std::move(entries);
  return {};
}

Result<void> ExpectObject(const FieldDialect& dialect, const Json& value, std::string_view want) {
  if (value.is_null() || value.is_object()) return {};
  return TypeError(dialect, value, FieldPlace{}, want);
}

void NumbersToFloat(Json& value) {
  if (value.is_number_integer()) {  // unsigned ones too
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) NumbersToFloat(item);
  }
}

// Success can still carry nullptr, so callers test the result first and then the pointer, which
// points into obj_ and lives no longer than that object.
Result<const Json*> FieldReader::Object(std::string_view key) const {
  const Json* v = FindKey(obj_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return TypeError(dialect_, *v, Place(key), dialect_.object);
  return v;
}

}  // namespace kestrom
