// The task-service simulator, driven over its socket with the real protocol code.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/task_protocol.h"
#include "common/unix_socket.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

// NOLINTNEXTLINE(readability-redundant-declaration): macOS's unistd.h does not declare it
extern char** environ;

namespace kestrom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests run the simulator as a separate process and talk to it over its Unix socket with the
// client's own exchange code, then check answers, log, files and exit codes. SimTest::Start
// launches it and waits until it is ready; CreateTask and Send put prompts to it through Ask, and
// NewestAgentContent fetches what the simulated agent replied. Tasks, messages and round counts
// live in the simulator process, so the order of the sends within a test matters. Signals stop it,
// release held answers or make it forget its tasks.
struct Answer {
  // Stays -1 when the exchange itself fails, so such a failure cannot be mistaken for an exit code
  // the service sent.
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string error;  // transport failure
  Json json;          // out decoded, when it is JSON
};

// Runs one command over a connection of its own and gathers the streamed output. Nothing is
// asserted here, because several tests expect a refusal; callers look at exit_code, err and error
// themselves.
Answer Ask(const std::string& socket, const std::vector<std::string>& argv) {
  Answer a;
  task::ExchangeHooks hooks;
  // The exchange calls this hook when it wants a connection, which ties the real protocol code to
  // the test's socket.
  hooks.dial = [&] { return DialUnix(socket, std::chrono::seconds(5)); };
  auto code = task::RunExchange(
      argv,
      [&](std::string_view c) -> Result<void> {
        // Output arrives in pieces and is appended; it is decoded as JSON after the exchange has
        // ended.
        a.out.append(c);
        return {};
      },
      [&](std::string_view c) -> Result<void> {
        a.err.append(c);
        return {};
      },
      hooks);
  // On a transport failure, output received so far stays in out and err, but json is not filled.
  if (!code) {
    a.error = code.error().message();
    return a;
  }
  a.exit_code = *code;
  if (auto j = Decode(a.out); j) a.json = *j;
  return a;
}

// The content blocks of the newest agent message of a task.
Json NewestAgentContent(const std::string& socket, const std::string& task_id) {
  Answer a = Ask(socket, {"message", "list", "--task-id", task_id, "--source", "agent", "--order",
                          "desc", "--limit", "1"});
  // An ASSERT_ macro needs a function that returns void, so the failure is recorded here and the
  // code carries on to the guard below.
  EXPECT_EQ(a.exit_code, 0) << a.err << a.error;
  // An empty list lets the caller's own expectations fail readably instead of indexing a message
  // that is not there.
  if (!a.json.contains("messages") || a.json["messages"].empty()) return Json::array();
  return a.json["messages"][0]["body"]["message"]["content"];
}

// Puts the text blocks one after another, each ended by a newline, and passes over blocks such as
// a submitted plan. Tests can then search the reply without knowing how it was split.
std::string Text(const Json& content) {
  std::string text;
  for (const auto& block : content) {
    if (block.value("type", "") == "text") text += block.value("text", "") + "\n";
  }
  return text;
}

