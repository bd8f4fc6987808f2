// The field readers every decoder shares: the rules of integers, nulls and lists, and the place
// and wanted type they hand a dialect's type error.
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrom {
namespace {

// Shows everything a dialect is told about a refused value.
std::string Describe(const FieldDialect& dialect, const Json& value, const FieldPlace& place,
                     std::string_view want) {
  // The quotes keep an empty path visible: a refused root reads as "array at '' wants Doc".
  return std::string(KindName(value, dialect.kinds)) + " at '" + place.Path() + "' wants " +
         std::string(want);
}

// The wanted-type names are short and distinct so that an expected message shows which one the
// reader chose: "SL" when the list itself is wrong, "S" when one of its items is. null_items is
// left at its default here, and the tests below rely on that default taking nulls.
constexpr FieldDialect kTaking = {
    .kinds = {"null", "bool", "number", "string", "array", "object"},
    .type_error = Describe,
    .string = "S",
    .boolean = "B",
    .integer = "I",
    .string_list = "SL",
    .int_list = "IL",
    .object = "O",
};

// A copy of kTaking with one flag turned, so a row whose two results differ can differ only
// because of null_items.
constexpr FieldDialect kRefusingNullItems = [] {
  FieldDialect dialect = kTaking;
  dialect.null_items = false;
  return dialect;
}();

Json Parse(std::string_view text) {
  auto doc = Decode(text);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  // After a failed parse the caller gets a null value and the test runs on, already marked as
  // failed.
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(Json());
}

// The error text of reading member "v" of document into a T that starts as `start`, or the
// value read (through EncodeCompact of what T holds).
template <typename T>
std::string ReadV(const FieldDialect& dialect, std::string_view document, T start,
                  std::string_view path = "rec") {
  const Json doc = Parse(document);
  T out = std::move(start);
  // The type of `out` decides which rules Read applies. `path` becomes the parent of the key,
  // which is why errors name "rec.v".
  auto r = FieldReader(dialect, doc, path).Read("v", out);
  if (!r) return "error: " + r.error().message();
  // Keeps a target that was never filled ("nullopt") apart from one filled with an empty list
  // ("[]").
  if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return out ? EncodeCompact(Json(*out)) : "nullopt";
  } else {
    return EncodeCompact(Json(out));
  }
}

TEST(FieldReaderTest, Integers) {
  struct Case {
    std::string doc;
    std::string as_long;
    std::string as_int;
  };
  // The rows sit on both sides of each type's limits: 2147483647 fits an int and 2147483648 does
  // not, 9223372036854775807 fits a long long and one more does not. The spelling counts as well
  // as the value: 3.0 and 1e2 are whole numbers but are refused as integers.
  const std::vector<Case> cases = {
      {R"({"v": 7})", "7", "7"},
      {R"({"v": -7})", "-7", "-7"},
      {R"({"v": 9223372036854775807})", "9223372036854775807", "error: number at 'rec.v' wants I"},
      {R"({"v": 9223372036854775808})", "error: number at 'rec.v' wants I",
       "error: number at 'rec.v' wants I"},
      {R"({"v": -9223372036854775808})", "-9223372036854775808",
       "error: number at 'rec.v' wants I"},
      {R"({"v": 2147483647})", "2147483647", "2147483647"},
      {R"({"v": 2147483648})", "2147483648", "error: number at 'rec.v' wants I"},
      {R"({"v": -2147483649})", "-2147483649", "error: number at 'rec.v' wants I"},
      {R"({"v": 3.0})", "error: number at 'rec.v' wants I", "error: number at 'rec.v' wants I"},
      {R"({"v": 1e2})", "error: number at 'rec.v' wants I", "error: number at 'rec.v' wants I"},
      {R"({"v": "3"})", "error: string at 'rec.v' wants I", "error: string at 'rec.v' wants I"},
      {R"({"v": true})", "error: bool at 'rec.v' wants I", "error: bool at 'rec.v' wants I"},
      // Absent or null: the target keeps its value.
      {R"({"v": null})", "5", "5"},
      {R"({})", "5", "5"},
      {R"({"V": 8})", "8", "8"},  // a key in other letter case
  };
  for (const auto& c : cases) {
    // 5LL and 5 pick long long and int as T, so each document is read at both widths. The 5 is
    // also what must remain when the member is absent or null.
    EXPECT_EQ(ReadV(kTaking, c.doc, 5LL), c.as_long) << c.doc;
    EXPECT_EQ(ReadV(kTaking, c.doc, 5), c.as_int) << c.doc;
  }
}

TEST(FieldReaderTest, ListsAndTheirItems) {
  struct Case {
    std::string doc;
    std::string taking;    // a dialect that takes null items
    std::string refusing;  // one that refuses them
  };
  // A taken null becomes an empty string and holds its place, so later items do not shift. Indexes
  // in paths count from 0, so the second item is 'rec.v[1]'.
  const std::vector<Case> cases = {
      {R"({"v": ["a", null, "c"]})", R"(["a","","c"])", "error: null at 'rec.v[1]' wants S"},
      {R"({"v": []})", "[]", "[]"},
      {R"({"v": ["a", 1]})", "error: number at 'rec.v[1]' wants S",
       "error: number at 'rec.v[1]' wants S"},
      {R"({"v": "a"})", "error: string at 'rec.v' wants SL", "error: string at 'rec.v' wants SL"},
      {R"({"v": null})", "nullopt", "nullopt"},
  };
  using Strings = std::optional<std::vector<std::string>>;
  for (const auto& c : cases) {
    EXPECT_EQ(ReadV(kTaking, c.doc, Strings()), c.taking) << c.doc;
    EXPECT_EQ(ReadV(kRefusingNullItems, c.doc, Strings()), c.refusing) << c.doc;
  }
  // The starting 9 must be gone afterwards: a read replaces the list instead of appending to it.
  // The null item becomes 0.
  EXPECT_EQ(ReadV(kTaking, R"({"v": [1, null, -3]})", std::vector<long long>{9}), "[1,0,-3]");
  // The second item is one above the long long maximum, so the error names that item and wants
  // "I", not the list's "IL".
  EXPECT_EQ(ReadV(kTaking, R"({"v": [1, 9223372036854775808]})", std::vector<long long>{}),
            "error: number at 'rec.v[1]' wants I");
  EXPECT_EQ(ReadV(kTaking, R"({"v": {"n": 1}})", std::vector<long long>{}),
            "error: object at 'rec.v' wants IL");
}

TEST(FieldReaderTest, EntriesAndAnyValues) {
  using Env = std::map<std::string, std::string>;
  // The null_items rule covers map entries too: a null is taken as an empty string or refused
  // under the entry's own path.
  EXPECT_EQ(ReadV(kTaking, R"({"v": {"a": "1", "b": null}})", Env{}), R"({"a":"1","b":""})");
  EXPECT_EQ(ReadV(kRefusingNullItems, R"({"v": {"a": "1", "b": null}})", Env{}),
            "error: null at 'rec.v.b' wants S");
  // An empty key is still an entry, so its path ends in a bare dot.
  EXPECT_EQ(ReadV(kTaking, R"({"v": {"": 2}})", Env{}), "error: number at 'rec.v.' wants S");
  EXPECT_EQ(ReadV(kTaking, R"({"v": ["a"]})", Env{}), "error: array at 'rec.v' wants O");

  // "any" values: numbers floating point however written, objects inside sorted.
  const Json doc = Parse(R"({"v": {"n": 60, "o": {"z": [1, 2.5], "a": -1}}})");
  std::map<std::string, Json> any;
  ASSERT_TRUE(FieldReader(kTaking, doc).Read("v", any).has_value());
  // A floating-point 60 is encoded as "60", so this text cannot show the number's kind; the checks
  // after it do.
  EXPECT_EQ(EncodeCompact(Json(any)), R"({"n":60,"o":{"a":-1,"z":[1,2.5]}})");
  EXPECT_TRUE(any["n"].is_number_float());
  EXPECT_TRUE(any["o"]["a"].is_number_float());
  EXPECT_TRUE(any["o"]["z"][0].is_number_float());
}

TEST(FieldReaderTest, WholeDocumentsAndPlaces) {
  EXPECT_TRUE(ExpectObject(kTaking, Parse("{}"), "Doc").has_value());
  // A null document is accepted where an object is expected, just as a null member is not an
  // error.
  EXPECT_TRUE(ExpectObject(kTaking, Parse("null"), "Doc").has_value());
  auto refused = ExpectObject(kTaking, Parse("[1]"), "Doc");
  ASSERT_FALSE(refused.has_value());
  // The wanted type is the name passed by the caller, here "Doc", not the dialect's "O".
  EXPECT_EQ(refused.error().message(), "array at '' wants Doc");

  struct Case {
    FieldPlace place;
    std::string path;
  };
  // A dot appears only between parts that are there: no parent means no leading dot, and an index
  // alone gives "[3]". An index is bracketed onto the key, while an entry follows it after a dot.
  const std::vector<Case> cases = {
      {FieldPlace{.key = "name"}, "name"},
      {FieldPlace{.parent = "milestone[0]", .key = "name"}, "milestone[0].name"},
      {FieldPlace{.parent = "plan", .key = "milestones", .index = 2}, "plan.milestones[2]"},
      {FieldPlace{.parent = "verification", .key = "results", .entry = "test"},
       "verification.results.test"},
      {FieldPlace{.index = 3}, "[3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.place.Path(), c.path);
}

}  // namespace
}  // namespace kestrom
