/*
 * Pins down the JSON layer from both directions: how values are written, how text is read or
 * refused, and how members are looked up and sorted. Most tests run a table of rows through
 * EncodeCompact or Decode and compare exact text, so escapes, number spelling and member order are
 * all fixed by them. Many decoding tests encode the result again to check it, so a change in the
 * encoder can make them fail too. kMaxJsonDepth ties the nesting tests together: Decode refuses
 * anything deeper, while IsValidJson does not count levels. The tests share no state and can run
 * in any order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrom {
namespace {

struct StringCase {
  std::string input;
  std::string encoded;
};

TEST(JsonEncodeTest, StringEscaping) {
  const std::vector<StringCase> cases = {
      {"PLANNING -> EXECUTING", R"("PLANNING -\u003e EXECUTING")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0esc\x1b", 8), R"("nul\u0000esc\u001b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Each invalid byte becomes one replacement escape.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated U+2028
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(Json(c.input)), c.encoded) << c.encoded;
  }
}

TEST(JsonEncodeTest, EscapedKeys) {
  Json obj = Json::object();
  // Keys go through the same escaping as string values.
  obj["<k>\n"] = 1;
  EXPECT_EQ(EncodeCompact(obj), R"({"\u003ck\u003e\n":1})");
}

struct NumberCase {
  Json value;
  std::string encoded;
};

TEST(JsonEncodeTest, Numbers) {
  // Doubles are written as plain decimals from 1e-6 up to, but not including, 1e21, and with an
  // exponent outside that range: 0.000001 stays plain and 1e-7 does not, 1e20 is spelled out and
  // 1e21 is not. Negative zero keeps its sign. NaN and infinity have no JSON spelling and become
  // null. Integers never pass through a double, so both 64-bit extremes keep every digit.
  const std::vector<NumberCase> cases = {
      {Json(60.0), "60"},
      {Json(1.5), "1.5"},
      {Json(-1.5), "-1.5"},
      {Json(0.0), "0"},
      {Json(-0.0), "-0"},
      {Json(123456789.125), "123456789.125"},
      {Json(0.1), "0.1"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(-1e21), "-1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.000001), "0.000001"},
      {Json(0.0000015), "0.0000015"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(123456789012345680000.0), "123456789012345680000"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(c.value), c.encoded) << c.encoded;
  }
}

TEST(JsonEncodeTest, DecodedNumbersKeepTheirMeaning) {
  // The spelling decides the number's kind, and the kind decides the output. "-0" is read as an
  // integer and loses its sign, while "-0.0" is floating point and keeps it. 12345678901234567890
  // still fits an unsigned 64-bit integer and stays exact; the 24-digit number does not fit and is
  // rounded to a double.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"60.0", "60"},
      {"1E3", "1000"},
      {"2.50", "2.5"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"-0.0", "-0"},
      {"-0", "0"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
  };
  for (const auto& [text, encoded] : cases) {
    auto v = Decode(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(EncodeCompact(*v), encoded) << text;
  }
}

TEST(JsonEncodeTest, IndentLayout) {
  Json v = Json::object();
  v["a"] = 1;
  v["list"] = Json::array({1, "two", nullptr, true});
  v["empty_obj"] = Json::object();
  v["empty_list"] = Json::array();
  v["nested"] = Json::object({{"x", Json::array({Json::object({{"y", false}})})}});
  const std::string want =
      "{\n"
      "  \"a\": 1,\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    null,\n"
      "    true\n"
      "  ],\n"
      "  \"empty_obj\": {},\n"
      "  \"empty_list\": [],\n"
      "  \"nested\": {\n"
      "    \"x\": [\n"
      "      {\n"
      "        \"y\": false\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  // Empty containers stay on one line as {} and [], and there is no newline at the end.
  EXPECT_EQ(EncodeIndent(v), want);
  EXPECT_EQ(EncodeCompact(v), R"({"a":1,"list":[1,"two",null,true],"empty_obj":{},"empty_list":[],)"
                              R"("nested":{"x":[{"y":false}]}})");
  EXPECT_EQ(EncodeIndent(Json::object()), "{}");
  EXPECT_EQ(EncodeIndent(Json::array()), "[]");
  EXPECT_EQ(EncodeIndent(Json("s")), "\"s\"");
  EXPECT_EQ(EncodeIndent(Json()), "null");
}

TEST(JsonEncodeTest, KeepsInsertionOrder) {
  // The keys are added in reverse alphabetical order, so an object that sorted its members would
  // fail here.
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = 2;
  EXPECT_EQ(EncodeCompact(v), R"({"zeta":1,"alpha":2})");
}

TEST(JsonEncodeTest, DeepValueBuiltInCode) {
  // Deeper than Decode allows: the encoder and destructor must not recurse per level.
  Json root = Json::array();
  // `cur` points into the tree being built. It stays valid because each array gets exactly one
  // element and is not touched again once `cur` has moved inside it.
  Json* cur = &root;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  const std::string text = EncodeCompact(root);
  // The root and the 100000 arrays inside it each add one pair of brackets.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonDecodeTest, RoundTripsWhatItEncodes) {
  // The text is already in the encoder's own form, with "<" and U+2028 escaped and é left raw, so
  // decoding and encoding must give back the same bytes. "b" stands before "a" to show that
  // document order survives.
  const std::string text = R"({"b":[1,2.5,"x\u003cy",null,{"c":true}],"a":"\u2028é"})";
  auto v = Decode("  \n" + text + "\t\r\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(EncodeCompact(*v), text);
  EXPECT_EQ((*v)["a"].get<std::string>(), "\u2028\u00e9");
}

TEST(JsonDecodeTest, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split so that the b is not read as a third hex digit of \xfe.
  auto v = Decode(
      "{\"name\":\"a\xff\xfe"
      "b\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["name"].get<std::string>(), "a\uFFFD\uFFFDb");
  EXPECT_EQ(EncodeCompact(*v), "{\"name\":\"a\uFFFD\uFFFDb\"}");
}

TEST(JsonDecodeTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud800")", "\uFFFD"},           {R"("\udc00x")", "\uFFFDx"},
      {R"("\uD83D\uDE00")", "\U0001F600"}, {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& [text, want] : cases) {
    auto v = Decode(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), want) << text;
  }
}

TEST(JsonDecodeTest, Errors) {
  // Offsets count bytes from 0. A literal cut off by the end of the text ("tru") is an unexpected
  // end, but one broken by another character ("nul x") is an invalid character at that place. A
  // control character is shown in hex, so the message stays on one line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {R"({"a": [1, 2)", "unexpected end of JSON input"},
      {R"({"a": "unterminated)", "unexpected end of JSON input"},
      {R"({"a": 1} x)", "invalid character 'x' at offset 9"},
      {R"({"a": 1}{"b": 2})", "invalid character '{' at offset 8"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"tru", "unexpected end of JSON input"},
      {"nul x", "invalid character ' ' at offset 3"},
      {"\"a\nb\"", "invalid character '\\x0a' at offset 2"},
  };
  for (const auto& [text, prefix] : cases) {
    auto v = Decode(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message().substr(0, prefix.size()), prefix)
        << text << " -> " << v.error().message();
    // The validity test has to refuse the same texts, although it gives no reason.
    EXPECT_FALSE(IsValidJson(text));
  }
}

TEST(JsonDecodeTest, NestingLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  auto at_limit = Decode(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(EncodeCompact(*at_limit), nested(kMaxJsonDepth));

  auto over = Decode(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(over.has_value());
  // The first bracket is at offset 0, so the 1001st, the first one too deep, is at offset 1000.
  // The message spells the limit out, so changing kMaxJsonDepth means changing this text.
  EXPECT_EQ(over.error().message(), "JSON nested deeper than 1000 levels at offset 1000");

  // A hostile document: deep and unterminated, objects and arrays mixed.
  std::string hostile;
  // Each round opens two levels, an object and an array. The limit is reached long before the text
  // runs out, so the error is about depth and not about an unexpected end.
  for (int i = 0; i < 100000; ++i) hostile += R"({"a":[)";
  auto deep = Decode(hostile);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("nested deeper than"), std::string::npos);

  // Brackets inside strings do not count.
  const std::string in_string = "[\"" + std::string(20000, '[') + "\"]";
  EXPECT_TRUE(IsValidJson(in_string));
}

// The validity test passes messages on without building them, so depth does not bound it; the
// texts that leave the fast path (a lone surrogate, a number too long for it, invalid UTF-8) take
// the general one and must hold at depth too.
TEST(JsonDecodeTest, ValidityHasNoDepthLimit) {
  // Levels alternate between array and object by the parity of their index. The closing loop walks
  // the same indexes backwards, so each level gets its own kind of bracket: depth 3 gives [{"k":[
  // before the inner text and ]}] after it.
  const auto wrap = [](int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  // Each row nests past kMaxJsonDepth, so Decode refuses them all and only IsValidJson tells them
  // apart. Dropping the first character with substr(1) removes the outermost "[" and leaves its
  // "]" unmatched at the very end, which is noticed only if the level count is right through all
  // the nesting.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {wrap(kMaxJsonDepth + 1, "1"), true},
      {wrap(2400, R"({"a":[true,null,"x"]})"), true},
      {wrap(100000, "[]"), true},
      {wrap(5000, R"("\ud800")"), true},
      {wrap(5000, "123456789012345678901234567890"), true},
      {wrap(5000, "\"\xff\""), true},
      {wrap(5000, "1").substr(1), false},
      {wrap(5000, "1") + "]", false},
      {wrap(5000, "[1,]"), false},
      {wrap(5000, R"("\ud800)"), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    // Some rows are hundreds of kilobytes long, so a failure shows just the first 40 characters
    // and the size.
    SCOPED_TRACE(c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(IsValidJson(c.text), c.valid);
    // Building the value stays refused past the limit.
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    // For valid text, depth is the only possible reason to refuse. Broken text may be refused for
    // its syntax instead, so its message is left open.
    if (c.valid) {
      EXPECT_NE(decoded.error().message().find("nested deeper than"), std::string::npos);
    }
  }
}

TEST(JsonDecodeTest, DuplicateKeysLastWinsInFirstPosition) {
  auto small = Decode(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(EncodeCompact(*small), R"({"a":3,"b":2})");

  // Large objects take the hashed path.
  std::string text = "{";
  // `want` is built beside `text`: k3 and k30 already carry their final values, 100 and 300, but
  // stay in the places where they first appeared.
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 100 : i == 30 ? 300 : i);
    want += i == 39 ? "}" : ",";
  }
  // The loop leaves a trailing comma, so the repeated members follow directly. k30 goes from a
  // number to an object and back to a number, so a replacement must also cope with a change of
  // type.
  text += R"("k3":100,"k30":{"x":1},"k30":300})";
  auto large = Decode(text);
  ASSERT_TRUE(large.has_value()) << large.error().message();
  EXPECT_EQ(EncodeCompact(*large), want);
}

TEST(JsonDecodeTest, ErrorsNameTheProblem) {
  // 1e400 is well-formed JSON but lies beyond the largest double, about 1.8e308. It is reported as
  // an error and does not become infinity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1 2]", "invalid character '2' at offset 3 while parsing array"},
      {R"({"a":1} x)", "invalid character 'x' at offset 8 after top-level value"},
      {"1e400", "number overflow parsing '1e400'"},
  };
  for (const auto& [text, prefix] : cases) {
    auto v = Decode(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_TRUE(v.error().message().starts_with(prefix)) << v.error().message();
  }
}

TEST(JsonFindKeyTest, ExactThenCaseInsensitive) {
  // "missionid" stands before "MissionID" so that an exact lookup has to pass over an earlier
  // member that matches only when case is ignored.
  auto v = Decode(R"({"missionid":"lower","MissionID":"exact","STATUS":"up","status2":null})");
  ASSERT_TRUE(v.has_value());
  const Json* exact = FindKey(*v, "MissionID");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(*exact, "exact");

  const Json* folded = FindKey(*v, "MISSIONID");
  ASSERT_NE(folded, nullptr);
  EXPECT_EQ(*folded, "lower");  // first case-insensitive match in document order

  const Json* status = FindKey(*v, "Status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, "up");

  // A member holding null is found and gives a pointer to a null value; only a missing key gives
  // nullptr. Callers can therefore tell the two apart.
  const Json* null_member = FindKey(*v, "status2");
  ASSERT_NE(null_member, nullptr);
  EXPECT_TRUE(null_member->is_null());

  EXPECT_EQ(FindKey(*v, "missing"), nullptr);
  // Compares addresses: both spellings must lead to the same member, not just to equal values.
  EXPECT_EQ(FindKey(*v, "status"), FindKey(*v, "STATUS"));
  // Anything but an object has no keys, so an array does not treat "0" as an index.
  EXPECT_EQ(FindKey(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(FindKey(Json("x"), "x"), nullptr);
  // Only ASCII letters fold.
  EXPECT_EQ(FindKey(Json::object({{"\u00e9", 1}}), "\u00c9"), nullptr);
}

TEST(JsonSortTest, SortedObjectAndDeep) {
  Json v = Json::object();
  v["b"] = Json::object({{"z", 1}, {"a", 2}});
  v["a"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  v["\xc3\xa9"] = 0;  // non-ASCII sorts after ASCII (byte order)
  v["B"] = 0;

  // Only the top level is sorted, so the inner objects keep "y" before "x" and "z" before "a".
  // Order is by byte value, which puts "B" before "a".
  EXPECT_EQ(EncodeCompact(SortedObject(v)),
            "{\"B\":0,\"a\":[{\"y\":1,\"x\":2}],\"b\":{\"z\":1,\"a\":2},\"\xc3\xa9\":0}");
  // The deep form also reaches objects held inside arrays; the order of array items is left alone.
  EXPECT_EQ(EncodeCompact(SortKeysDeep(v)),
            "{\"B\":0,\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"a\":2,\"z\":1},\"\xc3\xa9\":0}");
  // A value that is not an object comes back unchanged, so the items 3 and 1 are not reordered.
  EXPECT_EQ(SortedObject(Json::array({3, 1})), Json::array({3, 1}));

  // Given pairs instead of an object, a repeated key keeps its last value, as in decoding, but its
  // position comes from the sort.
  const Json built = SortedObject(std::vector<std::pair<std::string, Json>>{
      {"status", "ok"}, {"data", Json::object()}, {"command", "x"}, {"status", "last"}});
  EXPECT_EQ(EncodeCompact(built), R"({"command":"x","data":{},"status":"last"})");
  EXPECT_EQ(EncodeCompact(SortedObject({{"status", "ok"}, {"count", 2}})),
            R"({"count":2,"status":"ok"})");
  // One pair in nested braces must still be taken as a list of pairs and give an object, not an
  // array of two items.
  EXPECT_EQ(EncodeCompact(SortedObject({{"only", Json::array({1, 2})}})), R"({"only":[1,2]})");
}

TEST(JsonTypeNameTest, Names) {
  EXPECT_EQ(JsonTypeName(Json("s")), "string");
  EXPECT_EQ(JsonTypeName(Json(true)), "bool");
  // The names are those of Go's decoded JSON types, where all numbers are float64, so signed,
  // unsigned and floating-point values share one name.
  EXPECT_EQ(JsonTypeName(Json(1)), "float64");
  EXPECT_EQ(JsonTypeName(Json(1u)), "float64");
  EXPECT_EQ(JsonTypeName(Json(1.5)), "float64");
  EXPECT_EQ(JsonTypeName(Json::object()), "map[string]interface {}");
  EXPECT_EQ(JsonTypeName(Json::array()), "[]interface {}");
  EXPECT_EQ(JsonTypeName(Json()), "<nil>");
}

}  // namespace
}  // namespace kestrom
