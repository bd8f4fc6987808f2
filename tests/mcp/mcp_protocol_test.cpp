// `kestrom-lr mcp` through the real binary, fed line by line: bad input of every kind gets its
// JSON-RPC error and the next request is still answered; calls that run long are cancelled,
// timed out or outlived by their client without leaving their command behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/process.h"

namespace kestrom::testing {
namespace {

using namespace std::chrono_literals;

// A running `kestrom-lr mcp` with its standard input and output held by the test.
class McpProcess {
 public:
  // Starts the server with two pipes in place of its standard input and output. The test keeps
  // in[1] for Send and out[0] for Next; the other two ends belong to the child. A failed start is
  // recorded as a test failure and leaves pid_ at -1.
  McpProcess(const LrSandbox& sandbox, std::vector<std::string> extra_args = {},
             EnvOverrides env = {}) {
    // A write to a server that has already ended must come back as an error that Send can report,
    // not as a SIGPIPE that kills the whole test program.
    IgnoreSigpipeOnce();
    std::vector<std::string> argv = {KESTROM_LR_BIN, "mcp"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ProcessSpec proc = sandbox.CommandSpec(argv, std::nullopt, std::move(env));
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the test's ends out of the children. A copy of in[1] held by the server,
    // or by a second server started beside it, would keep its input open after CloseInput, and the
    // end of input would never arrive.
    EXPECT_TRUE(MakeCloexecPipe(in));
    EXPECT_TRUE(MakeCloexecPipe(out));
    StartOptions start;
    start.fds = {ChildFd::From(in[0], 0), ChildFd::From(out[1], 1)};
    start.env = BuildEnvironment(proc);
    start.cwd = proc.cwd.value_or("");
    // With its own group the server's pid is also its group id, which the destructor relies on
    // when it signals -pid_.
    start.own_process_group = true;
    const auto started = StartChild(argv[0], {argv.begin() + 1, argv.end()}, start);
    EXPECT_TRUE(started);
    pid_ = started.value_or(-1);
    // The child has its own copies by now. With out[1] still open here, read would never report
    // the end of output once the server is gone; with in[0] open, writing to a dead server would
    // fill the pipe and block instead of failing.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Cleans up even when an assertion has left the test early. The negative pid reaches the server
  // and the commands still in its group, and Wait then reaps the server. The check on pid_
  // matters: after a successful Wait it is -1, and negating that would address process 1.
  ~McpProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }

  // Sends one message, ended by the newline that frames it. A pipe may take only part of the text,
  // so the loop carries on from done; a line far larger than the pipe's capacity gets through only
  // as fast as the server reads it.
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0) << "the server stopped reading";
      done += static_cast<std::size_t>(n);
    }
  }
  // The compact encoding puts no line break inside a message, which would otherwise split it into
  // two.
  void Send(const Json& message) { Send(EncodeCompact(message)); }

