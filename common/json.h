// The one JSON codec. Every byte of JSON the programs write goes through Encode*, so the
// wire-compatible rules (escaping, number format, indentation) hold everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrom {

// The DOM keeps object members in insertion order: records are built in field declaration
// order, map-shaped objects are built (or sorted) in ascending byte order of their keys.
using Json = nlohmann::ordered_json;

// Two-space indentation, no trailing newline. Escapes "<", ">", "&", U+2028 and U+2029 as
// \u003c \u003e \u0026 \u2028 \u2029; \n \r \t \" \\ as such, other controls as \u00XX; every
// byte of invalid UTF-8 as \ufffd. Integers as integers; other numbers in the shortest form that
// round-trips (exponent only below 1e-6 or from 1e21, as 1e+21 / 1e-7); integral floats without
// ".0"; -0 as -0. Never throws.
std::string EncodeIndent(const Json& value);

// The same rules on one line with no spaces (event log, wire protocol).
std::string EncodeCompact(const Json& value);

// Writes JSON text straight from values held elsewhere, byte for byte as EncodeIndent (indent 2)
// or EncodeCompact (indent -1) would write the document they make: for hot paths (listings,
// record files) that would otherwise build a document only to write it. depth is the nesting
// level the first value sits at, so a writer can fill in part of a larger document. Inside an
// object, Key comes before each value.
class JsonWriter {
 public:
  JsonWriter(std::string& out, int indent, std::size_t depth = 0)
      : out_(out), indent_(indent), depth_(depth) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  // A key known when compiling to need no escaping ("name"_key): written without a scan, as
  // whole blocks. quoted holds "name": and a space, padded.
  struct PlainKey {
    static constexpr std::size_t kCapacity = 48;
    std::array<char, kCapacity> quoted;
    std::size_t size;  // of the name
  };
  void Key(PlainKey key);
  void String(std::string_view s);
  void Int(long long v);
  void Bool(bool v);
  void Null();
  void Value(const Json& v);  // any document value, as Encode* writes it

  std::string& out() { return out_; }

 private:
  // What goes before the next value: a comma, a line break (with the indentation).
  struct Separation {
    bool comma = false;
    bool newline = false;
  };
  Separation NextSeparation();
  void Separate(Separation sep);
  bool WritePlain(Separation sep, std::string_view s, std::string_view tail);
  bool WriteQuoted(Separation sep, std::string_view s, std::string_view tail);
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Newline();

  std::string& out_;
  int indent_;
  std::size_t depth_;
  std::size_t open_ = 0;  // containers this writer has opened and not closed
  bool first_ = true;     // nothing written yet in the innermost open container
  bool after_key_ = false;
};

namespace json_detail {
// Not constexpr: a "..."_key that would need escaping (or is too long) calls it and so does not
// compile.
void KeyNeedsEscaping();
}  // namespace json_detail

consteval JsonWriter::PlainKey operator""_key(const char* s, std::size_t n) {
  JsonWriter::PlainKey key{};
  if (n + 4 > JsonWriter::PlainKey::kCapacity) json_detail::KeyNeedsEscaping();
  key.quoted[0] = '"';
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      json_detail::KeyNeedsEscaping();
    }
    key.quoted[i + 1] = s[i];
  }
  key.quoted[n + 1] = '"';
  key.quoted[n + 2] = ':';
  key.quoted[n + 3] = ' ';
  key.size = n;
  return key;
}

// Parses one JSON document (surrounding white space allowed). Refuses nesting deeper than
// kMaxJsonDepth instead of recursing. Invalid UTF-8 bytes and lone surrogate escapes decode as
// U+FFFD rather than failing; of duplicate keys the last value wins, in the first one's place.
// On failure the error text describes the problem and its byte offset ("unexpected end of JSON
// input" for empty or truncated text). Never throws.
//
// The limit also bounds everything done with a decoded value: copying and comparing a Json
// recurse once per level, and at 10,000 levels that overflowed an 8 MB stack in a sanitizer
// build. No file or message of this system nests more than a few levels.
inline constexpr int kMaxJsonDepth = 1000;
Result<Json> Decode(std::string_view text);