class SimTest : public ::testing::Test {
 protected:
  // Starts the simulator with the fixture's paths plus the test's options. The assertion leaves
  // only this helper, so after a failed start the test body still runs on.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--socket", Socket(), "--discovery-file", Discovery()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<SimProcess>(dir_, args);
    // Without this wait the first request could dial before the socket exists. The simulator's
    // output and log are added to the failure because they hold the reason.
    ASSERT_TRUE(sim_->WaitReady(Discovery())) << sim_->ReadStdout("") << sim_->Log();
  }
  std::string Socket() const { return dir_.Sub("task.sock"); }
  std::string Discovery() const { return dir_.Sub("dev/task-ipc.json"); }
  std::string Worktree() const { return dir_.Sub("ws"); }

  // Creates a child task in the PLANNING phase and returns its id. The name matters: the simulator
  // takes the milestone from it, so "M2-CLI wrapper" is milestone 2, which the failure options
  // refer to.
  std::string CreateTask(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"task",
                                     "create",
                                     "--name",
                                     name,
                                     "--project-path",
                                     Worktree(),
                                     "--worktree-path",
                                     Worktree(),
                                     "--prompt",
                                     "Plan the milestone.\nDetails",
                                     "--mode",
                                     "plan",
                                     "--lr-milestone-phase",
                                     "PLANNING"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Answer a = Ask(Socket(), argv);
    EXPECT_EQ(a.exit_code, 0) << a.err << a.error;
    // A missing field falls back to false, so an answer without "success" fails as well.
    EXPECT_EQ(a.json.value("success", false), true) << a.out;
    return a.json.value("taskId", "");
  }

  // Sends a fixed message with the given phase flags and returns the answer unchecked, which
  // leaves it to the test whether a refusal is a failure.
  Answer Send(const std::string& id, std::vector<std::string> phase) {
    std::vector<std::string> argv = {"message",   "send",   "--task-id", id,
                                     "--message", "Go on.", "--mode",    "normal"};
    argv.insert(argv.end(), phase.begin(), phase.end());
    return Ask(Socket(), argv);
  }

  // Declared before sim_, because members are destroyed in reverse order: the simulator object
  // goes first, while the directory with its socket and files still exists.
  TempDir dir_{"kestrom-sim"};
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(SimTest, PublishesTheSocketAndRemovesEverythingOnSigterm) {
  Start();
  EXPECT_THAT(sim_->ReadStdout(""),
              HasSubstr("export KESTROM_TASK_DISCOVERY_FILE=" + Discovery() + "\n"));
  auto payload = task::DecodeTaskDiscoveryPayload(ReadTextFile(Discovery()));
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(payload->SocketPath, Socket());
  struct stat st{};
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  // The mask 077 picks the group and other permission bits, all of which must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  sim_->Signal(SIGTERM);
  EXPECT_EQ(sim_->Wait(), 0);
  EXPECT_FALSE(TryReadTextFile(Discovery()).has_value());
  // lstat does not follow links, so anything left at the path is noticed, even a dangling link.
  EXPECT_NE(::lstat(Socket().c_str(), &st), 0) << "socket file left behind";
  // Zero requests also shows that waiting for readiness does not count as one.
  EXPECT_THAT(sim_->Log(), HasSubstr("stopped after 0 request(s)"));
}

TEST_F(SimTest, SigintStopsCleanlyToo) {
  Start();
  EXPECT_EQ(Ask(Socket(), {"task", "list"}).exit_code, 0);
  sim_->Signal(SIGINT);
  EXPECT_EQ(sim_->Wait(), 0);
  EXPECT_THAT(sim_->Log(), HasSubstr("stopped after 1 request(s)"));
}

