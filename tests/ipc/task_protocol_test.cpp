// The wire records, request building and the exchange loop, against the fake task service.
#include "common/task_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/clock.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/scoped_env.h"

namespace kestrom::task {
namespace {

using kestrom::testing::CleanTransportEnv;
using kestrom::testing::End;
using kestrom::testing::FakeStep;
using kestrom::testing::FakeTaskService;
using kestrom::testing::FixedClock;
using kestrom::testing::Raw;
using kestrom::testing::ScopedEnv;
using kestrom::testing::Stderr;
using kestrom::testing::Stdout;
using Strings = std::vector<std::string>;

// The request id is this number written in decimal, so kFixedID must be changed together with it.
constexpr long long kFixedNanos = 1734670000123456789LL;
const char* const kFixedID = "1734670000123456789";

TimePoint FixedNow() { return TimePoint(std::chrono::nanoseconds(kFixedNanos)); }

// Gives the tests the same directory the request is expected to carry; a failed lookup becomes an
// empty string instead of ending the test here.
std::string Cwd() {
  auto cwd = WorkingDirectory();
  return cwd ? *cwd : "";
}

// ---- stripChannelIDFromArgs / collectKestromEnv ---------------------------------------------

TEST(StripChannelIDTest, Cases) {
  struct Case {
    Strings argv;
    // The fallback channel; nullopt means the environment offers none, so without a flag the
    // channel ends up empty.
    std::optional<std::string> gateway_env;
    Strings want_argv;
    std::string want_channel;
  };
  // In the first case the flag and its value both leave argv, " c1 " is trimmed to "c1" and the
  // environment's "g" is ignored. "--channel-idx" and "--channel" are different flags: they stay
  // in argv, and the channel then comes from the environment, also trimmed.
  const std::vector<Case> cases = {
      {{"message", "list", "--channel-id", " c1 ", "--task-id", "t"},
       "g",
       {"message", "list", "--task-id", "t"},
       "c1"},
      // Present but valueless: the environment is not consulted.
      {{"a", "--channel-id"}, "g", {"a"}, ""},
      {{"--channel-id=", "x"}, "g", {"x"}, ""},
      {{"--channel-id= c2 ", "x"}, std::nullopt, {"x"}, "c2"},
      // The next element is the value whatever it looks like.
      {{"--channel-id", "--task-id", "t"}, std::nullopt, {"t"}, "--task-id"},
      // The last one wins; a trailing bare flag keeps the value seen so far.
      {{"--channel-id=a", "--channel-id", "b"}, std::nullopt, {}, "b"},
      {{"--channel-id", "c1", "--channel-id"}, "g", {}, "c1"},
      {{"--channel-idx", "v", "--channel", "w"},
       " g1 ",
       {"--channel-idx", "v", "--channel", "w"},
       "g1"},
      {{"a"}, std::nullopt, {"a"}, ""},
      {{}, "\tg2\n", {}, "g2"},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that one case's gateway value does not leak into the next.
    ScopedEnv env({{std::string(kGatewayConversationIDEnv), c.gateway_env}});
    StrippedArgs got = stripChannelIDFromArgs(c.argv);
    EXPECT_EQ(got.argv, c.want_argv) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(got.channel_id, c.want_channel) << ::testing::PrintToString(c.argv);
  }
}

TEST(CollectKestromEnvTest, Cases) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    Strings environment;
    // nullopt means that no wanted variable was found, which differs from a map whose variable has
    // an empty value.
    std::optional<Map> want;
  };
  // Entries are split at the first '=', so "KESTROM_USER_ID=a=b" gives the value "a=b", and an
  // entry without '=' is skipped. Names must match exactly, including case: KESTROM_SESSION_IDX
  // and kestrom_user_id are not collected, nor is the gateway conversation id. For a repeated name
  // the last value wins.
  const std::vector<Case> cases = {
      {{"PATH=/bin", "HOME=/h"}, std::nullopt},
      {{"KESTROM_USER_ID=a=b", "PATH=/bin"}, Map{{"KESTROM_USER_ID", "a=b"}}},
      {{"KESTROM_CONV_ID="}, Map{{"KESTROM_CONV_ID", ""}}},
      {{"=KESTROM_USER_ID", "KESTROM_SESSION_ID"}, std::nullopt},
      {{"KESTROM_SESSION_ID=1", "KESTROM_SESSION_ID=2"}, Map{{"KESTROM_SESSION_ID", "2"}}},
      {{"KESTROM_SESSION_IDX=1", "kestrom_user_id=1", "KESTROM_GATEWAY_CONVERSATION_ID=c"},
       std::nullopt},
      {{"KESTROM_USER_ID=u", "KESTROM_SESSION_ID=s", "KESTROM_CONV_ID=c"},
       Map{{"KESTROM_CONV_ID", "c"}, {"KESTROM_SESSION_ID", "s"}, {"KESTROM_USER_ID", "u"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collectKestromEnv(c.environment), c.want) << ::testing::PrintToString(c.environment);
  }
}

// ---- Records --------------------------------------------------------------------------------

TEST(TaskCliRequestTest, KeyOrderOmissionsAndSortedEnv) {
  TaskCliRequest full;
  full.RequestID = "1";
  full.Argv = {"a", "<b>"};
  full.Cwd = "/w";
  // Listed with the user id first, whereas the encoded line below has KESTROM_CONV_ID first: the
  // output order is by key, not by insertion.
  full.Env = {{"KESTROM_USER_ID", "u"}, {"KESTROM_CONV_ID", "c"}};
  full.ChannelID = "ch";
  EXPECT_EQ(EncodeLine(full),
            "{\"type\":\"request\",\"requestId\":\"1\",\"argv\":[\"a\",\"\\u003cb\\u003e\"],"
            "\"cwd\":\"/w\",\"env\":{\"KESTROM_CONV_ID\":\"c\",\"KESTROM_USER_ID\":\"u\"},"
            "\"channelId\":\"ch\"}\n");

  // Unset cwd, env and channelId are left out entirely, but an empty argv is still written as [].
  TaskCliRequest bare;
  bare.RequestID = "2";
  EXPECT_EQ(EncodeLine(bare), "{\"type\":\"request\",\"requestId\":\"2\",\"argv\":[]}\n");
}

TEST(TaskCliEventTest, Decode) {
  struct Case {
    std::string line;
    std::optional<TaskCliEvent> want;  // nullopt: decoding fails
  };
  // Missing and null members keep their defaults, so an end event without exitCode means 0. Keys
  // match in any letter case and unknown ones are skipped. A member of the wrong kind fails, as do
  // 3.5 and 99999999999, which is beyond a 32-bit int whose largest value is 2147483647. Anything
  // but white space after the object fails too.
  const std::vector<Case> cases = {
      {"{\"type\":\"end\",\"requestId\":\"1\"}\n", TaskCliEvent{"end", "1", "", 0}},
      {"{\"type\":\"end\",\"requestId\":\"1\",\"exitCode\":3}", TaskCliEvent{"end", "1", "", 3}},
      {"{\"TYPE\":\"stdout\",\"RequestId\":\"1\",\"Chunk\":\"x\",\"extra\":[1]}",
       TaskCliEvent{"stdout", "1", "x", 0}},
      {"{\"type\":null,\"requestId\":\"1\",\"chunk\":null,\"exitCode\":null}",
       TaskCliEvent{"", "1", "", 0}},
      {"null", TaskCliEvent{}},
      {"{}", TaskCliEvent{}},
      {"{\"exitCode\":-2}", TaskCliEvent{"", "", "", -2}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"\"end\"", std::nullopt},
      {"{\"type\":1}", std::nullopt},
      {"{\"chunk\":{}}", std::nullopt},
      {"{\"exitCode\":\"3\"}", std::nullopt},
      {"{\"exitCode\":3.5}", std::nullopt},
      {"{\"exitCode\":99999999999}", std::nullopt},
      {"{\"type\":\"end\"} {}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeTaskCliEvent(c.line);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.line;
      // A failed decode has no event to compare, so the member checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->Type, c.want->Type) << c.line;
    EXPECT_EQ(got->RequestID, c.want->RequestID) << c.line;
    EXPECT_EQ(got->Chunk, c.want->Chunk) << c.line;
    EXPECT_EQ(got->ExitCode, c.want->ExitCode) << c.line;
  }
}

// ---- LineReader -----------------------------------------------------------------------------

// Lines around the 4096-byte read size, a long one, and a final partial line.
TEST(LineReaderTest, LinesOfAnyLengthThenEOF) {
  // Each end gets one owner: reader_end takes fds[0], and the connection inside the writer thread
  // takes fds[1].
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UnixConn reader_end(fds[0]);
  // With its line feed, the 4095-byte line is exactly 4096 bytes long, and the next two are one
  // and two bytes over. Together with the 300000-byte line they make the reader join pieces from
  // several reads and keep what follows a line feed for the next call.
  const Strings lines = {"",
                         std::string(4095, 'a'),
                         std::string(4096, 'b'),
                         std::string(4097, 'c'),
                         std::string(300000, 'd'),
                         "short"};
  // Writing needs its own thread: the data may exceed what the socket buffers, and a single thread
  // would then block in WriteAll with nobody reading.
  std::thread writer([&] {
    // Owned by the thread so that the connection closes when the lambda returns; that close is
    // what lets the final ReadLine see the end of the stream.
    UnixConn w(fds[1]);
    for (const auto& l : lines) ASSERT_TRUE(w.WriteAll(l + "\n").has_value());
    ASSERT_TRUE(w.WriteAll("partial").has_value());
  });
  LineReader reader(reader_end);
  for (const auto& l : lines) {
    auto got = reader.ReadLine();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, l + "\n");
  }
  // Every full line has been read by now, so the writer has just the few bytes of "partial" left
  // to send and the join cannot wait on this thread.
  writer.join();
  auto last = reader.ReadLine();
  ASSERT_FALSE(last.has_value());
  // The unfinished "partial" is not handed back as a line: a record counts only once its line feed
  // has arrived.
  EXPECT_EQ(last.error().message(), "EOF");
}

// ---- The exchange ---------------------------------------------------------------------------

struct Relayed {
  std::vector<std::pair<std::string, std::string>> chunks;  // (stream, chunk) in arrival order
  // Joins the chunks of one stream in arrival order. The order between the two streams is lost
  // here, so a test that cares about it compares chunks directly.
  std::string Stream(const std::string& name) const {
    std::string all;
    for (const auto& [s, c] : chunks) {
      if (s == name) all += c;
    }
    return all;
  }
};

// Runs the exchange loop against a fake service on a real socket. The cleaned environment and the
// fixed clock make the request line predictable down to the byte.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeHooks Hooks() {
    ExchangeHooks hooks;
    // Dials the fake service's socket directly, so these tests need no discovery file. The hook
    // captures this and is therefore valid only during the test.
    hooks.dial = [this] { return DialUnix(service_.SocketPath(), std::chrono::seconds(5)); };
    return hooks;
  }

