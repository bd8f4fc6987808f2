// The event decoder takes a fast path for lines of the shape the service writes and falls back
// to the general decoder for everything else. The two must agree on every line: the same
// event, or the same error text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/task_protocol.h"
#include "tests/support/xorshift.h"

namespace kestrom::task {
namespace {

// Turns a decode result into one string, so a single EXPECT_EQ compares either all four fields or
// the error text. The {:?} specifier quotes and escapes strings, which keeps an empty chunk or a
// control byte visible in a failure message.
std::string Show(const Result<TaskCliEvent>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("type={:?} requestId={:?} chunk={:?} exitCode={}", r->Type, r->RequestID,
                     r->Chunk, r->ExitCode);
}

// The general decoder's answer is the reference. The public decoder is then checked against it in
// both forms: the one that returns a new event and the one that fills an event owned by the
// caller.
void ExpectSame(const std::string& line) {
  const std::string general = Show(DecodeTaskCliEventGeneral(line));
  EXPECT_EQ(Show(DecodeTaskCliEvent(line)), general) << "line: " << line;
  // Also when the event being filled still holds an earlier, larger event.
  TaskCliEvent reused{"stderr", "999", std::string(1000, 'x'), 7};
  // Every field of the event passed in starts with a non-default value, so a member missing from
  // the line must be reset rather than left alone. For "{}" the result has to show empty strings
  // and 0, not "stderr", "999" and 7.
  auto into = DecodeTaskCliEvent(line, &reused);
  if (into) {
    EXPECT_EQ(Show(reused), general) << "line: " << line;
  } else {
    // After a failure only the error text is compared; what the reused event then holds is left
    // open.
    EXPECT_EQ("error: " + into.error().message(), general) << "line: " << line;
  }
}

// Calls the fast decoder directly, because ExpectSame would also pass if the fast path declined
// every line and the general decoder did all the work.
TEST(TaskEventFastPathTest, TheServiceShapesTakeTheFastPath) {
  const std::vector<TaskCliEvent> events = {
      {"stdout", "1766208000000000000", "hello\n", 0},
      {"stderr", "1", "a \"quoted\" <tag> & \\ \t\x01 \xC3\xA9 \xE2\x80\xA8", 0},
      {"end", "1766208000000000000", "", 0},
      {"end", "1", "", -3},
      {"end", "1", "", 2147483647},
      {"stdout", "1", std::string(70000, 'z'), 0},
  };
  for (const auto& e : events) {
    const std::string line = EncodeLine(e);
    TaskCliEvent got;
    ASSERT_TRUE(DecodeTaskCliEventFast(line, &got)) << line;
    // Compared with the event that was encoded, not with the general decoder, so a mistake shared
    // by both decoders would still show up here.
    EXPECT_EQ(Show(got), Show(e)) << line;
    ExpectSame(line);
  }
}

// The table holds no expected results, since the general decoder decides what each line means. A
// new line can be added without working out whether it is valid.
TEST(TaskEventFastPathTest, EdgeCasesAgree) {
  const std::vector<std::string> lines = {
      "",
      "\n",
      "{}",
      "{}\n",
      "{}\n\n",
      "{} ",
      " {}",
      "null",
      "[]",
      "\"end\"",
      "{\"type\":\"end\"}",
      "{\"type\":\"end\",\"type\":\"stdout\"}",  // repeated key
      "{\"Type\":\"end\",\"requestId\":\"1\"}",  // other case
      "{\"ty\\u0070e\":\"end\"}",                // escaped key
      "{\"type\" : \"end\"}",
      "{ \"type\":\"end\"}",
      "{\"type\":\"end\" }",
      "{\"type\":\"end\",}",
      "{\"type\":\"end\"",
      "{\"type\":\"end\"}x",
      "{\"type\":\"end\"}\r\n",
      "{\"type\":\"end\"}\n{}",
      "{\"type\":null}",
      "{\"chunk\":null,\"type\":\"stdout\"}",
      "{\"type\":1}",
      "{\"type\":true}",
      "{\"chunk\":{}}",
      "{\"chunk\":[\"a\"]}",
      "{\"extra\":1,\"type\":\"end\"}",
      "{\"type\":\"end\",\"extra\":{\"a\":[1,2]}}",
      "{\"exitCode\":0}",
      "{\"exitCode\":-0}",
      "{\"exitCode\":00}",
      "{\"exitCode\":01}",
      "{\"exitCode\":3.0}",
      "{\"exitCode\":3e0}",
      "{\"exitCode\":\"3\"}",
      "{\"exitCode\":-}",
      "{\"exitCode\":2147483648}",
      "{\"exitCode\":-2147483648}",
      "{\"exitCode\":-2147483649}",
      "{\"exitCode\":99999999999}",
      "{\"exitCode\":12345678901}",
      "{\"exitCode\":true}",
      "{\"chunk\":\"\\ud83d\\ude00 \\ud83d lone \\udc00\"}",
      "{\"chunk\":\"bad \xff byte\"}",
      "{\"chunk\":\"cut \xC3\"}",
      "{\"chunk\":\"ctl \x01\"}",
      "{\"chunk\":\"esc \\q\"}",
      "{\"chunk\":\"\\u00\"}",
      "{\"chunk\":\"tab\\tnl\\n\\/\\\\\\\"\"}",
      "{\"chunk\":\"open",
      "{\"requestId\":\"1\",\"chunk\":\"x\",\"type\":\"stdout\",\"exitCode\":5}",
      "{\"type\":\"stdout\",\"requestId\":\"1\",\"chunk\":\"a\"}\xff",
  };
  for (const auto& line : lines) ExpectSame(line);
}

// The seed is fixed, so every run draws the same sequence and a failing line comes back on the
// next run.
class Random {
 public:
  unsigned Next() { return static_cast<unsigned>(rng_.Next() >> 32); }
  // Yields 0 to n - 1. n must not be zero, because the modulo would then be undefined.
  unsigned Below(std::size_t n) { return Next() % static_cast<unsigned>(n); }

