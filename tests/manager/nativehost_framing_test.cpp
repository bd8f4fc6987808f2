// The native-messaging host as Chrome runs it: an allowed origin first, framed JSON on stdin.
// This build has no desktop connection, so the host only reads until its input ends or fails.
#include <gtest/gtest.h>

#include <string>

#include "common/build_config.h"
#include "tests/manager/manager_sandbox.h"
#include "tests/manager/native_frames.h"

namespace kestrom::testing {
namespace {

TEST(NativeHostFramingTest, InputThatEndsBetweenMessagesEndsTheHostWithStatusZero) {
  ManagerSandbox box;
  const struct {
    std::string name;
    std::string origin;
    std::string input;
  } cases[] = {
      {"empty input, first origin", KESTROM_ALLOWED_ORIGIN_1, ""},
      {"empty input, second origin", KESTROM_ALLOWED_ORIGIN_2, ""},
      // Nothing can answer these while no import is relayed; they must not keep the host from
      // seeing that Chrome closed its input.
      {"one message", KESTROM_ALLOWED_ORIGIN_1, Frame("{\"type\":\"ping\"}")},
      {"several messages", KESTROM_ALLOWED_ORIGIN_2,
       Frame("{}") + Frame("[1,2]") + Frame(std::string(100000, ' ') + "\"x\"")},
      // Valid however deep: deeper than values are ever built, as the browser may send.
      {"a message nested 2,400 levels", KESTROM_ALLOWED_ORIGIN_1, Frame(Nested(2400))},
      {"a message nested 200,000 levels", KESTROM_ALLOWED_ORIGIN_2, Frame(Nested(200000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box.Run({c.origin}, {}, c.input);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(NativeHostFramingTest, BadInputEndsTheHostWithItsError) {
  ManagerSandbox box;
  const struct {
    std::string name;
    std::string input;
    std::string err;
  } cases[] = {
      {"zero length", Prefix(0) + "{}", "invalid native messaging size: 0"},
      {"one byte over 64 MiB", Prefix(67108865), "invalid native messaging size: 67108865"},
      // The largest allowed size passes the size check and fails only for want of payload.
      {"64 MiB announced, two bytes sent", Prefix(67108864) + "{}",
       "read native messaging payload: unexpected EOF"},
      {"largest prefix", Prefix(0xFFFFFFFFu), "invalid native messaging size: 4294967295"},
      {"payload that is not JSON", Prefix(5) + "hello",
       "native messaging payload is not valid JSON"},
      {"payload after a byte-order mark", Frame("\xEF\xBB\xBF{}"),
       "native messaging payload is not valid JSON"},
      {"input ends inside the prefix", std::string("\x02\x00", 2),
       "read native messaging size: unexpected EOF"},
      {"input ends before the payload", Prefix(2), "read native messaging payload: EOF"},
      {"input ends inside the payload", Prefix(5) + "{}",
       "read native messaging payload: unexpected EOF"},
      {"bad frame after a good message", Frame("{}") + Prefix(0),
       "invalid native messaging size: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box.Run({KESTROM_ALLOWED_ORIGIN_1}, {}, c.input);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

}  // namespace
}  // namespace kestrom::testing