TEST_F(SimTest, RefusesASocketPathInUseAndReplacesAStaleOne) {
  Start();
  {
    // The second simulator uses the same socket but a discovery file of its own, so the check
    // below can tell that a refused start publishes nothing.
    SimProcess second(dir_, {"--socket", Socket(), "--discovery-file", dir_.Sub("other.json")});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_THAT(second.Log(), HasSubstr("socket " + Socket() + " is in use by another service"));
    EXPECT_FALSE(TryReadTextFile(dir_.Sub("other.json")).has_value());
  }
  // The first one is unharmed.
  EXPECT_EQ(Ask(Socket(), {"task", "list"}).exit_code, 0);

  // A socket file nobody listens on is what a killed run leaves; a new run takes it over.
  const std::string stale = dir_.Sub("stale.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less keeps room for the terminating zero byte, which the zeroed struct supplies.
  ASSERT_LT(stale.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, stale.data(), stale.size());
  // Binding creates the socket file and closing the descriptor does not remove it. As listen was
  // never called, a connection attempt is refused, just as after a killed run.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  SimProcess third(dir_, {"--socket", stale, "--discovery-file", dir_.Sub("third.json")});
  ASSERT_TRUE(third.WaitReady(dir_.Sub("third.json"))) << third.Log();
  EXPECT_THAT(third.ReadStdout(""), HasSubstr("listening on " + stale));
  EXPECT_EQ(Ask(stale, {"task", "list"}).exit_code, 0);
}

TEST_F(SimTest, RefusesToReplaceAFileThatIsNotASocket) {
  WriteTextFile(Socket(), "precious");
  SimProcess sim(dir_, {"--socket", Socket(), "--discovery-file", Discovery()});
  EXPECT_EQ(sim.Wait(), 1);
  EXPECT_THAT(sim.Log(), HasSubstr("exists and is not a socket"));
  // The refusal must come before anything is removed: the file keeps its content.
  EXPECT_EQ(ReadTextFile(Socket()), "precious");
}

// Takes one milestone through planning, implementation, a failed test round, a fix, a passed test
// round, review and summary. The steps build on each other, and the message counts at the end
// depend on exactly these sends.
TEST_F(SimTest, PlaysAChildThroughItsMilestone) {
  // The worktree is an absolute path with a file in it, so the simulator can write its work file
  // there.
  WriteTextFile(Worktree() + "/README.md", "ws\n");
  // The 2 is a milestone number, not a count: M2 fails its first test round and M1 must not.
  Start({"--fail-first-test", "2", "--model", "m-large"});
  const std::string first = CreateTask("M1-Other");
  const std::string id = CreateTask("M2-CLI wrapper");
  EXPECT_NE(first, id);

  // After the planning prompt: a submitted plan.
  Json content = NewestAgentContent(Socket(), id);
  ASSERT_EQ(content.size(), 2u) << content.dump();
  EXPECT_EQ(content[1]["type"], "tool_use");
  EXPECT_EQ(content[1]["name"], "submit_plan");
  EXPECT_THAT(content[1]["input"].value("plan", ""), StartsWith("# Plan: M2 (CLI wrapper)"));

  Answer sent = Send(id, {"--lr-milestone-phase", "IMPLEMENTING"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.json.value("success", false), true);
  const std::string work = Worktree() + "/m2-cli-wrapper.txt";
  // The file name comes from the task name in lower case with hyphens, and the file opens with the
  // task name unchanged.
  EXPECT_THAT(ReadTextFile(work), StartsWith("M2-CLI wrapper\n\nimplementation: "));
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("wrote m2-cli-wrapper.txt"));

  // The scripted failure: only the first test round of M2.
  Send(id, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "test"});
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("RESULT: failed"));
  Send(id, {"--lr-milestone-phase", "FIXING"});
  // The fix is added to the same file that the implementation wrote.
  EXPECT_THAT(ReadTextFile(work), HasSubstr("\nfix 1: "));
  Send(id, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "test"});
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("RESULT: passed"));
  Send(id, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "review"});
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("RESULT: passed"));

  // The summary ends with a status block, as a child's does.
  Send(id, {"--lr-milestone-phase", "SUMMARIZING"});
  content = NewestAgentContent(Socket(), id);
  ASSERT_EQ(content.size(), 2u);
  EXPECT_THAT(content[0].value("text", ""),
              StartsWith("M2 (CLI wrapper) is complete; the work is in m2-cli-wrapper.txt (test "
                         "rounds: 2, fix rounds: 1)."));
  EXPECT_THAT(content[1].value("text", ""), StartsWith("<summary>"));
  EXPECT_THAT(content[1].value("text", ""), ::testing::EndsWith("</summary>"));

  // Other milestones pass their first test round.
  Send(first, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "test"});
  EXPECT_THAT(Text(NewestAgentContent(Socket(), first)), HasSubstr("RESULT: passed"));

  // Every message of the session, oldest first by default; the user's carry the model.
  Answer all = Ask(Socket(), {"message", "list", "--task-id", id});
  ASSERT_EQ(all.exit_code, 0);
  const Json& messages = all.json["messages"];
  // Seven prompts, the creating one plus six sends, with one answer each make 14 messages.
  ASSERT_EQ(messages.size(), 14u);
  EXPECT_EQ(messages[0]["source"], "user");
  EXPECT_EQ(messages[0]["body"]["agentModel"], "m-large");
  EXPECT_EQ(messages[1]["source"], "agent");
  EXPECT_EQ(messages[2]["body"]["lrMilestonePhase"], "IMPLEMENTING");
  // The times are compared as text and must rise strictly. Two messages with the same time would
  // make it unclear which of them "--after" includes.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_LT(messages[i - 1]["createdAt"].get<std::string>(),
              messages[i]["createdAt"].get<std::string>());
  }

  // --after the third message's time, newest first, at most two.
  const std::string third_time = messages[2]["createdAt"];
  // Index 2 is the IMPLEMENTING prompt. Five user messages follow it: test, fix, test, review and
  // summary. Newest first with a limit of two leaves the summary and the review.
  Answer some = Ask(Socket(), {"message", "list", "--task-id", id, "--after", third_time,
                               "--source", "user", "--order", "desc", "--limit", "2"});
  ASSERT_EQ(some.json["messages"].size(), 2u);
  EXPECT_EQ(some.json["messages"][0]["body"]["lrMilestonePhase"], "SUMMARIZING");
  EXPECT_EQ(some.json["messages"][1]["body"]["lrVerificationPhase"], "review");
}

