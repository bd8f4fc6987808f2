// message send / control / list through the real binary against the fake task service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/utils.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing {
namespace {

using Strings = std::vector<std::string>;

class MessageCommandTest : public LrEnv {
 protected:
  // Points the binary at the fake service unless the caller has set the discovery variable, which
  // lets a test name a missing file instead. The overrides are taken by value because they are
  // completed here and then moved on.
  RunResult RunLr(const Strings& args, EnvOverrides extra = {}) {
    if (!extra.contains("KESTROM_TASK_DISCOVERY_FILE")) {
      extra["KESTROM_TASK_DISCOVERY_FILE"] = service_.DiscoveryFile();
    }
    return Run(args, "", std::move(extra));
  }

  // Argv of the only request the service received.
  Strings OnlyArgv() {
    // An EXPECT is used because ASSERT macros cannot return from a function with a result. The
    // test therefore goes on after a wrong count, and the empty check keeps back() from being
    // called on an empty vector.
    auto requests = service_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Strings{} : requests.back().argv;
  }

  // A mission with one milestone in the given state that recorded session_id.
  void RecordSession(const std::string& session_id, std::string_view state) {
    auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir());
    lr::state::Mission mission = lr::state::NewMission(Workspace(), "d", 0);
    // ASSERT leaves this helper only. The calling test continues, but is already marked as failed.
    ASSERT_TRUE(store.SaveMission(mission).has_value());
    lr::state::Milestone m = lr::state::NewMilestone(mission.MissionID, "m", "d", 0, false);
    m.State = std::string(state);
    // The wanted session is the second record, so a lookup that reads just the first one misses
    // it. Both records say PLANNING whatever state the milestone is in, so a mode derived from the
    // record instead of the milestone would show up as wrong for an implementing milestone.
    m.Sessions = std::vector<lr::state::SessionRecord>{
        {"PLANNING", "other-session", "2026-01-01T00:00:00Z", std::nullopt},
        {"PLANNING", session_id, "2026-01-01T00:00:00Z", std::nullopt}};
    ASSERT_TRUE(store.SaveMilestone(m).has_value());
  }

  // gtest builds a new fixture for each test, so the request log starts empty every time, while
  // runs within one test add to the same log.
  FakeTaskService service_;
};

TEST_F(MessageCommandTest, ListPassesReplyThroughEndToEnd) {
  // The line breaks and spaces inside the JSON matter: the output is compared as text, so a reply
  // that was parsed and printed again would fail.
  const std::string reply = "{\n  \"messages\": [{\"body\": {\"agentModel\": \"m1\"}}]\n}\n";
  service_.Script({"message", "list"}, {Stdout(reply), End(0)});
  const Strings args = {"message", "list", "--task-id", "t1",    "--limit", "5",   "--before", "b",
                        "--after", "a",    "--source",  "agent", "--order", "desc"};
  RunResult r = RunLr(args);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, reply);
  EXPECT_EQ(r.err, "");

  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].argv,
            (Strings{"message", "list", "--task-id", "t1", "--limit", "5", "--before", "b",
                     "--after", "a", "--source", "agent", "--order", "desc"}));
  EXPECT_EQ(requests[0].cwd, Workspace());
  // With none of the forwarded variables set, the request leaves both fields out instead of
  // sending them empty.
  EXPECT_FALSE(requests[0].has_env);
  EXPECT_FALSE(requests[0].has_channel_id);
  EXPECT_EQ(requests[0].request_id.size(), 19u);

  // --json is accepted and changes nothing, neither the output nor the request.
  Strings with_json = args;
  with_json.push_back("--json");
  RunResult j = RunLr(with_json);
  EXPECT_EQ(j.exit_code, 0) << Describe(j);
  EXPECT_EQ(j.out, r.out);
  EXPECT_EQ(j.err, r.err);
  // The log keeps the first run's request, so the second run's is at index 1. The script set above
  // answers both runs.
  ASSERT_EQ(service_.Requests().size(), 2u);
  EXPECT_EQ(service_.Requests()[1].argv, requests[0].argv);
}

