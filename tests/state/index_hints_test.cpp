// The milestone lookup reads the session index in chunks and keeps only the best hint. Both
// must give what one pass over the whole text gives: every string that begins "mis_" (the
// search going on after its closing quote), and the greatest valid one up to the key, else the
// least after it. The references below are those passes, written out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "kestrom-lr/state/lookup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorshift.h"

namespace kestrom::lr::state {
namespace {

using ::kestrom::testing::TempDir;
using ::kestrom::testing::WriteTextFile;

std::vector<std::string> ReferenceHints(std::string_view raw) {
  std::vector<std::string> hints;
  for (std::size_t pos = raw.find("\"mis_"); pos != std::string_view::npos;
       pos = raw.find("\"mis_", pos)) {
    const std::size_t end = raw.find('"', pos + 1);
    if (end == std::string_view::npos) break;
    hints.emplace_back(raw.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return hints;
}

std::optional<std::string> ReferenceFirst(const std::vector<std::string>& hints,
                                          const std::string& key) {
  std::optional<std::string> older, newer;
  for (const auto& h : hints) {
    if (!IsMissionHint(h)) continue;
    if (h <= key) {
      if (!older || *older < h) older = h;
    } else if (!newer || h < *newer) {
      newer = h;
    }
  }
  return older ? older : newer;
}

std::string Show(std::string_view s) {
  std::string out;
  for (const unsigned char c : s)
    out +=
        c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

class IndexHintsTest : public ::testing::Test {
 protected:
  // Every chunk size gives the reference's hints, and the reference's first hint for every key.
  void ExpectSameAsReference(const std::string& text) {
    WriteTextFile(path_, text);
    const std::vector<std::string> want = ReferenceHints(text);
    for (const std::size_t chunk : {1, 5, 8, 9, 13, 31, 64, 4096, 65536}) {
      std::vector<std::string> got;
      ASSERT_TRUE(VisitIndexHints(path_, chunk, [&](std::string_view h) { got.emplace_back(h); }))
          << chunk;
      EXPECT_EQ(got, want) << "chunk " << chunk << " text " << Show(text);
    }
    for (const std::string& key : keys_) {
      FirstInProbeOrder first(key);
      ASSERT_TRUE(VisitIndexHints(path_, 64, [&](std::string_view h) { first.Consider(h); }));
      const auto got = first.First();
      const auto expected = ReferenceFirst(want, key);
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected)
          << "key " << Show(key) << " text " << Show(text);
    }
  }

  TempDir tmp_;
  const std::string path_ = tmp_.Sub("session-missions.json");
  std::vector<std::string> keys_ = {
      "\x7f", "mis_20261219_\x7f",         "mis_20261219_0000000b",          "mis_2026121", "mis_",
      "",     "mis_20261219_0000000b\x01", "mis_20261219_0000000b0000000000"};
};

TEST_F(IndexHintsTest, HandWrittenIndexes) {
  const std::vector<std::string> cases = {
      "",
      "{}",
      "{\n  \"lr-1\": \"mis_20261219_0000000a\",\n  \"lr-2\": \"mis_20261220_0000000b\"\n}\n",
      "\"mis_",                          // unfinished at the end
      "\"mis_20261219_0000000a",         // no closing quote
      "\"mis_a\" \"mis_b\"mis_c\"",      // a closing quote opens nothing
      "\"mis_a\\\"mis_b\" \"\"mis_c\"",  // escapes are not understood, only quotes
      "\"mis_../x\" \"mis_a/b\" \"mis_.\" \"mis_\\u0041\" \"mis_\"",  // invalid ones
      std::string("\"mis_a\0b\" \"mis_20261219_0000000c\"", 33),
      "\"mis_20261219_0000000b\" \"mis_20261219_0000000b0\" \"mis_20261219_0000000\"",
      "\"mis_20261219_0000000b\x01\" \"mis_20261219_0000000a\xff\"",
      "\"mi\"s_\" \"mis\" \"m\"is_x\"",
      "\"" + std::string(10000, 'x') + "\" \"mis_" + std::string(5000, '7') + "\" \"mis_z\"",
  };
  for (const auto& text : cases) ExpectSameAsReference(text);
}

// Texts drawn from quotes, the prefix's letters, escapes and separators, so that hints begin,
// end and break at every place in a chunk.
TEST_F(IndexHintsTest, GeneratedIndexes) {
  ::kestrom::testing::XorShift64 rng(0x9E3779B97F4A7C15ULL);
  const std::vector<std::string> pieces = {"\"", "\"mis_",  "mis_", "m",   "i",   "s",
                                           "_",  "2026121", "9",    "0",   "\\",  "/",
                                           ".",  "a",       ": ",   ",\n", "\x7f"};
  for (int n = 0; n < 300; ++n) {
    std::string text;
    const auto length = rng.Next() % 60;
    for (std::uint64_t i = 0; i < length; ++i) text += pieces[rng.Next() % pieces.size()];
    ExpectSameAsReference(text);
  }
}

// The index is used only when it reads as a record does: the same files are refused.
TEST_F(IndexHintsTest, ReadableExactlyWhenTheFileIsReadable) {
  WriteTextFile(tmp_.Sub("real.json"), "{\"a\": \"mis_1\"}");
  ASSERT_EQ(symlink(tmp_.Sub("real.json").c_str(), tmp_.Sub("link.json").c_str()), 0);
  ASSERT_EQ(mkdir(tmp_.Sub("dir.json").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(tmp_.Sub("fifo.json").c_str(), 0644), 0);
  for (const char* name : {"real.json", "link.json", "dir.json", "fifo.json", "absent.json"}) {
    const std::string path = tmp_.Sub(name);
    std::string content;
    const bool readable = ReadFileInto(path, content, Links::kRefuse).has_value();
    EXPECT_EQ(VisitIndexHints(path, 64, [](std::string_view) {}), readable) << name;
  }
}

}  // namespace
}  // namespace kestrom::lr::state