TEST_F(SimTest, TheLrAgentSessionReportsItsModel) {
  Start({"--lr-agent-session", "lr-1", "--model", "m-xl"});
  Answer a = Ask(Socket(), {"message", "list", "--task-id", "lr-1", "--source", "user", "--order",
                            "desc", "--limit", "5"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // Nothing was sent to this session, so its single user message is one the simulator supplies at
  // start.
  ASSERT_EQ(a.json["messages"].size(), 1u);
  EXPECT_EQ(a.json["messages"][0]["body"]["agentModel"], "m-xl");
  // A task created with a model of its own reports that one.
  const std::string id = CreateTask("M1-Core", {"--model", "m-small"});
  Answer b = Ask(Socket(), {"message", "list", "--task-id", id, "--source", "user"});
  // The simulator was started with m-xl, so this shows that a task's own model goes before the
  // general one.
  EXPECT_EQ(b.json["messages"][0]["body"]["agentModel"], "m-small");
}

TEST_F(SimTest, MessageControlAnswers) {
  Start();
  const std::string id = CreateTask("M1-Core");
  Answer a = Ask(Socket(), {"message", "control", "--task-id", id, "--action-type", "resume",
                            "--data", "{\"a\":1}", "--think-level", "0"});
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.json.value("success", false), true);
  // The fallback is true, so an answer that lacks "resumed" fails too.
  EXPECT_EQ(a.json.value("resumed", true), false);
}

TEST_F(SimTest, WritesNothingOutsideAnAbsoluteWorktree) {
  Start();
  // The project path is relative and no worktree path is given, so there is no absolute directory
  // to write into.
  Answer a = Ask(Socket(), {"task", "create", "--name", "M1-Core", "--project-path", "relative",
                            "--prompt", "p", "--lr-milestone-phase", "PLANNING"});
  const std::string id = a.json.value("taskId", "");
  Send(id, {"--lr-milestone-phase", "IMPLEMENTING"});
  // The phase still gets an answer; the agent's text just says that the file was not written.
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("(work file not written"));
}

TEST_F(SimTest, RefusesMalformedCommands) {
  Start();
  const std::string id = CreateTask("M1-Core");
  // Exit code 2 stands for a command that is wrong in itself, such as an unknown flag or a bad
  // value. A well-formed command that names an unknown task, and a create without a prompt, give
  // 1.
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"bogus", "thing"}, 2, "unknown command \"bogus thing\""},
      {{}, 2, "no command given"},
      {{"message", "send", "--task-id", id, "--message", "x", "--colour", "red"},
       2,
       "unknown flag: --colour"},
      {{"message", "send", "--task-id", id, "--message"}, 2, "flag needs an argument: --message"},
      {{"message", "send", "--task-id", "nope", "--message", "x"}, 1, "no task \"nope\""},
      {{"message", "send", "--task-id", id, "--message", "x", "--lr-milestone-phase", "VERIFYING"},
       2,
       "needs --lr-verification-phase"},
      {{"message", "list", "--task-id", id, "--order", "sideways"}, 2, "invalid --order"},
      {{"message", "list", "--task-id", id, "--limit", "-1"}, 2, "invalid --limit"},
      {{"message", "list", "--task-id", id, "--before", "yesterday"}, 2, "invalid --before"},
      {{"task", "create", "--name", "x", "--project-path", "/p"}, 1, "--prompt"},
  };
  for (const Case& c : cases) {
    Answer a = Ask(Socket(), c.argv);
    EXPECT_EQ(a.exit_code, c.exit_code) << ::testing::PrintToString(c.argv);
    EXPECT_THAT(a.err, HasSubstr(c.err)) << ::testing::PrintToString(c.argv);
  }
  // A failed create still answers in the contract's form.
  Answer create = Ask(Socket(), {"task", "create", "--name", "x", "--project-path", "/p"});
  // The fallback is true, so a missing "success" cannot pass for the expected false.
  EXPECT_EQ(create.json.value("success", true), false);
  EXPECT_THAT(create.json.value("error", ""), HasSubstr("--prompt"));
}

