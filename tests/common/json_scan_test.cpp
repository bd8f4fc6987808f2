// MayDecodeToString, the filter run before decoding: it may answer true for a document that
// does not hold the string, never false for one that does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/xorshift.h"

namespace kestrom {
namespace {

// Every string value (keys included) of a decoded document.
void Strings(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      out.push_back(k);
      Strings(v, out);
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) Strings(v, out);
  }
}

// Each string of the document must pass the filter: the property the lookups rely on.
void ExpectEveryStringPasses(const std::string& text) {
  auto doc = Decode(text);
  ASSERT_TRUE(doc.has_value()) << text;
  std::vector<std::string> strings;
  Strings(*doc, strings);
  for (const auto& s : strings) EXPECT_TRUE(MayDecodeToString(text, s)) << text << " / " << s;
}

TEST(MayDecodeToString, Table) {
  struct Case {
    std::string text;
    std::string value;
    bool may;
  };
  const std::vector<Case> cases = {
      {R"({"id": "task-1"})", "task-1", true},
      {R"({"id": "task-10"})", "task-1", true},  // a substring is only a maybe
      {R"({"id": "task-2"})", "task-1", false},
      {R"({"d": "a \u003e b\nc \u0026 \"q\""})", "task-1", false},  // escapes of other chars
      {R"({"id": "task\u002d1"})", "task-1", true},
      {R"({"id": "\u0074ask-1"})", "task-1", true},
      {R"({"id": "a\/b"})", "a/b", true},
      {R"({"id": "a\/b"})", "xyz", false},
      {R"({"id": "q\"q"})", "q\"q", true},
      {R"({"id": "b\\s"})", "b\\s", true},
      {R"({"id": "t\tt"})", "t\tt", true},
      {R"({"id": "\u00fcber"})", "über", true},
      {R"({"id": "\u00fcber"})", "uber", false},  // a non-ASCII escape for an ASCII value
      {R"({"id": "\ud83d\ude00"})", "\xF0\x9F\x98\x80", true},
      {R"({"id": "x\ud800"})", "x\xEF\xBF\xBD", true},     // lone surrogate
      {"{\"id\": \"x\xff\"}", "x\xEF\xBF\xBD", true},      // invalid UTF-8
      {"{\"id\": \"x\xc3\xbc\"}", "x\xEF\xBF\xBD", true},  // conservative: any non-ASCII byte
      {R"({"id": "x"})", "", true},
      {"", "a", false},
      {R"({"id": "cut \u00)", "zz", true},  // not JSON: left to the decoder
      {R"({"id": "bad \q"})", "zz", true},
      {"\\", "zz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayDecodeToString(c.text, c.value), c.may) << c.text << " / " << c.value;
  }
}

// Strings of random characters, written by the encoder and with every character escaped, are
// all found again; an identifier that is in none of them is not.
TEST(MayDecodeToString, EveryEncodingOfAStringPasses) {
  testing::XorShift64 rng(88172645463325252ULL);
  auto next = [&rng] { return static_cast<unsigned>(rng.Next() >> 40); };
  const std::vector<std::string> alphabet = {
      "a",    "Z", "0",  "-",  "_",    "/", "\\",       "\"",           "<",
      ">",    "&", "\n", "\t", "\x01", " ", "\xC3\xBC", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
      "\xff", "{"};
  for (int round = 0; round < 500; ++round) {
    std::string value;
    const unsigned length = next() % 8;
    for (unsigned i = 0; i < length; ++i) value += alphabet[next() % alphabet.size()];

    Json doc = Json::object();
    doc["session_id"] = value;
    doc["other"] = "plain text";
    ExpectEveryStringPasses(EncodeIndent(doc));

    // Every byte below 0x80 as \u00XX, others verbatim.
    std::string escaped = "[\"";
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      escaped += c < 0x80 ? fmt::format("\\u{:04x}", c) : std::string(1, ch);
    }
    escaped += "\"]";
    ExpectEveryStringPasses(escaped);
    EXPECT_FALSE(MayDecodeToString(EncodeIndent(doc), "7f3e9c1d-0b2a")) << EncodeIndent(doc);
  }
}

}  // namespace
}  // namespace kestrom