// text without one leading UTF-8 byte-order mark, for files people edit: editors may save one.
std::string_view SkipByteOrderMark(std::string_view text);

// Decode for JSON another program sent (task-service replies and events, discovery files):
// a leading byte-order mark is not JSON and fails as the invalid character it is, where Decode
// skips one for the files people edit.
Result<Json> DecodeFromPeer(std::string_view text);

// Decode without its fast path for documents that are valid as they stand. The two give the
// same result for every input; this one is kept callable so tests and fuzzing can compare them.
Result<Json> DecodeGeneral(std::string_view text);

// Decodes the JSON string literal starting at text[*pos] (its opening quote) exactly as Decode
// decodes strings, appends its value to *out and moves *pos past the closing quote. Returns
// false when no valid string literal starts there (*pos is then unchanged, *out unspecified).
// For decoders of one fixed record shape that skip building a DOM.
bool DecodeJsonString(std::string_view text, std::size_t* pos, std::string* out);

// The value of the string literal starting at text[*pos] (its opening quote) when it holds no
// escape, control or non-ASCII byte, so its bytes are its value; *pos then moves past the
// closing quote. nullopt, *pos unchanged, for any other literal (DecodeJsonString decides).
std::optional<std::string_view> PlainJsonString(std::string_view text, std::size_t* pos);

// Decodes the JSON value starting at text[*pos] (after optional white space) as Decode decodes
// values inside a document, stores it in *out and moves *pos past the value and the white space
// after it. Returns false when the value is not one this direct path handles (any error, deep
// nesting, large objects, non-ASCII outside strings): the caller then leaves the whole document
// to Decode. For record decoders that meet an "any" value.
bool DecodeJsonValue(std::string_view text, std::size_t* pos, Json* out);

// True when text is one valid JSON document, nested however deep: messages that are only
// checked and passed on (the browser sends nesting of a few thousand levels) are not bound by
// kMaxJsonDepth. Below that depth it agrees with DecodeFromPeer's success: a leading byte-order
// mark makes it invalid. Does not recurse.
bool IsValidJson(std::string_view text);

// A cheap test run before Decode when only documents holding a given string value matter
// (store lookups by identifier). False only when no string value of `text`, decoded as Decode
// would, can equal `value`: `value` does not occur in the raw bytes, and no escape sequence or
// invalid UTF-8 byte in `text` could produce one of its characters. True otherwise, also for
// text that is not valid JSON, so a caller that parses on true loses no match.
bool MayDecodeToString(std::string_view text, std::string_view value);

// Object member lookup used by every record decoder: exact key first, else the first key that
// matches without regard to ASCII letter case. nullptr when absent or when obj is not an object.
// A member whose value is null is returned as a pointer to that null.
const Json* FindKey(const Json& obj, std::string_view key);

// A shallow copy of an object with its members in ascending byte order of the keys (map-shaped
// objects: envelopes, data, results). Non-objects are returned unchanged.
Json SortedObject(Json obj);

// Members of a map-shaped object, for SortedObject.
using Members = std::vector<std::pair<std::string, Json>>;

// Builds a map-shaped object from pairs, sorted by key. Of equal keys the last one wins.
Json SortedObject(Members members);

// The same for a braced list, so SortedObject({{"status", "ok"}, {"count", 2}}) is not ambiguous.
Json SortedObject(std::initializer_list<std::pair<std::string, Json>> members);

// Recursively sorts every object inside an arbitrary decoded value (metadata values, event data
// values), as a map of "any" would be written.
Json SortKeysDeep(Json value);

// Short type name of a JSON value for messages: "string", "bool",
// "float64", "map[string]interface {}", "[]interface {}", "<nil>".
std::string JsonTypeName(const Json& value);

}  // namespace kestrom