  // Runs one exchange and records what it relays. The target must outlive the call, since both
  // writers keep its pointer; when no hooks are given, the ones above are used.
  Result<int> Exchange(const Strings& argv, Relayed* relayed,
                       std::optional<ExchangeHooks> hooks = std::nullopt) {
    auto writer = [relayed](const std::string& name) {
      return [relayed, name](std::string_view chunk) -> Result<void> {
        // The view is copied into a string because the bytes behind it need not live past this
        // callback.
        relayed->chunks.emplace_back(name, std::string(chunk));
        return {};
      };
    };
    return RunExchange(argv, writer("out"), writer("err"), hooks ? *hooks : Hooks());
  }

  // Members are built in this order, so the environment is already clean when the clock and the
  // service are created, and it is restored after both are gone.
  ScopedEnv env_{CleanTransportEnv()};
  FixedClock clock_{FixedNow()};  // the request ids
  FakeTaskService service_;
};

TEST_F(ExchangeTest, RelaysInterleavedChunksInArrivalOrderAndReturnsExitCode) {
  // Six events are sent but four chunks are expected: the empty stdout chunk does not reach the
  // writer, and the end event supplies the code 3.
  service_.Script({},
                  {Stdout("o1"), Stderr("e1"), Stdout("o2\n"), Stdout(""), Stderr("e2"), End(3)});
  Relayed relayed;
  auto code = Exchange({"run"}, &relayed);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 3);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"out", "o1"}, {"err", "e1"}, {"out", "o2\n"}, {"err", "e2"}};
  EXPECT_EQ(relayed.chunks, want);
}