TEST_F(SimTest, LogsEachRequestReadably) {
  Start();
  CreateTask("M1-Core");
  const std::string log = sim_->Log();
  EXPECT_THAT(log, HasSubstr("#1 task create --name M1-Core --project-path "));
  // The prompt is logged as its size and a shortened beginning, so a multi-line prompt still takes
  // a single log line.
  EXPECT_THAT(log, HasSubstr("--prompt <27 bytes: \"Plan the milestone....\">"));
  EXPECT_THAT(log, HasSubstr("#1 -> exit 0: created sim-task-0001 (M1-Core)"));
}

TEST_F(SimTest, SurvivesAClientThatSendsGarbage) {
  Start();
  auto conn = DialUnix(Socket(), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll("this is not json\n"));
  char buf[16];
  auto n = conn->Read(buf, sizeof(buf));
  // A read of 0 bytes is the end of the stream. A read error makes n false and fails the check, so
  // a reset connection is not accepted in its place.
  EXPECT_TRUE(n && *n == 0) << "the connection is closed without an answer";
  // A new connection must still be served after the bad one was dropped.
  EXPECT_EQ(Ask(Socket(), {"task", "list"}).exit_code, 0);
  EXPECT_THAT(sim_->Log(), HasSubstr("dropped: bad request line"));
}

// Polls until the log holds text (5 s at most): a signal is handled by the main loop.
bool WaitForLog(const SimProcess& sim, const std::string& text) {
  // A steady clock keeps the limit at 5 s even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sim.Log().find(text) == std::string::npos) {
    // The time is checked after the search, so the log is read at least once and text already
    // there is found without waiting.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SimTest, FailsTheRoundsItIsToldToFail) {
  // The values read milestone:rounds, so M1 fails its first two reviews and M2 its first two test
  // rounds.
  Start({"--fail-review", "1:2", "--fail-test-rounds", "2:2"});
  const std::string m1 = CreateTask("M1-Core");
  const std::string review[] = {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase",
                                "review"};
  const std::vector<std::string> review_phase(std::begin(review), std::end(review));
  std::vector<std::string> test_phase = review_phase;
  // The last element is the verification phase, so replacing it turns the review flags into test
  // flags.
  test_phase.back() = "test";
  // M1: the first two review rounds carry a blocking finding, the third passes; its tests pass.
  for (const char* want : {"RESULT: failed", "RESULT: failed", "RESULT: passed"}) {
    Send(m1, review_phase);
    EXPECT_THAT(Text(NewestAgentContent(Socket(), m1)), HasSubstr(want));
  }
  EXPECT_THAT(Text(NewestAgentContent(Socket(), m1)), HasSubstr("no blocking findings"));
  Send(m1, test_phase);
  EXPECT_THAT(Text(NewestAgentContent(Socket(), m1)), HasSubstr("RESULT: passed"));

  // M2: two failing test rounds counted over its tasks, as after a retry with a new session.
  const std::string first = CreateTask("M2-CLI");
  // Round one of M2 fails in the first task and round two in the second, and the third round
  // passes. A count kept per task would fail twice in the second task.
  Send(first, test_phase);
  EXPECT_THAT(Text(NewestAgentContent(Socket(), first)), ::testing::Not(HasSubstr("Blocking")));
  EXPECT_THAT(Text(NewestAgentContent(Socket(), first)), HasSubstr("RESULT: failed"));
  const std::string second = CreateTask("M2-CLI");
  for (const char* want : {"RESULT: failed", "RESULT: passed"}) {
    Send(second, test_phase);
    EXPECT_THAT(Text(NewestAgentContent(Socket(), second)), HasSubstr(want));
  }
  // The option named test rounds, so the review of M2 passes at its first attempt.
  Send(second, review_phase);
  EXPECT_THAT(Text(NewestAgentContent(Socket(), second)), HasSubstr("RESULT: passed"));
}

