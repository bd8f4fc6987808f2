// Decode tries a direct parser first and falls back to the general path for anything that
// parser does not take. Both must give the same result for every input: the same DOM, number
// kinds included, or the same error text. IsValidJson, which builds no DOM, must agree too (below
// the depth limit, which it does not have).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/json_equal.h"

namespace kestrom {
namespace {

using kestrom::testing::StrictEqual;

void ExpectSameDecode(const std::string& text) {
  const auto fast = Decode(text);
  const auto general = DecodeGeneral(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << "input: " << text;
  // Past the depth limit validity is decided without it; the nesting tests cover that.
  const bool too_deep =
      !general && general.error().message().starts_with("JSON nested deeper than");
  if (!too_deep) {
    EXPECT_EQ(IsValidJson(text), general.has_value()) << "input: " << text;
  }
  if (fast) {
    EXPECT_TRUE(StrictEqual(*fast, *general))
        << "input: " << text << "\nfast:    " << EncodeCompact(*fast)
        << "\ngeneral: " << EncodeCompact(*general);
  } else {
    EXPECT_EQ(fast.error().message(), general.error().message()) << "input: " << text;
  }
}

TEST(JsonFastDecodeTest, EdgeCasesAgree) {
  std::vector<std::string> cases = {
      "",
      " ",
      "null",
      "true",
      "false",
      "nul",
      "tru",
      "falsey",
      "0",
      "-0",
      "-0.0",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E5",
      "1e-7",
      "2.5e+3",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e400",
      "-1e400",
      "1e-400",
      "5e-324",
      "0.1",
      "3.0",
      "\"\"",
      "\"a\"",
      "\"a",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u0000\"",
      "\"\\u00e9\"",
      "\"\\u20AC\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83d\\ud83d\\ude00\"",
      "\"\\uZZZZ\"",
      "\"\\u12\"",
      "\"\\x\"",
      "\"tab\there\"",
      "\"\xC3\xA9\"",
      "\"\xff\"",
      "\"a\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\xff",
      "[\xff]",
      "{\"a\xff\": 1}",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[1,]",
      "[,1]",
      "{\"a\":}",
      "{\"a\" 1}",
      "{1: 2}",
      "{\"a\": 1,}",
      "[1 2]",
      "[[[]]]",
      "{\"a\": {\"b\": [1, {\"c\": null}]}}",
      "{\"a\": 1, \"a\": 2}",
      "{\"a\": 1, \"b\": 2, \"a\": {\"x\": 3}}",
      " \t\r\n[1]\n ",
      "[1] x",
      "[1]]",
      "{\"a\": 1}}",
      "\"\x01\"",
      "[1e5, -2, 3.25, 18446744073709551615]",
      "{\"k\": \"\\u003cb\\u003e \\u0026 \\u2028\"}",
  };
  // Nesting past the direct parser's own limit, and past the decoder's.
  cases.push_back(std::string(300, '[') + std::string(300, ']'));
  cases.push_back(std::string(10001, '[') + std::string(10001, ']'));
  cases.push_back(std::string(300, '[') + std::string(299, ']'));
  // Objects with many members, with and without a late duplicate.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i);
  cases.push_back(many + "}");
  cases.push_back(many + ", \"k3\": \"again\"}");
  for (const auto& c : cases) ExpectSameDecode(c);
}

class Random {
 public:
  unsigned Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<unsigned>(state_ >> 32);
  }
  unsigned Below(unsigned n) { return Next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Random JSON text, written with the many spellings the grammar allows.
void AppendValue(Random& r, std::string& out, int depth) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\\n",
                                           "\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\u0041",
                                           "\\u00e9",
                                           "\\ud83d\\ude00",
                                           "\\udc00",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xff",
                                           "<",
                                           "\\t"};
  auto ws = [&] {
    static const char* const kSpace[] = {"", " ", "\n  ", "\t", "\r\n"};
    out += kSpace[r.Below(5)];
  };
  auto str = [&] {
    out += '"';
    for (unsigned i = r.Below(6); i > 0; --i) out += pieces[r.Below(pieces.size())];
    out += '"';
  };
  switch (depth > 4 ? r.Below(5) : r.Below(7)) {
    case 0: {
      static const char* const kScalars[] = {"null",
                                             "true",
                                             "false",
                                             "0",
                                             "-0",
                                             "17",
                                             "-42",
                                             "1.5",
                                             "-2.5e-3",
                                             "1E10",
                                             "18446744073709551615",
                                             "-9223372036854775809",
                                             "99999999999999999999"};
      out += kScalars[r.Below(13)];
      break;
    }
    case 1:
    case 2:
      str();
      break;
    case 3:
      out += std::to_string(r.Next());
      break;
    case 4:
      out +=
          fmt::format("{}.{}e{}", r.Below(1000), r.Below(1000), static_cast<int>(r.Below(40)) - 20);
      break;
    case 5: {
      out += '[';
      for (unsigned i = 0, n = r.Below(4); i < n; ++i) {
        if (i) out += ',';
        ws();
        AppendValue(r, out, depth + 1);
        ws();
      }
      out += ']';
      break;
    }
    default: {
      out += '{';
      for (unsigned i = 0, n = r.Below(5); i < n; ++i) {
        if (i) out += ',';
        ws();
        if (r.Below(4) == 0) {
          out += "\"dup\"";  // repeated keys
        } else {
          str();
        }
        ws();
        out += ':';
        ws();
        AppendValue(r, out, depth + 1);
      }
      out += '}';
    }
  }
}

// Valid documents, and the same documents cut short or with a byte changed or inserted.
TEST(JsonFastDecodeTest, RandomDocumentsAndTheirCorruptionsAgree) {
  Random r;
  const std::string noise = "{}[],:\"\\ 0-.eEtfnu\xff\x01";
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    AppendValue(r, doc, 0);
    ExpectSameDecode(doc);
    if (doc.empty()) continue;
    ExpectSameDecode(doc.substr(0, r.Below(static_cast<unsigned>(doc.size()))));
    std::string changed = doc;
    changed[r.Below(static_cast<unsigned>(changed.size()))] = noise[r.Below(noise.size())];
    ExpectSameDecode(changed);
    std::string inserted = doc;
    inserted.insert(r.Below(static_cast<unsigned>(doc.size()) + 1), 1,
                    noise[r.Below(noise.size())]);
    ExpectSameDecode(inserted);
  }
}

// The encoder copies runs of plain bytes a word at a time: strings mixing plain bytes with
// every character it must escape, at every offset, still come back as they were and never
// carry a raw "<", ">", "&" or control character.
TEST(JsonFastDecodeTest, EncodedStringsRoundTrip) {
  Random r;
  const std::vector<std::string> alphabet = {"a",
                                             "b",
                                             "0",
                                             " ",
                                             "\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "\n",
                                             "\t",
                                             "\x01",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE2\x80\xA8",
                                             "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (unsigned i = 0, n = r.Below(40); i < n; ++i) {
      // Mostly plain text, so that whole words are plain.
      s += r.Below(3) == 0 ? alphabet[r.Below(alphabet.size())] : alphabet[r.Below(4)];
    }
    const std::string encoded = EncodeCompact(Json(s));
    for (const char c : encoded) {
      ASSERT_FALSE(c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20)
          << encoded;
    }
    auto back = Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(back->get<std::string>(), s) << encoded;
  }
}

}  // namespace
}  // namespace kestrom