 private:
  ::kestrom::testing::XorShift64 rng_{0x243F6A8885A308D3ULL};
};

// Event lines built from random keys, orders and values, and the same lines corrupted.
TEST(TaskEventFastPathTest, RandomLinesAgree) {
  Random r;
  const std::vector<std::string> keys = {"\"type\"",     "\"requestId\"", "\"chunk\"",
                                         "\"exitCode\"", "\"TYPE\"",      "\"other\""};
  // Values are drawn independently of keys, so exitCode often gets a string or an object and type
  // a number. That exercises the wrong-kind errors as much as the valid events.
  const std::vector<std::string> values = {"\"stdout\"",
                                           "\"end\"",
                                           "\"1766208000000000000\"",
                                           "\"a\\nb\\u003c\\ud800\"",
                                           "\"\xff\"",
                                           "\"\"",
                                           "0",
                                           "-1",
                                           "42",
                                           "2147483648",
                                           "1.5",
                                           "null",
                                           "true",
                                           "[]",
                                           "{\"x\":1}"};
  // Mostly characters that carry meaning in JSON, so one replacement tends to break the structure,
  // a string or a number; \xff is a byte that valid UTF-8 cannot contain.
  const std::string noise = "{}[]:,\"\\ \n0-.xe\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string line = "{";
    // The member count is drawn once, in the initializer, and is 0 to 4. With 0 the line is a bare
    // "{}", and with more the same key may repeat.
    for (unsigned i = 0, n = r.Below(5); i < n; ++i) {
      // About one separator in twenty gets a space, so most lines keep the compact shape and some
      // depart from it only by whitespace.
      if (i > 0) line += r.Below(20) == 0 ? ", " : ",";
      line += keys[r.Below(keys.size())];
      line += r.Below(20) == 0 ? ": " : ":";
      line += values[r.Below(values.size())];
    }
    line += "}";
    if (r.Below(2) == 0) line += "\n";
    ExpectSame(line);
    std::string changed = line;
    // Replaces one byte at any position, including the braces and the final line feed. The index
    // is valid because the shortest line is "{}", two bytes long.
    changed[r.Below(changed.size())] = noise[r.Below(noise.size())];
    ExpectSame(changed);
    // Takes a strict prefix, from empty up to one byte short of the line, as if the line had been
    // cut off.
    ExpectSame(line.substr(0, r.Below(line.size())));
  }
}

}  // namespace
}  // namespace kestrom::task
