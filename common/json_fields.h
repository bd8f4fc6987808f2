// Reading typed fields out of decoded JSON: the one set of rules every record file, wire
// message and definition file is decoded by.
//
// - A member is found with FindKey (the exact key, else one differing only in ASCII case).
// - An absent or null member, or a null value read directly, leaves the target unchanged.
// - An integer target takes only a number written as an integer that fits it: 1.5, 3.0, "3"
//   and (for 64 bits) 2^63 are refused.
// - A null item of a list reads as the item's zero value ("" or 0), unless the dialect refuses
//   null items.
// - A value of the wrong kind fails with the dialect's type error.
//
// A family of decoders differs from another only in its FieldDialect: the words of its errors
// and whether it takes null list items.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kestrom {

// The kinds of JSON value, as messages tell them apart.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };
JsonKind KindOf(const Json& value);

// The words one family of messages uses for the kinds, in JsonKind order.
using KindWords = std::array<std::string_view, 6>;
std::string_view KindName(const Json& value, const KindWords& words);

// Where a value of the wrong kind was met, for messages.
struct FieldPlace {
  std::string_view parent;                // path of the object holding the member; "" at the top
  std::string_view key;                   // the member's key; "" for a value read on its own
  std::optional<std::string_view> entry;  // a map entry inside the member
  std::optional<std::size_t> index;       // or a list item inside it (or inside the value)

  // "parent.key", then ".entry" or "[index]": "plan.milestones[2]", "milestone[0].name".
  std::string Path() const;
};

// How one family of decoders words what it refuses, and the list rule it keeps.
struct FieldDialect {
  KindWords kinds;
  // The whole message for value, of the wrong kind at place where a `want` was expected.
  std::string (*type_error)(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                            std::string_view want);
  // The names of the types a field can want.
  std::string_view string, boolean, integer, string_list, int_list, object;
  bool null_items = true;  // false: a null list item is a type error
};

// The type error of dialect, as an unexpected Error.
std::unexpected<Error> TypeError(const FieldDialect& dialect, const Json& value,
                                 const FieldPlace& place, std::string_view want);

// A value read on its own (a whole document, a list item, a map entry) into a target; a null
// value leaves it unchanged.
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::string& out);
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       bool& out);
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       int& out);
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       long long& out);
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::vector<std::string>& out);
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::vector<long long>& out);
// An object whose entries are all strings.
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::map<std::string, std::string>& out);
// An object of "any" values, as a map of them is read back: every number floating point, every
// object inside with its keys in ascending byte order.
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::map<std::string, Json>& out);

// An optional target is set (to the value read) only when the value is not null.
template <typename T>
Result<void> ReadValue(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                       std::optional<T>& out) {
  if (value.is_null()) return {};
  T read{};
  if (auto r = ReadValue(dialect, value, place, read); !r) return r;
  out = std::move(read);
  return {};
}

// A list (want names the list's type, item_want its items') into out, replacing what out held.
// Items are read with ReadValue, which records of other types may overload.
template <typename Item>
Result<void> ReadList(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                      std::string_view want, std::string_view item_want, std::vector<Item>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return TypeError(dialect, value, place, want);
  std::vector<Item> items;
  items.reserve(value.size());
  FieldPlace item_place = place;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& item = value[i];
    item_place.index = i;
    Item& read = items.emplace_back();
    if (item.is_null() && !dialect.null_items) {
      return TypeError(dialect, item, item_place, item_want);
    }
    if (auto r = ReadValue(dialect, item, item_place, read); !r) return r;
  }
  out = std::move(items);
  return {};
}

// An object's entries (item_want names their type) into out, as a map by key: each entry is
// read into a fresh value.
template <typename Item>
Result<void> ReadEntries(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                         std::string_view item_want, std::map<std::string, Item>& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return TypeError(dialect, value, place, dialect.object);
  FieldPlace entry_place = place;
  for (const auto& [name, entry] : value.items()) {
    entry_place.entry = name;
    Item& read = out[name];
    read = Item{};
    if (entry.is_null() && !dialect.null_items) {
      return TypeError(dialect, entry, entry_place, item_want);
    }
    if (auto r = ReadValue(dialect, entry, entry_place, read); !r) return r;
  }
  return {};
}

// Fails unless value is an object or null: the check on a whole document.
Result<void> ExpectObject(const FieldDialect& dialect, const Json& value, std::string_view want);

// Numbers inside "any" values are floating point once read back, however they were written.
void NumbersToFloat(Json& value);

// The members of one object, read by key. A non-object has no members.
class FieldReader {
 public:
  // path is obj's place inside the document, for messages ("" for the document itself).
  FieldReader(const FieldDialect& dialect, const Json& obj, std::string_view path = {})
      : dialect_(dialect), obj_(obj), path_(path) {}

  // Reads the member at key into out, which any absent or null member leaves unchanged.
  template <typename T>
  Result<void> Read(std::string_view key, T& out) const {
    const Json* v = FindKey(obj_, key);
    if (v == nullptr || v->is_null()) return {};
    return ReadValue(dialect_, *v, Place(key), out);
  }

  // The member at key when it is an object; nullptr when absent or null.
  Result<const Json*> Object(std::string_view key) const;

  // The place of the member at key.
  FieldPlace Place(std::string_view key) const { return FieldPlace{path_, key, {}, {}}; }

  const FieldDialect& dialect() const { return dialect_; }

 private:
  const FieldDialect& dialect_;
  const Json& obj_;
  std::string_view path_;
};

}  // namespace kestrom