TEST_F(ExchangeTest, SendsOneRequestLineWithStrippedArgsEnvAndChannel) {
  env_.Set("KESTROM_USER_ID", "a=b");
  // Set but empty, which must still be sent as "" and not be left out like an unset variable.
  env_.Set("KESTROM_CONV_ID", "");
  // Loses to the --channel-id flag passed below, so the request must say "c1".
  env_.Set("KESTROM_GATEWAY_CONVERSATION_ID", "ignored");
  env_.Set("PATH_LIKE_SECRET", "x");
  Relayed relayed;
  ASSERT_TRUE(Exchange({"message", "list", "--channel-id", " c1 ", "--task-id", "t"}, &relayed)
                  .has_value());
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compares the complete line: the flag and its value are gone from argv, env holds the two
  // collected variables sorted by name, and PATH_LIKE_SECRET does not appear.
  EXPECT_EQ(requests[0].line,
            std::string("{\"type\":\"request\",\"requestId\":\"") + kFixedID +
                "\",\"argv\":[\"message\",\"list\",\"--task-id\",\"t\"],\"cwd\":" +
                EncodeCompact(Json(Cwd())) +
                ",\"env\":{\"KESTROM_CONV_ID\":\"\",\"KESTROM_USER_ID\":\"a=b\"},"
                "\"channelId\":\"c1\"}");
}

