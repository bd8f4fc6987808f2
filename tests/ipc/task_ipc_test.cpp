// Captured execution: both streams held in memory, exit codes and JSON replies.
#include "kestrom-lr/ipc/task_ipc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrom-lr/ipc/transport/client.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/scoped_env.h"

namespace kestrom::lr::ipc {
namespace {

using Strings = std::vector<std::string>;

// What the replaced forward does: chunks to send, then an exit code or an error.
struct Scripted {
  std::vector<std::pair<bool, std::string>> chunks;  // (is_stderr, chunk)
  // Returned after the chunks are sent, so a scripted error or exit code arrives with the earlier
  // output already delivered.
  Result<int> result = 0;
};

class TaskIpcTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = forwardFunc; }
  void TearDown() override { forwardFunc = saved_; }

  // The lambda copies s because callers pass a temporary that is gone before the forward runs. It
  // also captures this, so the script must not outlive the fixture; TearDown replaces it while the
  // fixture still exists.
  void Script(const Scripted& s) {
    forwardFunc = [this, s](const Strings& argv, const ForwardSink& out,
                            const ForwardSink& err) -> Result<int> {
      calls_.push_back(argv);
      // Chunks go out in list order, the flag picking the sink, so a test can interleave the two
      // streams as it likes.
      for (const auto& [is_err, chunk] : s.chunks) (is_err ? err : out)(chunk);
      return s.result;
    };
  }

  ForwardFunc saved_;
  std::vector<Strings> calls_;
};

TEST_F(TaskIpcTest, CapturesBothStreams) {
  // The stderr chunk sits between two stdout chunks: each stream is joined on its own, giving
  // "o1o2" and "e1".
  Script({{{false, "o1"}, {true, "e1"}, {false, "o2"}}, 0});
  CapturedOutput got = ExecuteTaskIpc({"message", "list"});
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.stdout_bytes, "o1o2");
  EXPECT_EQ(got.stderr_bytes, "e1");
  // Compares the whole call list, so a second forward or a changed argument would fail as well.
  EXPECT_EQ(calls_, (std::vector<Strings>{{"message", "list"}}));
}

TEST_F(TaskIpcTest, NonZeroExitCarriesTheWholeStderr) {
  Script({{{false, "partial"}, {true, "bad\n"}, {true, "worse\n"}}, 3});
  CapturedOutput got = ExecuteTaskIpc({"x"});
  ASSERT_TRUE(got.error.has_value());
  // The message joins both stderr chunks, "bad\n" and "worse\n", and drops the last line feed
  // while keeping the inner one. The captured stderr_bytes checked below keep both.
  EXPECT_EQ(got.error->message(), "kestrom task IPC exited with code 3: bad\nworse");
  EXPECT_EQ(got.stdout_bytes, "partial");
  EXPECT_EQ(got.stderr_bytes, "bad\nworse\n");
}

TEST_F(TaskIpcTest, TransportFailureKeepsPartialOutput) {
  // Here the forward returns an error, so there is no exit code to report. The message is built
  // from that error's text and leaves out the stderr chunk "warn", which stays available in
  // stderr_bytes.
  Script({{{false, "so far"}, {true, "warn"}}, Fail("read event failed: EOF")});
  CapturedOutput got = ExecuteTaskIpc({"x"});
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "kestrom task IPC failed: read event failed: EOF");
  EXPECT_EQ(got.stdout_bytes, "so far");
  EXPECT_EQ(got.stderr_bytes, "warn");
}

TEST_F(TaskIpcTest, JsonReplies) {
  struct Case {
    std::string out;
    std::optional<Json> want;  // nullopt: a parse error
  };
  // A reply must be one JSON object with at most white space around it. A lone null counts as an
  // empty object, while empty output, arrays, strings, numbers and a second value after the first
  // are parse errors.
  const std::vector<Case> cases = {
      {"{\"success\":true,\"taskId\":\"t1\"}", Json::parse("{\"success\":true,\"taskId\":\"t1\"}")},
      {" \n\t{\"a\":[1,{\"b\":2}]}\n\n", Json::parse("{\"a\":[1.0,{\"b\":2.0}]}")},
      {"null", Json::object()},
      {"  null\n", Json::object()},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[1]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"42", std::nullopt},
      {"{\"a\":1}{\"b\":2}", std::nullopt},
      {"{\"a\":1}\n{\"b\":2}\n", std::nullopt},
      {"{} trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Each case also sends "log" on stderr, which must be captured without disturbing the parse of
    // stdout.
    Script({{{false, c.out}, {true, "log"}}, 0});
    JsonReply got = ExecuteTaskIpcJSON({"task", "create"});
    // Checked before the branch on want, because the raw output has to survive a parse error too.
    EXPECT_EQ(got.output.stdout_bytes, c.out);
    EXPECT_EQ(got.output.stderr_bytes, "log");
    if (c.want) {
      ASSERT_FALSE(got.output.error.has_value()) << got.output.error->message();
      ASSERT_TRUE(got.reply.has_value());
      EXPECT_EQ(*got.reply, *c.want);
    } else {
      ASSERT_TRUE(got.output.error.has_value());
      EXPECT_TRUE(got.output.error->message().starts_with("parse kestrom task IPC output: "))
          << got.output.error->message();
      EXPECT_FALSE(got.reply.has_value());
    }
  }
  // Numbers are floating point whatever their spelling.
  Script({{{false, "{\"n\":60,\"u\":18446744073709551615,\"m\":-1}"}}, 0});
  JsonReply got = ExecuteTaskIpcJSON({"x"});
  ASSERT_TRUE(got.reply.has_value());
  EXPECT_TRUE((*got.reply)["n"].is_number_float());
  EXPECT_TRUE((*got.reply)["u"].is_number_float());
  EXPECT_EQ((*got.reply)["m"].get<double>(), -1.0);
}

TEST_F(TaskIpcTest, JsonVariantPassesExecutionErrorsUnchanged) {
  // The stdout text is a valid object, yet exit code 2 decides the outcome: the error has no parse
  // prefix, reply stays unset and the text is still in stdout_bytes.
  Script({{{false, "{\"success\":false}"}, {true, "boom"}}, 2});
  JsonReply got = ExecuteTaskIpcJSON({"x"});
  ASSERT_TRUE(got.output.error.has_value());
  EXPECT_EQ(got.output.error->message(), "kestrom task IPC exited with code 2: boom");
  EXPECT_FALSE(got.reply.has_value());
  EXPECT_EQ(got.output.stdout_bytes, "{\"success\":false}");
}

// The default forward is the real exchange.
TEST_F(TaskIpcTest, DefaultForwardRunsTheExchange) {
  testing::ScopedEnv env(testing::CleanTransportEnv());
  testing::FakeTaskService service;
  // The object is split over two stdout events with a stderr event between them. Neither half
  // parses alone; joined they give {"taskId":"t9"}.
  service.Script({}, {testing::Stdout("{\"taskId\":"), testing::Stderr("note"),
                      testing::Stdout("\"t9\"}"), testing::End(0)});
  // Set after the transport variables were cleaned, so the default forward finds this fake service
  // through its discovery file.
  env.Set("KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile());
  JsonReply got = ExecuteTaskIpcJSON({"task", "create", "--name", "n"});
  ASSERT_FALSE(got.output.error.has_value()) << got.output.error->message();
  EXPECT_EQ(*got.reply, Json::parse("{\"taskId\":\"t9\"}"));
  EXPECT_EQ(got.output.stderr_bytes, "note");
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].argv, (Strings{"task", "create", "--name", "n"}));
}

}  // namespace
}  // namespace kestrom::lr::ipc
