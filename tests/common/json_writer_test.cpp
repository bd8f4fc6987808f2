// JsonWriter writes plain keys and strings in one piece and scans them 16 bytes at a time; the
// encoder of documents is the reference. Every byte that needs escaping, at every place in
// strings around the block sizes, as key and as value, at depths around the one-piece limit;
// literal keys of every length they may have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace kestrom {
namespace {

// [[...[{key: value, "n": [value]}]...]] at the given depth, written by the writer; key is a
// text or a literal ("..."_key).
template <typename Key>
std::string Written(const Key& key, const std::string& value, int depth, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  for (int i = 0; i < depth; ++i) w.BeginArray();
  w.BeginObject();
  w.Key(key);
  w.String(value);
  w.Key("n"_key);
  w.BeginArray();
  w.String(value);
  w.String("");
  w.EndArray();
  w.EndObject();
  for (int i = 0; i < depth; ++i) w.EndArray();
  return out;
}

std::string Encoded(const std::string& key, const std::string& value, int depth, int indent) {
  Json doc = Json::object();
  doc[key] = value;
  doc["n"] = Json::array({value, ""});
  for (int i = 0; i < depth; ++i) doc = Json::array({std::move(doc)});
  return indent < 0 ? EncodeCompact(doc) : EncodeIndent(doc);
}

TEST(JsonWriterTest, StringsAndKeysAsTheEncoderWritesThem) {
  // Each byte sequence and its escaped form, by the codec's rules (json.h).
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
      {"/", "/"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}};
  for (const std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
    std::vector<std::pair<std::string, std::string>> texts = {
        {std::string(length, 'a'), std::string(length, 'a')}};
    for (const auto& [special, escaped] : specials) {
      for (std::size_t at = 0; at <= length; ++at) {
        texts.emplace_back(std::string(at, 'b') + special + std::string(length - at, 'c'),
                           std::string(at, 'b') + escaped + std::string(length - at, 'c'));
      }
    }
    for (const auto& [text, escaped] : texts) {
      std::string out;
      JsonWriter(out, 2).String(text);
      ASSERT_EQ(out, "\"" + escaped + "\"");
      ASSERT_EQ(EncodeCompact(Json(text)), out);
      for (const int depth : {0, 1, 31, 32, 33}) {
        for (const int indent : {2, -1}) {
          ASSERT_EQ(Written(text, text, depth, indent), Encoded(text, text, depth, indent))
              << "text " << escaped << " depth " << depth << " indent " << indent;
        }
      }
    }
  }
}

TEST(JsonWriterTest, LiteralKeysAsTheEncoderWritesThem) {
  const std::vector<std::pair<JsonWriter::PlainKey, std::string>> keys = {
      {""_key, ""},
      {"a"_key, "a"},
      {"verify_round"_key, "verify_round"},
      {"current_milestone_index"_key, "current_milestone_index"},
      {"the_longest_literal_key_of_forty_four_bytes_"_key,
       "the_longest_literal_key_of_forty_four_bytes_"}};
  for (const auto& [literal, text] : keys) {
    for (const int depth : {0, 1, 30, 31, 32, 33, 40}) {
      for (const int indent : {2, -1}) {
        ASSERT_EQ(Written(literal, "v", depth, indent), Encoded(text, "v", depth, indent))
            << "key " << text << " depth " << depth << " indent " << indent;
      }
    }
  }
}

}  // namespace
}  // namespace kestrom