TEST_F(ExchangeTest, EmptyArgvAndNothingOptional) {
  Relayed relayed;
  ASSERT_TRUE(Exchange({}, &relayed).has_value());
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // With nothing to collect, env and channelId are absent; cwd is still sent, and argv is an empty
  // array.
  EXPECT_EQ(requests[0].line, std::string("{\"type\":\"request\",\"requestId\":\"") + kFixedID +
                                  "\",\"argv\":[],\"cwd\":" + EncodeCompact(Json(Cwd())) + "}");
}

// What the peer sends after the request, and how the exchange must end.
struct PeerCase {
  const char* name;
  std::vector<FakeStep> steps;
  std::optional<int> want_code;  // set: success with this code
  std::string want_error;        // exact text, or a prefix when want_error_prefix
  // For errors that end in the JSON parser's own words, where just the fixed beginning can be
  // compared.
  bool want_error_prefix = false;
  // Checked after failures as well: output relayed before the error must have reached the writer.
  std::string want_out;
};

TEST_F(ExchangeTest, PeerBehaviour) {
  // 6 MiB, or 1536 reads of 4096 bytes, used once as a valid chunk and once as a line that is not
  // JSON.
  const std::string big(std::size_t{6} * 1024 * 1024, 'x');
  // {rid} in a raw line stands for the id of the current request. The id is checked before the
  // type, so "{}" fails on its empty id, and the cases about an unknown type need {rid} to get
  // that far. Ids and types from the peer are escaped before they enter a message: the escape byte
  // becomes \x1b and a line feed becomes \n in plain characters.
  const std::vector<PeerCase> cases = {
      {"end without exit code", {Raw("{\"type\":\"end\",\"requestId\":\"{rid}\"}\n")}, 0},
      {"stdout without chunk", {Raw("{\"type\":\"stdout\",\"requestId\":\"{rid}\"}\n"), End(4)}, 4},
      {"nothing after end is read", {End(0), Raw("garbage\n"), Stdout("late")}, 0},
      {"case-insensitive keys",
       {Raw("{\"TYPE\":\"stdout\",\"RequestID\":\"{rid}\",\"CHUNK\":\"c\"}\n"
            "{\"Type\":\"end\",\"requestid\":\"{rid}\",\"ExitCode\":5}\n")},
       5,
       "",
       false,
       "c"},
      {"multi-megabyte chunk is relayed whole", {Stdout(big), End(0)}, 0, "", false, big},
      {"end with another requestId",
       {Stdout("kept"), Raw("{\"type\":\"end\",\"requestId\":\"other\",\"exitCode\":3}\n")},
       std::nullopt,
       "unexpected event requestId: other",
       false,
       "kept"},
      {"empty object", {Raw("{}\n")}, std::nullopt, "unexpected event requestId: "},
      {"bare null", {Raw("null\n")}, std::nullopt, "unexpected event requestId: "},
      {"requestId checked before type",
       {Raw("{\"type\":\"bogus\",\"requestId\":\"x\"}\n")},
       std::nullopt,
       "unexpected event requestId: x"},
      {"peer requestId control characters escaped",
       {Raw("{\"type\":\"end\",\"requestId\":\"a\\u001b[31m\\nb\"}\n")},
       std::nullopt,
       "unexpected event requestId: a\\x1b[31m\\nb"},
      {"upper-case END",
       {Raw("{\"type\":\"END\",\"requestId\":\"{rid}\"}\n")},
       std::nullopt,
       "unknown event type: END"},
      {"progress",
       {Raw("{\"type\":\"progress\",\"requestId\":\"{rid}\"}\n")},
       std::nullopt,
       "unknown event type: progress"},
      {"missing type", {Raw("{\"requestId\":\"{rid}\"}\n")}, std::nullopt, "unknown event type: "},
      {"peer type control characters escaped",
       {Raw("{\"type\":\"\\r\\u0007x\",\"requestId\":\"{rid}\"}\n")},
       std::nullopt,
       "unknown event type: \\r\\ax"},
      {"empty line", {Raw("\n")}, std::nullopt, "parse event failed: ", true},
      {"non-JSON line", {Raw("hello\x1b[2J\n")}, std::nullopt, "parse event failed: ", true},
      {"wrong member kind",
       {Raw("{\"type\":\"end\",\"requestId\":\"{rid}\",\"exitCode\":\"1\"}\n")},
       std::nullopt,
       "parse event failed: ",
       true},
      {"multi-megabyte garbage line",
       {Raw(big + "\n")},
       std::nullopt,
       "parse event failed: ",
       true},
      {"closed before end",
       {Stdout("a"), Stderr("b")},
       std::nullopt,
       "read event failed: EOF",
       false,
       "a"},
      {"line without line feed before closing",
       {Raw("{\"type\":\"end\",\"requestId\":\"{rid}\"}")},
       std::nullopt,
       "read event failed: EOF"},
      {"nothing at all", {}, std::nullopt, "read event failed: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the argv, which ties these steps to the exchange started two lines
    // below.
    service_.Script({c.name}, c.steps);
    Relayed relayed;
    auto code = Exchange({c.name}, &relayed);
    if (c.want_code) {
      ASSERT_TRUE(code.has_value()) << code.error().message();
      EXPECT_EQ(*code, *c.want_code);
    } else {
      ASSERT_FALSE(code.has_value()) << "exit code " << *code;
      const std::string& msg = code.error().message();
      if (c.want_error_prefix) {
        EXPECT_TRUE(msg.starts_with(c.want_error)) << msg.substr(0, 200);
        // Parse errors must stay on one line and carry no raw escape bytes, as the "hello\x1b[2J"
        // line would if it were quoted unchanged.
        EXPECT_EQ(msg.find_first_of("\n\r\x1b"), std::string::npos) << msg.substr(0, 200);
        // Matters for the 6 MiB garbage line, which would make a message of millions of bytes if
        // it were copied in.
        EXPECT_LT(msg.size(), 1000u) << "peer bytes copied into the error";
      } else {
        EXPECT_EQ(msg, c.want_error);
      }
    }
    EXPECT_EQ(relayed.Stream("out"), c.want_out);
  }
}

// A chunk must reach the writer while the service is still running the command.
TEST_F(ExchangeTest, RelaysEachChunkBeforeTheNextArrives) {
  // The service holds back "second" until gate g is released, and the writer releases it on seeing
  // "first". An exchange that collected chunks until the end would never release the gate, so
  // neither "second" nor the end event would be sent.
  service_.Script({}, {Stdout("first"), kestrom::testing::Await("g"), Stdout("second"), End(0)});
  std::vector<std::string> seen;
  auto out = [&](std::string_view chunk) -> Result<void> {
    seen.emplace_back(chunk);
    if (chunk == "first") service_.Release("g");
    return {};
  };
  auto err = [](std::string_view) -> Result<void> { return {}; };
  auto code = RunExchange({"x"}, out, err, Hooks());
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(seen, (Strings{"first", "second"}));
}

TEST_F(ExchangeTest, WriterFailuresEndTheExchange) {
  // One script serves both rounds of the loop. The stderr chunk between the two stdout chunks
  // makes each round stop at a different event.
  service_.Script({}, {Stdout("o1"), Stderr("e1"), Stdout("o2"), End(0)});
  for (const std::string failing : {"out", "err"}) {
    std::string got_out;
    auto out = [&](std::string_view chunk) -> Result<void> {
      // Lets the first stdout chunk through and fails on the next, so "o1" and "e1" are relayed
      // before "o2" is refused.
      if (failing == "out" && !got_out.empty()) return Fail("disk full");
      got_out += chunk;
      return {};
    };
    auto err = [&](std::string_view) -> Result<void> {
      if (failing == "err") return Fail("pipe closed");
      return {};
    };
    auto code = RunExchange({"x"}, out, err, Hooks());
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().message(), failing == "out" ? "write stdout failed: disk full"
                                                       : "write stderr failed: pipe closed");
    // The same in both rounds: a failing stdout writer refuses "o2", and a failing stderr writer
    // ends the exchange at "e1", before "o2" is relayed.
    EXPECT_EQ(got_out, "o1");
  }
}