TEST_F(MessageCommandTest, ArgumentVectors) {
  // Makes the explicit --mode case below meaningful: this milestone is in planning, so a looked-up
  // mode would be plan, not the normal that was given.
  RecordSession("planning-task", lr::state::kMilestonePlanning);
  struct Case {
    Strings args;
    Strings want;
  };
  // The request has its own fixed flag order: the send case gives --think-level before --model and
  // expects them the other way round. A list limit of 0 or -3 is dropped. A think level of 0 is
  // sent but -1 is dropped, so zero counts as a value there. An empty message is still sent, and
  // --json stays out of the request.
  const std::vector<Case> cases = {
      {{"message", "list", "--task-id", "t", "--limit", "0"},
       {"message", "list", "--task-id", "t"}},
      {{"message", "list", "--task-id", "t", "--limit", "-3", "--order", "asc"},
       {"message", "list", "--task-id", "t", "--order", "asc"}},
      // A given --mode is sent as is, without looking at the milestone.
      {{"message", "send", "--task-id", "planning-task", "--message", "hi", "--mode", "normal",
        "--think-level", "0", "--model", "m2", "--notification-meta", "{\"a\":1}"},
       {"message", "send", "--task-id", "planning-task", "--message", "hi", "--mode", "normal",
        "--model", "m2", "--think-level", "0", "--notification-meta", "{\"a\":1}"}},
      {{"message", "send", "--task-id", "t", "--message", "", "--think-level", "-1"},
       {"message", "send", "--task-id", "t", "--message", ""}},
      {{"message", "control", "--task-id", "t", "--action-type", "resume", "--mode", "plan",
        "--think-level", "2", "--data", "{}", "--json"},
       {"message", "control", "--task-id", "t", "--action-type", "resume", "--data", "{}",
        "--think-level", "2", "--mode", "plan"}},
      {{"message", "control", "--task-id", "t", "--action-type", "resume", "--think-level", "0"},
       {"message", "control", "--task-id", "t", "--action-type", "resume", "--think-level", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Requests pile up over the loop, so the count is taken before the run and must grow by
    // exactly one.
    const std::size_t before = service_.Requests().size();
    RunResult r = RunLr(c.args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().argv, c.want);
  }
}

TEST_F(MessageCommandTest, ModeFollowsTheRecordingMilestone) {
  // Each call saves a mission of its own, so the lookup has to search beyond a single mission to
  // find both sessions.
  RecordSession("planning-task", lr::state::kMilestonePlanning);
  RecordSession("impl-task", lr::state::kMilestoneImplementing);
  struct Case {
    std::string command;
    std::string task;
    Strings want_tail;
  };
  // For a task that no milestone recorded, the tail is empty: the request must carry no --mode at
  // all, not a default one.
  const std::vector<Case> cases = {
      {"send", "planning-task", {"--mode", "plan"}},
      {"send", "impl-task", {"--mode", "normal"}},
      {"send", "unknown-task", {}},
      {"control", "planning-task", {"--mode", "plan"}},
      {"control", "impl-task", {"--mode", "normal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.task);
    Strings args = {"message", c.command, "--task-id", c.task};
    // Copied before the command's own flag is added, after which both vectors grow in step. For
    // the first case the expected request becomes message send --task-id planning-task --message m
    // --mode plan, with the looked-up mode last.
    Strings want = args;
    if (c.command == "send") {
      args.insert(args.end(), {"--message", "m"});
      want.insert(want.end(), {"--message", "m"});
    } else {
      args.insert(args.end(), {"--action-type", "a"});
      want.insert(want.end(), {"--action-type", "a"});
    }
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    RunResult r = RunLr(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(service_.Requests().back().argv, want);
  }
}

// An unreadable store is a failed lookup: no --mode, and the message still goes out.
TEST_F(MessageCommandTest, BrokenStoreMeansNoMode) {
  ASSERT_TRUE(MkdirAll(Home() + "/.kestrom").has_value());
  // A regular file now stands where the state directory should be, so nothing below that path can
  // be opened, whatever the user's permissions.
  WriteTextFile(StateDir(), "not a directory");
  RunResult r = RunLr({"message", "send", "--task-id", "t", "--message", "m"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(OnlyArgv(), (Strings{"message", "send", "--task-id", "t", "--message", "m"}));
}

TEST_F(MessageCommandTest, FailuresStillRelayCapturedOutput) {
  struct Case {
    // The name also serves as the task id, which ties each script to its own run.
    const char* name;
    std::vector<FakeStep> steps;
    std::string want_out;
    std::string want_relayed_err;
    std::string want_error;
  };
  // In exit3 the stderr pieces "e1 " and "e2" arrive around a stdout piece and must join to "e1
  // e2" in both the relayed text and the error. The eof case has no End step, so no exit code
  // arrives, yet what came before is still relayed. In the last case the escape and bell
  // characters of the event type must appear as visible text in the error.
  const std::vector<Case> cases = {
      {"exit2",
       {Stdout("partial out\n"), Stderr("bad thing\n"), End(2)},
       "partial out\n",
       "bad thing\n",
       // The service's own text, without its last line break.
       "kestrom task IPC exited with code 2: bad thing"},
      {"lines",
       {Stderr("first\r\nsecond\n\n"), End(2)},
       "",
       "first\r\nsecond\n\n",
       // Line breaks inside are escaped, so that the error stays one line.
       "kestrom task IPC exited with code 2: first\\r\\nsecond"},
      {"exit3",
       {Stderr("e1 "), Stdout("o1"), Stderr("e2"), End(3)},
       "o1",
       "e1 e2",
       "kestrom task IPC exited with code 3: e1 e2"},
      {"eof",
       {Stdout("half"), Stderr("warn")},
       "half",
       "warn",
       "kestrom task IPC failed: read event failed: EOF"},
      {"escaped",
       {Raw("{\"type\":\"\\u001b]0;x\\u0007\",\"requestId\":\"{rid}\"}\n")},
       "",
       "",
       "kestrom task IPC failed: unknown event type: \\x1b]0;x\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Script({"message", "list", "--task-id", c.name}, c.steps);
    RunResult r = RunLr({"message", "list", "--task-id", c.name});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, c.want_out);
    // The relayed stderr comes first, then the front end's report of the error.
    EXPECT_TRUE(r.err.starts_with(c.want_relayed_err + "Error: " + c.want_error + "\n")) << r.err;
    // The error is reported twice: first behind "Error: ", then bare as the last line. The leading
    // line break in this check makes sure that the last line has no prefix.
    EXPECT_TRUE(r.err.ends_with("\n" + c.want_error + "\n")) << r.err;
  }
}

// Neither one endless line nor endless output can exhaust memory: each is cut off at 64 MiB.
TEST_F(MessageCommandTest, RepliesBeyondTheSizeLimitAreErrors) {
  // The first case sends 64 MiB plus one byte without a line break. The second sends 40 MiB to
  // stdout and 30 MiB to stderr: neither passes 64 alone but together they make 70, so the limit
  // covers both streams, and the error names stderr because that write crosses it. The closing
  // Await keeps the exchange open, so the client has to stop by itself and not because the stream
  // ended.
  const struct {
    std::string name;
    std::vector<FakeStep> steps;
    std::string error;
  } cases[] = {
      {"line",
       {Raw(std::string((64u << 20) + 1, 'x')), Await("never")},
       "kestrom task IPC failed: read event failed: event line longer than 64 MiB"},
      {"output",
       {Stdout(std::string(40u << 20, 'a')), Stderr(std::string(30u << 20, 'b')), Await("never")},
       "kestrom task IPC failed: write stderr failed: output larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Script({"message", "list", "--task-id", c.name}, c.steps);
    RunResult r = RunLr({"message", "list", "--task-id", c.name});
    // Cut short because the description of a failed run could otherwise hold tens of megabytes of
    // output.
    EXPECT_EQ(r.exit_code, 1) << Describe(r).substr(0, 2000);
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // Takes the last line. If there is no line break, rfind gives npos, and adding 1 wraps to 0,
    // so the whole text is compared.
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.error);
  }
  // Lets go of the waits that both scripts end in before the fixture and its service are
  // destroyed. The loop uses only EXPECT checks, so a failed case does not skip this.
  service_.Release("never");
}

TEST_F(MessageCommandTest, SuccessWithoutOutputWritesNothing) {
  // The empty argument prefix matches whatever request comes in.
  service_.Script({}, {End(0)});
  RunResult r = RunLr({"message", "send", "--task-id", "t", "--message", "m", "--mode", "plan"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(MessageCommandTest, UnreachableServiceIsAnError) {
  RunResult r = RunLr({"message", "list", "--task-id", "t"},
                      {{"KESTROM_TASK_DISCOVERY_FILE", Root() + "/missing.json"}});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  // Just the start of the message is fixed, since the reason for the failed read follows it.
  const std::string want =
      "kestrom task IPC failed: connect failed: read task IPC discovery file failed: ";
  EXPECT_TRUE(r.err.starts_with("Error: " + want)) << r.err;
  // Looks for the second, bare report at the start of a line, as the first one stands behind
  // "Error: ".
  EXPECT_NE(r.err.rfind("\n" + want), std::string::npos) << r.err;
  EXPECT_TRUE(service_.Requests().empty());
}

// A release channel dials <TMPDIR>/kestrom-sockets/kestrom-task-<channel>.sock and ignores the
// discovery file; the channel id and the allow-listed variables travel with the request.
TEST_F(MessageCommandTest, ReleaseChannelChannelIDAndEnvironment) {
  const std::string socket_dir = TmpDir() + "/kestrom-sockets";
  ASSERT_TRUE(MkdirAll(socket_dir).has_value());
  // The link makes the fake service's socket reachable under the path that the stable channel
  // dials.
  ASSERT_EQ(
      ::symlink(service_.SocketPath().c_str(), (socket_dir + "/kestrom-task-stable.sock").c_str()),
      0);
  service_.Script({}, {Stdout("ok\n"), End(0)});
  // The discovery file named here does not exist, so the run could not succeed if it were read.
  RunResult r = RunLr({"message", "list", "--task-id", "t"},
                      {{"KESTROM_APP_CHANNEL", "stable"},
                       {"KESTROM_TASK_DISCOVERY_FILE", Root() + "/missing.json"},
                       {"KESTROM_GATEWAY_CONVERSATION_ID", " conv-1 "},
                       {"KESTROM_SESSION_ID", "s1"},
                       {"KESTROM_CONV_ID", ""},
                       {"KESTROM_OTHER", "x"}});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "ok\n");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The spaces around the given value are trimmed.
  EXPECT_EQ(requests[0].channel_id, "conv-1");
  // A variable that is set but empty is still sent, as KESTROM_CONV_ID shows. KESTROM_OTHER is
  // left out, and so are the channel, discovery and conversation variables, although they were set
  // too.
  EXPECT_EQ(requests[0].env, (std::map<std::string, std::string>{{"KESTROM_CONV_ID", ""},
                                                                 {"KESTROM_SESSION_ID", "s1"}}));
}

}  // namespace
}  // namespace kestrom::testing