  // The next line the server writes, or nullopt when none comes within timeout.
  std::optional<Json> Next(std::chrono::milliseconds timeout = 20s) {
    // The deadline is fixed once for the whole call, so output that trickles in without a newline
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Lines already buffered are served before any new read. If one read brings two lines, the
      // first is returned now and the second stays in buffer_, where polling the pipe would not
      // find it.
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto decoded = Decode(line);
        EXPECT_TRUE(decoded.has_value()) << "not JSON on stdout: " << line;
        // The bad line has already left the buffer. The caller sees the same nullopt as for a
        // timeout, but the failure above is on record.
        if (!decoded) return std::nullopt;
        return *decoded;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // This also keeps a negative number from poll, which would take it to mean waiting without
      // limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // Zero means that the server closed its output. An unfinished last line stays in buffer_ and
      // is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer to request id, skipping notifications (kept in notifications).
  std::optional<Json> AnswerTo(const Json& id, std::chrono::milliseconds timeout = 20s) {
    // The timeout applies to each message anew, so a stream of notifications can make the whole
    // wait longer than timeout. Answers to other ids are set aside in notifications too, and a
    // later AnswerTo does not look there.
    while (auto message = Next(timeout)) {
      // The contains check comes first because operator[] on a mutable object would add a null id
      // to a notification.
      if (message->contains("id") && (*message)["id"] == id) return message;
      notifications.push_back(*message);
    }
    return std::nullopt;
  }

  // Sends a request and blocks until its answer arrives. A missing answer is recorded as a failure
  // and returned as a null value.
  Json Request(int id, const std::string& method, Json params = Json::object()) {
    Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    auto answer = AnswerTo(id);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << method;
    return answer ? *answer : Json();
  }

  // Performs the handshake under id 1 and expects exactly the version asked for, so it suits only
  // versions the server supports. A failed assertion leaves this method, not the calling test.
  void Initialize(const std::string& version) {
    const Json answer = Request(1, "initialize",
                                {{"protocolVersion", version},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    ASSERT_EQ(answer["result"]["protocolVersion"], version) << EncodeCompact(answer);
    Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // Gives the server its end of input. Resetting in_ lets the destructor call this again without
  // closing a descriptor number that has since been reused.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The exit status, or -1 when the server has not ended within timeout.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      // WNOHANG returns at once while the server runs, so the loop can keep to its deadline, which
      // a blocking waitpid could not.
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Once reaped, the pid may be given to another process, so it is forgotten here. A second
        // Wait then returns -1.
        pid_ = -1;
        // Death by a signal becomes 128 plus its number, as shells report it: SIGTERM, 15, gives
        // 143. A test that expects 0 can thus tell a handled signal from a fatal one.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // pid_ is kept here, so the destructor can still kill a server that did not end in time.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // The server's child processes (its running tool calls).
  std::vector<pid_t> Children() const {
    // Linux lists children per thread, and this path names the main thread, so only children
    // started by that thread appear. A file that cannot be opened, as after the server was reaped,
    // gives an empty list, the same as having no children.
    std::vector<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                       "/children");
    pid_t child = 0;
    while (file >> child) children.push_back(child);
    return children;
  }

  // Children() once the server has started a call, for up to two seconds.
  std::vector<pid_t> ChildrenOnceStarted() const {
    std::vector<pid_t> children;
    // 200 rounds of 10 ms make the two seconds. The list is still empty if nothing started, so
    // callers check its size before using an element.
    for (int i = 0; i < 200 && children.empty(); ++i) {
      children = Children();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return children;
  }

  pid_t pid() const { return pid_; }
  std::vector<Json> notifications;

 private:
  // The running server, or -1 when it did not start or has been reaped; no signal may be sent
  // through it then.
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Output read but not yet returned by Next; it may end in the middle of a line.
  std::string buffer_;
};

Json Ping(int id) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

// Builds a tools/call request. Only a call that carries a progress token asks for progress
// notifications; without one, _meta is left out entirely.
Json Call(int id, const std::string& tool, Json arguments, std::optional<Json> token = {}) {
  Json params = {{"name", tool}, {"arguments", std::move(arguments)}};
  if (token) params["_meta"] = {{"progressToken", *token}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

// The entry in /proc lasts until a dead process is reaped, so false means that it has ended and
// been collected, not merely killed.
bool ProcFileExists(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// Waits until the server has no child left; false when one is still there after timeout.
bool ChildrenGone(const McpProcess& server, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!server.Children().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The fixture is itself the sandbox handed to McpProcess, so what a test creates with Run is there
// for its server to find.
class McpProtocolTest : public LrEnv {};

TEST_F(McpProtocolTest, EveryBadInputGetsItsErrorAndTheNextRequestIsAnswered) {
  McpProcess server(*this);
  // Before initialize only ping is served.
  const Json early = server.Request(1, "tools/list");
  EXPECT_EQ(early["error"]["code"], -32600) << EncodeCompact(early);
  EXPECT_EQ(server.Request(2, "ping")["result"], Json::object());
  server.Initialize("2025-06-18");

  struct Case {
    std::string line;
    int code;
    Json id;                   // of the error answer
    std::string argument;      // named in error.data, when the error is about one
    std::string message_part;  // the error message holds this
  };
  // The shared start of the tools/call cases. Each case adds the params object and one more brace
  // that closes the message.
  const std::string call = R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":)";
  // The expected id is null where no usable one could be read: text that does not parse, a batch,
  // a bare string, an id that is an object. Otherwise the request's own id comes back. Id 20 can
  // serve many cases because each of them is refused and answered before the next is sent.
  const Case cases[] = {
      {"this is not JSON", -32700, nullptr, "", "Parse error"},
      {R"({"jsonrpc":"2.0","id":10,)", -32700, nullptr, "", "Parse error"},
      {R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])", -32600, nullptr, "", "batches"},
      {R"("ping")", -32600, nullptr, "", "object"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr, "", "id must be"},
      {R"({"jsonrpc":"1.0","id":12,"method":"ping"})", -32600, 12, "", "jsonrpc"},
      {R"({"jsonrpc":"2.0","id":13})", -32600, 13, "", "no method"},
      {R"({"jsonrpc":"2.0","id":14,"method":"prompts/list"})", -32601, 14, "", "prompts/list"},
      {R"({"jsonrpc":"2.0","id":17,"method":"resources/read","params":{}})", -32602, 17, "uri",
       "uri"},
      {R"({"jsonrpc":"2.0","id":18,"method":"resources/read","params":{"uri":"kestrom://mission/../status"}})",
       -32002, 18, "", "Resource not found"},
      {R"({"jsonrpc":"2.0","id":19,"method":"resources/read","params":{"uri":"kestrom://mission/mis_x/secrets"}})",
       -32002, 19, "", "Resource not found"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/list","params":[1]})", -32602, 15, "", "params"},
      {R"({"jsonrpc":"2.0","id":16,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       -32600, 16, "", "already"},
      {call + R"({"arguments":{}}})", -32602, 20, "name", "name"},
      {call + R"({"name":"no_such_tool"}})", -32602, 20, "name", "no_such_tool"},
      {call + R"({"name":"milestone_transition","arguments":{"milestone_id":"m","to":"DONE"}}})",
       -32602, 20, "to", "PENDING, PLANNING"},
      {call + R"({"name":"milestone_status","arguments":{"milestone_id":"m","bogus":1}}})", -32602,
       20, "bogus", "unknown argument"},
      {call + R"({"name":"milestone_status","arguments":{}}})", -32602, 20, "milestone_id",
       "missing required"},
      {call + R"({"name":"mission_events","arguments":{"mission_id":"m","limit":"ten"}}})", -32602,
       20, "limit", "an integer"},
      {call + R"({"name":"milestone_create","arguments":{"mission_id":"m","description":"d",)"
              R"("acceptance_criteria":["a",2]}}})",
       -32602, 20, "acceptance_criteria[]", "a string"},
      {call + R"({"name":"mission_status","arguments":"mis_1"}})", -32602, 20, "", "object"},
  };
  // The pings count up from 101, clear of the ids 10 to 20 used by the cases.
  int ping_id = 100;
  for (const Case& c : cases) {
    server.Send(c.line);
    // Next, not AnswerTo, because several of these errors carry a null id and the error must be
    // the very next line.
    const auto answer = server.Next();
    ASSERT_TRUE(answer.has_value()) << c.line;
    EXPECT_EQ((*answer)["id"], c.id) << c.line << "\n" << EncodeCompact(*answer);
    EXPECT_EQ((*answer)["error"]["code"], c.code) << c.line << "\n" << EncodeCompact(*answer);
    EXPECT_NE((*answer)["error"]["message"].get<std::string>().find(c.message_part),
              std::string::npos)
        << c.line << "\n"
        << EncodeCompact(*answer);
    if (!c.argument.empty()) {
      EXPECT_EQ((*answer)["error"]["data"]["argument"], c.argument) << c.line;
    }
    ++ping_id;
    EXPECT_EQ(server.Request(ping_id, "ping")["result"], Json::object()) << "after " << c.line;
  }

  // A line over 64 MiB is refused and discarded as a whole; the line after it is read as usual.
  server.Send(std::string((std::size_t{64} << 20) + 10, 'x'));
  // The line sent is 67108874 bytes, ten over the bound, and gets a longer wait than ordinary
  // requests.
  const auto refused = server.Next(60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"]["code"], -32700) << EncodeCompact(*refused);
  EXPECT_NE(EncodeCompact(*refused).find("67108864 bytes"), std::string::npos);
  // Had the rest of the long line been kept, it would have run into this ping and spoiled it.
  EXPECT_EQ(server.Request(200, "ping")["result"], Json::object());

  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(McpProtocolTest, NewerVersionAnswersArgumentErrorsAsToolResults) {
  McpProcess server(*this);
  server.Initialize("2025-11-25");
  // The same bad value for "to" is a -32602 protocol error under 2025-06-18, as the test above
  // shows. Under this version it comes back as a result marked isError, with the argument named in
  // its text.
  const Json answer = server.Request(
      3, "tools/call",
      {{"name", "milestone_transition"}, {"arguments", {{"milestone_id", "m"}, {"to", "DONE"}}}});
  EXPECT_EQ(answer["result"]["isError"], true) << EncodeCompact(answer);
  EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find("argument \"to\""),
            std::string::npos);
  // An unknown tool stays a protocol error.
  EXPECT_EQ(server.Request(4, "tools/call", {{"name", "nope"}})["error"]["code"], -32602);
  // A version it does not serve is answered with the newest it does.
  McpProcess other(*this);
  // Sent by hand because Initialize would insist on getting the requested version back.
  const Json offered = other.Request(1, "initialize", {{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(offered["result"]["protocolVersion"], "2025-11-25");
}

// A call that waits on the desktop app: progress while it waits, a reused id refused, the
// cancellation ending the command without an answer, the server going on.
TEST_F(McpProtocolTest, LongCallReportsProgressRefusesItsIdAndEndsWhenCancelled) {
  FakeTaskService service;
  // Nothing in this test releases "never", so the command stays running until the server ends it.
  service.Script({"message", "list"}, {Await("never"), End(0)});
  McpProcess server(*this, {}, {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  server.Initialize("2025-11-25");
  server.Send(Call(5, "message_list", {{"task_id", "t1"}}, Json("tok")));
  // Reading the progress line first also proves that the command is under way, so its process can
  // be counted below without waiting for it.
  const auto progress = server.Next(10s);
  ASSERT_TRUE(progress.has_value()) << "no progress notification";
  EXPECT_EQ((*progress)["method"], "notifications/progress");
  EXPECT_EQ((*progress)["params"]["progressToken"], "tok");
  ASSERT_EQ(server.Children().size(), 1u);

  // Ping is otherwise always answered, so only the id, still held by the running call, can cause
  // this refusal. AnswerTo skips any further progress lines.
  server.Send(Ping(5));
  const auto reused = server.AnswerTo(5);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ((*reused)["error"]["code"], -32600) << EncodeCompact(*reused);

  server.Send(Json{{"jsonrpc", "2.0"},
                   {"method", "notifications/cancelled"},
                   {"params", {{"requestId", 5}, {"reason", "user"}}}});
  // A cancellation is a notification and gets no answer; its effect shows only in the server's
  // list of children.
  EXPECT_TRUE(ChildrenGone(server));
  EXPECT_EQ(server.Request(6, "ping")["result"], Json::object());
  // Nothing more came for the cancelled call.
  server.CloseInput();
  // Reads what is left until the server closes its output, or until two seconds pass without a
  // line.
  while (auto line = server.Next(2s)) {
    EXPECT_FALSE(line->contains("id") && (*line)["id"] == 5) << EncodeCompact(*line);
  }
  EXPECT_EQ(server.Wait(), 0);
}

// A client cannot make the server start commands without end: past 32 running calls a request
// is refused, and taken again once one has ended.
TEST_F(McpProtocolTest, CallsPastTheLimitAreRefusedUntilOneEnds) {
  FakeTaskService service;
  service.Script({"message", "list"}, {Await("never"), End(0)});
  McpProcess server(*this, {}, {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  server.Initialize("2025-06-18");
  // Ids 100 to 131 fill all 32 places, so call 132 is the first one too many.
  for (int id = 100; id < 132; ++id) server.Send(Call(id, "message_list", {{"task_id", "t"}}));
  server.Send(Call(132, "message_list", {{"task_id", "t"}}));
  const auto refused = server.AnswerTo(132);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"]["code"], -32600) << EncodeCompact(*refused);
  server.Send(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 100}}}});
  // The cancelled command takes a moment to end. Waiting up to five seconds for 31 children keeps
  // the next request from arriving while all places are still taken.
  for (int i = 0; i < 500 && server.Children().size() > 31; ++i) std::this_thread::sleep_for(10ms);
  // The milestone does not exist, so the command itself fails and the answer has a result with
  // isError. A refusal at the limit would carry an error and no result, and the comparison would
  // fail.
  EXPECT_EQ(server.Request(133, "tools/call",
                           {{"name", "milestone_status"},
                            {"arguments", {{"milestone_id", "m"}}}})["result"]["isError"],
            true);
}

TEST_F(McpProtocolTest, ClientGoneMidCallEndsTheCommandAndTheServer) {
  FakeTaskService service;
  service.Script({"message", "list"}, {Await("never"), End(0)});
  McpProcess server(*this, {}, {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  server.Initialize("2025-06-18");
  server.Send(Call(7, "message_list", {{"task_id", "t1"}}));
  // The pid has to be noted while the server lives, since its list of children goes with it.
  const std::vector<pid_t> children = server.ChildrenOnceStarted();
  ASSERT_EQ(children.size(), 1u);
  server.CloseInput();
  EXPECT_EQ(server.Wait(10s), 0);
  EXPECT_FALSE(ProcFileExists(children[0])) << "the command outlived its client";
}

// A host that stops the server with a signal instead of closing its input: the server ends the
// running command before it goes.
TEST_F(McpProtocolTest, StoppedServerEndsTheRunningCommandFirst) {
  FakeTaskService service;
  service.Script({"message", "list"}, {Await("never"), End(0)});
  // Each signal ends its server, so every round starts a new one.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    McpProcess server(*this, {}, {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
    server.Initialize("2025-06-18");
    server.Send(Call(7, "message_list", {{"task_id", "t1"}}));
    const std::vector<pid_t> children = server.ChildrenOnceStarted();
    ASSERT_EQ(children.size(), 1u);
    // The signal goes to the server alone, not to its group, so the command can end only through
    // the server's doing. Its input is still open, which rules out a normal end of input.
    kill(server.pid(), sig);
    // A server without a handler would show 143, 130 or 129 here for the three signals.
    EXPECT_EQ(server.Wait(10s), 0) << "signal " << sig;
    EXPECT_FALSE(ProcFileExists(children[0])) << "the command outlived the server, signal " << sig;
  }
}

TEST_F(McpProtocolTest, CallOverItsTimeLimitIsEndedAndSaysSo) {
  FakeTaskService service;
  service.Script({"message", "list"}, {Await("never"), End(0)});
  McpProcess server(*this, {"--timeout", "1"},
                    {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  server.Initialize("2025-06-18");
  const Json answer = server.Request(8, "tools/call",
                                     {{"name", "message_list"}, {"arguments", {{"task_id", "t"}}}});
  // Running out of time is a tool result marked as an error, not a protocol error.
  EXPECT_EQ(answer["result"]["isError"], true) << EncodeCompact(answer);
  EXPECT_NE(EncodeCompact(answer).find("did not finish within 1 s"), std::string::npos);
  EXPECT_TRUE(ChildrenGone(server));
}

// Listing tools give the brief form unless asked for detail, and an answer over the bound is
// refused with its size, the bound and the narrower call.
TEST_F(McpProtocolTest, BriefByDefaultAndAnswersOverTheBoundRefused) {
  // The lengths are chosen around the bound: 3000 characters of description exceed 2000 on their
  // own, while the brief form cuts them to 200 and fits.
  const RunResult created = Run({"mission", "create", "--description", std::string(3000, 'd'),
                                 "--lr-agent-session-id", "s", "--json"});
  ASSERT_EQ(created.exit_code, 0) << Describe(created);
  const std::string mission_id = (*Decode(created.out))["data"]["mission_id"].get<std::string>();
  McpProcess server(*this, {"--max-answer-chars", "2000"});
  server.Initialize("2025-06-18");
  const Json brief = server.Request(
      2, "tools/call", {{"name", "mission_status"}, {"arguments", {{"mission_id", mission_id}}}});
  EXPECT_FALSE(brief["result"].contains("isError")) << EncodeCompact(brief);
  EXPECT_EQ(brief["result"]["structuredContent"]["mission"]["mission_id"], mission_id);
  EXPECT_EQ(brief["result"]["structuredContent"]["mission"]["description"], std::string(200, 'd'));

  const Json full = server.Request(
      3, "tools/call",
      {{"name", "mission_status"}, {"arguments", {{"mission_id", mission_id}, {"detail", true}}}});
  EXPECT_EQ(full["result"]["isError"], true) << EncodeCompact(full);
  const std::string text = full["result"]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("over the bound of 2000"), std::string::npos) << text;
  EXPECT_NE(text.find("without detail"), std::string::npos) << text;
  // The refused answer must not slip through in its structured form either.
  EXPECT_FALSE(full["result"].contains("structuredContent"));
}

// A command's refusal and its warnings reach the caller; what the command line prints as
// "Error: ..." is the tool's error text.
TEST_F(McpProtocolTest, RefusalsAndFailuresAreToolErrors) {
  McpProcess server(*this);
  server.Initialize("2025-06-18");
  const Json missing = server.Request(
      2, "tools/call", {{"name", "mission_status"}, {"arguments", {{"mission_id", "mis_nope"}}}});
  EXPECT_EQ(missing["result"]["isError"], true) << EncodeCompact(missing);
  const std::string text = missing["result"]["content"][0]["text"].get<std::string>();
  // The text names the command line that ran, "mission status", rather than the tool
  // mission_status, and gives its exit status and the start of its error.
  EXPECT_NE(text.find("kestrom-lr mission status failed (exit status 1): load mission"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kestrom::testing