TEST_F(ExchangeTest, DialAndSendFailures) {
  ExchangeHooks hooks = Hooks();
  // The dial error's own text is kept and gains the prefix "connect failed: ".
  hooks.dial = []() -> Result<UnixConn> { return Fail("no socket here"); };
  Relayed relayed;
  auto code = Exchange({"x"}, &relayed, hooks);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "connect failed: no socket here");

  // A peer that is gone before the request is written: an error, not SIGPIPE.
  hooks.dial = []() -> Result<UnixConn> {
    // The second descriptor is closed before the connection is returned, so the request is written
    // to a socket without a peer. By default that would raise SIGPIPE and end the whole test
    // process.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Fail("socketpair");
    ::close(fds[1]);
    return UnixConn(fds[0]);
  };
  code = Exchange({"x"}, &relayed, hooks);
  ASSERT_FALSE(code.has_value());
  // Only the prefix is compared, as the rest is the system's text for the failed write.
  EXPECT_TRUE(code.error().message().starts_with("send request failed: write: "))
      << code.error().message();
}

// Another program drives the same loop with its own wording.
TEST_F(ExchangeTest, ErrorTextHookRewordsEveryStage) {
  ExchangeHooks hooks = Hooks();
  // The hook gets the stage and the detail separately and returns the full message. The detail is
  // already escaped at that point: the id "zz" plus a line feed arrives as zz\n in plain
  // characters, so a replacement text need not escape it again.
  hooks.error_text = [](ExchangeStage stage, std::string_view detail) {
    return std::string(StageSummary(stage)) + " (stage=" + std::string(StageName(stage)) +
           " socketPath=/s): " + std::string(detail);
  };
  service_.Script({"mismatch"}, {Raw("{\"type\":\"end\",\"requestId\":\"zz\\n\"}\n")});
  service_.Script({"dispatch"}, {Raw("{\"type\":\"nope\",\"requestId\":\"{rid}\"}\n")});
  // No steps at all: the service closes without an event, which ends the exchange in the read
  // stage with EOF.
  service_.Script({"read"}, {});
  Relayed relayed;
  EXPECT_EQ(Exchange({"mismatch"}, &relayed, hooks).error().message(),
            "unexpected event requestId (stage=mismatch socketPath=/s): zz\\n");
  EXPECT_EQ(Exchange({"dispatch"}, &relayed, hooks).error().message(),
            "unknown event type (stage=dispatch socketPath=/s): nope");
  EXPECT_EQ(Exchange({"read"}, &relayed, hooks).error().message(),
            "read event failed (stage=read socketPath=/s): EOF");
}

TEST(RequestIDTest, DecimalNanoseconds) {
  EXPECT_EQ(FormatRequestID(FixedNow()), kFixedID);
  // Zero is the boundary case: a single digit, with no padding and no empty string.
  EXPECT_EQ(FormatRequestID(TimePoint(std::chrono::nanoseconds(0))), "0");
}

}  // namespace
}  // namespace kestrom::task