TEST_F(SimTest, HoldsAnswersUntilReleasedAndForgetsTasksOnSigusr2) {
  Start({"--hold", "review"});
  const std::string id = CreateTask("M1-Core");
  // The hold names "review", so a test round in the same milestone phase is answered at once.
  Answer sent = Send(id, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "test"});
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("RESULT: passed"));

  // The review message is delivered, its answer held: the newest message is the user's.
  sent = Send(id, {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase", "review"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // Asks again at each call and without a source filter, so it shows whether the prompt or the
  // agent's answer is the latest message.
  auto newest = [&] {
    return Ask(Socket(), {"message", "list", "--task-id", id, "--order", "desc", "--limit", "1"})
        .json["messages"][0];
  };
  EXPECT_EQ(newest()["source"], "user");
  EXPECT_THAT(sim_->Log(), HasSubstr("(VERIFYING review); answer held"));

  sim_->Signal(SIGUSR1);
  // Sending the signal returns before the simulator has handled it, so the log line has to appear
  // before the messages are checked. Its count of 1 is the review answer held above.
  ASSERT_TRUE(WaitForLog(*sim_, "SIGUSR1: released 1 held answer(s)")) << sim_->Log();
  EXPECT_EQ(newest()["source"], "agent");
  EXPECT_THAT(Text(NewestAgentContent(Socket(), id)), HasSubstr("Reviewed the changes"));

  // A restarted app: the child task is gone, the LR Agent's session stays.
  sim_->Signal(SIGUSR2);
  // The count covers the one task created here; the LR Agent's session is not part of it.
  ASSERT_TRUE(WaitForLog(*sim_, "SIGUSR2: forgot 1 task(s)")) << sim_->Log();
  Answer list = Ask(Socket(), {"message", "list", "--task-id", id});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_THAT(list.err, HasSubstr("no task \"" + id + "\""));
  // Start was given no --lr-agent-session, so the session has the simulator's own default id.
  EXPECT_EQ(Ask(Socket(), {"message", "list", "--task-id", "lr-sim-agent"}).exit_code, 0);
  // Still serving, and still running after the control signals.
  EXPECT_EQ(Ask(Socket(), {"task", "list"}).exit_code, 0);
}

TEST_F(SimTest, NeverAnswerKeepsConnectionsOpenWithoutAReply) {
  Start({"--never-answer"});
  auto conn = DialUnix(Socket(), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->WriteAll("{\"type\":\"request\"}\n"));
  pollfd pfd{conn->Fd(), POLLIN, 0};
  // A result of 0 means that 300 ms passed without an event. Data or a closed connection would
  // both wake poll and return 1.
  EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "nothing arrives, not even the end of the stream";
  // A second connection is accepted too: the first does not hold the service.
  auto other = DialUnix(Socket(), std::chrono::seconds(5));
  ASSERT_TRUE(other) << other.error().message();
  // The number counts accepted connections, so "#2" shows that the second was taken while the
  // first was still open.
  ASSERT_TRUE(WaitForLog(*sim_, "#2 accepted; never answered")) << sim_->Log();
  sim_->Signal(SIGTERM);
  // Two unanswered clients are still connected here, and they must not keep the simulator from
  // exiting with 0.
  EXPECT_EQ(sim_->Wait(), 0);
}

TEST_F(SimTest, RefusesBadValuesOfTheFailureOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--fail-test-rounds", "2"}, "--fail-test-rounds wants N:K"},
      {{"--fail-test-rounds", "2:0"}, "--fail-test-rounds wants N:K"},
      {{"--fail-review", "x"}, "--fail-review wants N[:K]"},
      {{"--hold", "reviews"}, "--hold wants PLANNING"},
  };
  for (const Case& c : cases) {
    // No socket or discovery path is passed, yet the message concerns the bad value and the exit
    // code is 2.
    SimProcess sim(dir_, c.args);
    EXPECT_EQ(sim.Wait(), 2) << ::testing::PrintToString(c.args);
    EXPECT_THAT(sim.Log(), HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestrom::testing
