// mission next against the real binary: each decision kind, the text form, choosing the mission
// by its LR Agent session, and the child session's activity read from the task service.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/text.h"
#include "common/timeutil.h"
#include "tests/mission/mission_fixture.h"
#include "tests/support/fake_task_service.h"

namespace kestrom::testing {
namespace {

// There is one milestone with one verifier, so the full walk needs a single recorded verdict and
// ends with progress 1 of 1.
constexpr char kOneMilestone[] =
    R"([{"name": "Core", "description": "core", "complexity": "low", "verifiers": ["test"]}])";

class NextTest : public MissionTest {
 protected:
  // Handed to Run as extra environment. Tests that need the child's messages pass their own
  // environment without this variable.
  const EnvOverrides test_mode_ = {{"KESTROM_LR_TEST_MODE", "1"}};

  // Expects exit code 0 whatever the decision is, so "blocked", "failed" and "unavailable" count
  // as answers and not as command errors. Returns the "data" object alone. A key that is absent
  // reads as null through the non-const result, so a comparison with nullptr holds for a missing
  // key as well as for an explicit null.
  Json Next(const std::string& mid, const EnvOverrides& env) {
    RunResult r = Run({"mission", "next", "--mission-id", mid, "--json"}, "", env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return ParseJson(r.out)["data"];
  }

  // Runs the command a decision gave, with a verdict in place of the placeholder.
  void RunCommandOf(const Json& next, const EnvOverrides& env, const std::string& verdict = "") {
    // The command is taken word by word from the JSON array, so no shell quoting is involved. The
    // first word is the program name, which Run supplies itself, hence the erase.
    std::vector<std::string> argv;
    for (const auto& word : next["command"]) argv.push_back(word.get<std::string>());
    argv.erase(argv.begin());
    // Replaces just the exact placeholder word that a "record" decision carries; other commands
    // pass through unchanged. The caller has to give a verdict for a "record" decision, because
    // the default would put an empty word in its place.
    for (auto& word : argv) {
      if (word == "<passed|failed>") word = verdict;
    }
    RunResult r = Run(argv, "", env);
    // The exit code alone is not taken as proof: the output must not report a failed result
    // either.
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out.find("\"success\": false"), std::string::npos) << r.out;
  }

  // Keeps the program name, unlike RunCommandOf, so for a transition the words sit at fixed
  // places: 0 program, 1 and 2 subcommand, 3 and 4 the id flag and id, 5 "--to", 6 the target
  // state. A null command gives an empty vector, so check the decision before indexing.
  static std::vector<std::string> Argv(const Json& next) {
    std::vector<std::string> argv;
    for (const auto& word : next["command"]) argv.push_back(word.get<std::string>());
    return argv;
  }

  // The last part combines the milestone's position with its name, so this path fits plans whose
  // first milestone is called "Core".
  std::string MilestoneDir(const std::string& mid) { return LrDir(mid) + "/milestones/M01-Core"; }
};

// The walk repeats one cycle: ask for the decision, check it, then run the very command it gave.
// State moves on through those commands and the documents written here, so the steps depend on
// each other and cannot be reordered. One wrong command makes the later expectations fail too.
TEST_F(NextTest, TestModeWalksEveryDecisionOfOneMilestone) {
  const std::string mid = CreateMission();
  Json next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "write-plan");
  EXPECT_EQ(next["mission_state"], "PLANNING");
  EXPECT_EQ(next["files"]["mission_plan"], LrDir(mid) + "/mission-plan.md");
  EXPECT_EQ(next["files"]["milestones"], LrDir(mid) + "/milestones.json");
  EXPECT_EQ(Argv(next), (std::vector<std::string>{"kestrom-lr", "mission", "approve-plan",
                                                  "--mission-id", mid, "--json"}));
  // Nothing is being waited for and no plan has been approved yet, so there is neither a retry
  // time nor a current milestone.
  EXPECT_EQ(next["retry_after_seconds"], nullptr);
  EXPECT_EQ(next["milestone"], nullptr);

  // Every validation error is in the reason, as validate-plan gives them.
  WritePlanDocs(mid, "# Plan\n",
                R"([{"name": "", "description": "core", "complexity": "extreme"}])");
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "write-plan");
  // The plan above has two faults, an empty name and the complexity "extreme". Both must appear,
  // in that order and joined by "; ", which shows that checking does not stop at the first.
  EXPECT_EQ(next["reason"],
            "Write the two plan documents, then approve them; now: milestone[0].name is required "
            "(short UI label, ≤20 characters; use 'description' for the longer summary); parse "
            "milestone[0].complexity: invalid complexity \"extreme\" (use low, medium, or high).");

  // Replaces the faulty plan with a valid one, which turns the decision from "write-plan" into
  // running approve-plan.
  WritePlanDocs(mid, "# Plan\n", kOneMilestone);
  // One expected decision for the stretch of the walk where commands follow each other with no
  // document or verdict needed in between.
  struct Step {
    std::string decision;
    std::string command;  // the words after "kestrom-lr", up to the first flag
  };
  const std::vector<Step> steps = {
      {"run", "mission approve-plan"},
      {"run", "mission transition"},
      {"run", "milestone transition"},  // PENDING -> PLANNING
  };
  // Compares words 1 and 2 of the command, for example "mission" and "approve-plan", before
  // running it. Running it is what makes the next pass see a new state, so the order of the table
  // is the order of the life cycle.
  for (const auto& step : steps) {
    next = Next(mid, test_mode_);
    EXPECT_EQ(next["decision"], step.decision) << next.dump();
    EXPECT_EQ(Argv(next)[1] + " " + Argv(next)[2], step.command) << next.dump();
    RunCommandOf(next, test_mode_);
  }

  // Test mode has no child to submit a plan: the workspace plan.md is what it takes.
  next = Next(mid, test_mode_);
  // The gate names the transition that is held back, while the milestone itself stays in PLANNING
  // until the file below is written.
  EXPECT_EQ(next["decision"], "blocked");
  EXPECT_EQ(next["gate"]["transition"], "PLANNING -> IMPLEMENTING");
  EXPECT_EQ(next["milestone"]["state"], "PLANNING");
  WriteTextFile(MilestoneDir(mid) + "/plan.md", "# Plan\n1. do it\n");
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "run");
  // The file does not open the gate by itself. Its content is first recorded with update-plan, and
  // the transition is offered on the following call.
  EXPECT_EQ(Argv(next)[2], "update-plan");
  RunCommandOf(next, test_mode_);

  next = Next(mid, test_mode_);
  EXPECT_EQ(Argv(next)[5], "--to");
  EXPECT_EQ(Argv(next)[6], "IMPLEMENTING");
  RunCommandOf(next, test_mode_);

  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "run");
  // The command is ready, but "when" states the condition under which the caller should run it.
  // The test runs it at once, as there is no child to wait for.
  EXPECT_EQ(next["when"], "the child session reports its implementation complete");
  // The id comes from the decision itself, which shows that a caller can build on the answer
  // without reading the plan.
  const std::string id = next["milestone"]["milestone_id"].get<std::string>();
  EXPECT_EQ(Argv(next),
            (std::vector<std::string>{"kestrom-lr", "milestone", "transition", "--milestone-id", id,
                                      "--to", "VERIFYING", "--phase", "test", "--json"}));
  RunCommandOf(next, test_mode_);

  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "record");
  EXPECT_EQ(Argv(next), (std::vector<std::string>{"kestrom-lr", "milestone", "update-verification",
                                                  "--milestone-id", id, "--type", "test",
                                                  "--result", "<passed|failed>", "--json"}));
  // No verdict has been recorded yet, so the sole verifier, "test", is listed as missing and the
  // other lists are empty.
  EXPECT_EQ(next["verification"], ParseJson(R"({"failed": [], "missing": ["test"], "passed": [],
                                                "stale": [], "verifiers": ["test"]})"));
  // Puts "passed" where the command has "<passed|failed>"; run as given, the placeholder itself
  // would be sent as the result.
  RunCommandOf(next, test_mode_, "passed");

  next = Next(mid, test_mode_);
  // With "test" passed, no verifier is missing any more, so one verdict is enough to leave
  // VERIFYING.
  EXPECT_EQ(Argv(next)[6], "SUMMARIZING");
  EXPECT_EQ(next["gate"]["result"], "passed");
  RunCommandOf(next, test_mode_);

  // The summary test mode takes is the workspace summary.md.
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "blocked");
  WriteTextFile(MilestoneDir(mid) + "/summary.md", "Done.\n");
  next = Next(mid, test_mode_);
  EXPECT_EQ(Argv(next)[6], "COMPLETED");
  RunCommandOf(next, test_mode_);

  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "run");
  // Completing the last milestone does not complete the mission: that takes a transition of its
  // own, at mission level. The reason is a single word of the array here, although it contains
  // spaces.
  EXPECT_EQ(Argv(next), (std::vector<std::string>{
                            "kestrom-lr", "mission", "transition", "--mission-id", mid, "--to",
                            "COMPLETED", "--reason", "all milestones completed", "--json"}));
  EXPECT_EQ(next["progress"], ParseJson(R"({"completed": 1, "total": 1})"));
  RunCommandOf(next, test_mode_);

  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "done");
  EXPECT_EQ(next["command"], nullptr);
  EXPECT_EQ(next["mission_state"], "COMPLETED");
}

// The states are written straight into the mission record, so no transitions have to be run to
// reach them.
TEST_F(NextTest, FailedMissionAndTheTextForm) {
  const std::string mid = ApprovedMission(kOneMilestone);
  Json mission = LoadMission(mid);
  mission["state"] = "FAILED";
  SaveMissionJson(mid, mission);
  EXPECT_EQ(Next(mid, test_mode_)["decision"], "failed");
  // This call runs without the test mode variable and gets the same decision. The text form has no
  // command line, since a failed mission leaves nothing to run.
  EXPECT_EQ(RunOk({"mission", "next", "--mission-id", mid}),
            "Next: failed\nReason: The mission is FAILED.\n");

  // An approved plan in a mission that is still PLANNING is the point between approve-plan and the
  // transition to EXECUTING.
  mission["state"] = "PLANNING";
  mission["plan"]["approved"] = true;
  SaveMissionJson(mid, mission);
  // The text form prints the command for a shell, so the reason with a space in it is quoted as
  // 'plan approved'. The JSON form needs no quotes because each word is its own array element.
  EXPECT_EQ(RunOk({"mission", "next", "--mission-id", mid}),
            "Next: run\n  kestrom-lr mission transition --mission-id " + mid +
                " --to EXECUTING --reason 'plan approved' --json\nReason: The plan is approved; "
                "start executing the mission.\n");
}

TEST_F(NextTest, MissionBySessionAndFlagChecks) {
  const std::string mid = CreateMission();
  // No mission id is given; the answer must name the mission created above, which the session
  // "sess-1" leads to.
  Json data = ParseJson(RunOk({"mission", "next", "--lr-agent-session-id", "sess-1", "--json"}));
  EXPECT_EQ(data["data"]["mission_id"], mid);
  EXPECT_EQ(RunFail({"mission", "next", "--lr-agent-session-id", "nobody"}),
            "no mission for LR Agent session \"nobody\" in the session index");
  // Giving neither flag and giving both break the same rule, so both calls must fail with the same
  // message.
  EXPECT_EQ(RunFail({"mission", "next"}),
            "give exactly one of --mission-id and --lr-agent-session-id");
  EXPECT_EQ(RunFail({"mission", "next", "--mission-id", mid, "--lr-agent-session-id", "sess-1"}),
            "give exactly one of --mission-id and --lr-agent-session-id");
  // --brief with --json: one compact line holding only what the agent acts on.
  const std::string brief = RunOk({"mission", "next", "--mission-id", mid, "--json", "--brief"});
  // The first line break must also be the last character, which proves that the output is one
  // line.
  EXPECT_EQ(brief.find('\n'), brief.size() - 1) << brief;
  const Json compact = ParseJson(brief);
  EXPECT_EQ(compact["data"]["decision"], "write-plan");
  EXPECT_EQ(compact["data"]["mission_id"], mid);
  // Uses contains() rather than a comparison with null, because the short form must leave
  // "progress" out altogether and still keep "command".
  EXPECT_TRUE(compact["data"].contains("command"));
  EXPECT_FALSE(compact["data"].contains("progress"));
  EXPECT_NE(RunOk({"milestone", "transition", "--help"})
                .find("Verification sub-phase: test, review or visual (only with --to VERIFYING)"),
            std::string::npos);
}

// Outside test mode the child's messages decide between waiting and acting.
class NextChildTest : public NextTest {
 protected:
  // Builds the starting point by editing the records: the mission is EXECUTING and its milestone
  // IMPLEMENTING, with an approved plan. Both session entries name the same child, "child-1", and
  // differ in phase and start time, which the waiting_since checks rely on. env_ points the binary
  // at the fake service and leaves test mode off.
  void SetUp() override {
    env_ = {{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()}};
    mid_ = ApprovedMission(kOneMilestone);
    Json mission = LoadMission(mid_);
    mission["state"] = "EXECUTING";
    SaveMissionJson(mid_, mission);
    id_ = PlanIds(mid_)[0];
    EditMilestone(mid_, id_, [](Json& m) {
      m["state"] = "IMPLEMENTING";
      m["updated_at"] = NowRFC3339();
      m["plan"] = ParseJson(R"({"content": "p", "approved": true, "files_to_change": null,
                                "created_at": "2030-01-01T00:00:00Z"})");
      m["sessions"] = ParseJson(R"([
        {"phase": "plan", "session_id": "child-1", "started_at": "2030-01-01T00:00:00Z", "ended_at": null},
        {"phase": "IMPLEMENTING", "session_id": "child-1", "started_at": "2030-01-01T00:01:00Z", "ended_at": null}])");
    });
  }

  // Builds the output of a message list with exactly one text message, nested the way the service
  // nests it: body, message, content, then a block of type "text". It carries no creation time, so
  // tests that depend on when a message was sent build their own.
  static std::string Reply(const std::string& source, const std::string& text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    Json message = Json::object();
    message["body"]["message"]["content"] = Json::array({block});
    message["source"] = source;
    Json reply = Json::object();
    reply["messages"] = Json::array({message});
    return EncodeCompact(reply) + "\n";
  }

  // Scripts two questions: the newest message from anyone, and the newest from the agent. The
  // source of the first tells whose turn it is; "user" means the child has not answered yet, even
  // when the second still returns an older agent text. Calling it again within a test changes the
  // answers for the next run.
  void ScriptNewest(const std::string& source, const std::string& text,
                    const std::string& agent_text) {
    const std::vector<std::string> newest = {"message", "list", "--task-id", "child-1",
                                             "--order", "desc", "--limit",   "1"};
    service_.Script(newest, {Stdout(Reply(source, text)), End(0)});
    std::vector<std::string> agent = newest;
    agent.insert(agent.end(), {"--source", "agent"});
    service_.Script(agent, {Stdout(Reply("agent", agent_text)), End(0)});
  }

  FakeTaskService service_;
  // Filled in SetUp from the discovery file of service_.
  EnvOverrides env_;
  std::string mid_;
  // The id of the first and only milestone in the plan of mid_.
  std::string id_;
};

// The last message is from the user, so the child still owes an answer. The agent text scripted
// beside it is older and must not be taken as that answer.
TEST_F(NextChildTest, WaitsUntilTheChildAnswersTheLastMessage) {
  ScriptNewest("user", "Implement the milestone.", "I have read the plan.");
  Json next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "wait");
  EXPECT_EQ(next["retry_after_seconds"], 30);
  EXPECT_EQ(next["command"], nullptr);
  // Nothing to act on in a wait: the child's words are left out.
  EXPECT_EQ(next["child_message"], nullptr);
  EXPECT_EQ(next["milestone"]["session_id"], "child-1");
  // Since the implementation phase went out, and until the mission times out.
  EXPECT_EQ(next["waiting_since"], "2030-01-01T00:01:00Z");
  // The expected deadline is worked out from the stored record, as creation time plus
  // timeout_seconds, and not from the time of the call.
  Json mission = LoadMission(mid_);
  auto created = ParseRFC3339(mission["created_at"].get<std::string>());
  ASSERT_TRUE(created);
  EXPECT_EQ(
      next["deadline"],
      FormatRFC3339(*created + std::chrono::seconds(mission["timeout_seconds"].get<long long>())));

  // A long answer is cut to its last 1,000 characters, where the verdict lines are.
  const std::string long_answer = std::string(1500, 'x') + "é" + std::string(998, 'y') + "\nDone";
  // The text has 2,504 characters: 1,500 x, one é, 998 y and the five of "\nDone". Its source is
  // now "agent", so the decision changes from waiting to acting.
  ScriptNewest("agent", long_answer, "unused");
  next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "run");
  EXPECT_EQ(next["when"], "the child session reports its implementation complete");
  const std::string tail = next["child_message"].get<std::string>();
  // The last 1,000 characters are 995 y and the five of "\nDone". The é lies three characters
  // before that cut, so it is dropped with all the x.
  EXPECT_EQ(tail, "…" + std::string(995, 'y') + "\nDone");
  // Counts characters, not bytes: 1,000 kept plus the ellipsis. The ellipsis takes three bytes in
  // UTF-8, so size() would give 1,003.
  EXPECT_EQ(Utf8Count(tail), 1001u);
}

TEST_F(NextChildTest, ASummaryIsTakenOnlyOnceTheChildHasAnswered) {
  // Adds a third session entry for the new phase, still on "child-1". Its start, 00:02:00, is what
  // waiting_since must show, and not that of the earlier phases.
  EditMilestone(mid_, id_, [](Json& m) {
    m["state"] = "SUMMARIZING";
    m["sessions"].push_back(ParseJson(R"({"phase": "SUMMARIZING", "session_id": "child-1",
        "started_at": "2030-01-01T00:02:00Z", "ended_at": null})"));
  });
  // The newest agent text is still the verdict of the last verification, not a summary.
  ScriptNewest("user", "Summarise.", "Ran the tests.\n\nRESULT: passed");
  // Looking at agent messages alone would take "RESULT: passed" for a summary and complete the
  // milestone too early. The newer user message is what prevents that.
  Json next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "wait");
  EXPECT_EQ(next["waiting_since"], "2030-01-01T00:02:00Z");

  ScriptNewest("agent", "All done: the core is in place.", "unused");
  // Also answers agent listings that do not start with the newest-message flags, with the same
  // text, so the summary reads the same whichever way it is fetched.
  service_.Script({"message", "list", "--task-id", "child-1", "--source", "agent"},
                  {Stdout(Reply("agent", "All done: the core is in place.")), End(0)});
  next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "run");
  EXPECT_EQ(Argv(next)[6], "COMPLETED");
  EXPECT_EQ(next["gate"]["result"], "passed");
  // The summary is there and the gate has passed, so the command carries no condition, and there
  // is no child text left to judge.
  EXPECT_EQ(next["when"], nullptr);
  EXPECT_EQ(next["child_message"], nullptr);
}

TEST_F(NextChildTest, AWaitSaysWhenTheMissionTimesOutBeforeTheRetry) {
  ScriptNewest("user", "Implement the milestone.", "I have read the plan.");
  // Created long enough ago that 10 seconds of the day-long timeout are left.
  Json mission = LoadMission(mid_);
  const long long timeout = mission["timeout_seconds"].get<long long>();
  // For a timeout of 86,400 seconds this sets the creation 86,390 seconds back, so the deadline
  // falls about 10 seconds ahead and before the 30-second retry.
  mission["created_at"] = FormatRFC3339(nowFunc() - std::chrono::seconds(timeout - 10));
  SaveMissionJson(mid_, mission);
  Json next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "wait");
  EXPECT_NE(next["reason"].get<std::string>().find(" The mission times out at " +
                                                   next["deadline"].get<std::string>() +
                                                   ", before the retry in 30s."),
            std::string::npos)
      << next["reason"];
}

// A desktop app that cannot be asked is no reason to wait a day: each way of being lost is
// "unavailable" with its cause, well within 10 seconds.
TEST_F(NextChildTest, EachWayTheDesktopAppIsLostIsUnavailableWithinTenSeconds) {
  // A socket file nobody listens on refuses connections.
  const std::string refusing = Root() + "/refusing.sock";
  {
    // bind() creates the socket file and listen() is left out on purpose. Closing the descriptor
    // does not remove the file, so a connection attempt is refused instead of finding no file,
    // which is a separate case below.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed structure still ends it with a
    // null byte after the copy.
    ASSERT_LT(refusing.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, refusing.data(), refusing.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  // Both discovery files are readable and differ in the socket they name: one exists without a
  // listener, the other does not exist at all.
  WriteDiscoveryFile(Root() + "/refused.json", refusing);
  WriteDiscoveryFile(Root() + "/no-socket.json", Root() + "/nothing-here.sock");
  // One that accepts and never answers.
  service_.Script({"message", "list"}, {Await("never")});
  // Pairs a discovery file with the cause it must produce. The cases fail at successively later
  // points: no discovery file, no socket file, a refused connection, and a connection whose answer
  // does not come.
  struct Case {
    std::string discovery;
    std::string cause;
  } cases[] = {
      {Root() + "/no-such-discovery.json", "no discovery file"},
      {Root() + "/no-socket.json", "no socket"},
      {Root() + "/refused.json", "refused"},
      {service_.DiscoveryFile(), "no answer"},
  };
  for (const Case& c : cases) {
    // The steady clock is not affected by changes to the system time. The measured span covers the
    // whole run of the binary, including the case where it has to give up waiting by itself.
    const auto start = std::chrono::steady_clock::now();
    Json next = Next(mid_, {{"KESTROM_TASK_DISCOVERY_FILE", c.discovery}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.cause;
    EXPECT_EQ(next["decision"], "unavailable") << next.dump();
    EXPECT_EQ(next["cause"], c.cause) << next.dump();
    EXPECT_EQ(next["remedy"], "start the Kestrom desktop app and ask again");
    EXPECT_EQ(next["retry_after_seconds"], 30);
    EXPECT_EQ(next["command"], nullptr);
    // The mission was created moments ago, so time must be left, but no more than the full
    // timeout.
    EXPECT_GT(next["seconds_left"].get<long long>(), 0);
    EXPECT_LE(next["seconds_left"].get<long long>(), LoadMission(mid_)["timeout_seconds"]);
    EXPECT_TRUE(next["deadline"].is_string());
  }
  // Lets go of the reply held back by Await, once no case needs the silence any more.
  service_.Release("never");
}

// A verdict is read from the answer to its own phase message, or not at all.
TEST_F(NextChildTest, ARecordReadsTheAnswerToItsOwnPhaseOrSaysItCannotTell) {
  // As an older version left it: the test phase went out before the review was recorded.
  EditMilestone(mid_, id_, [](Json& m) {
    m["state"] = "VERIFYING";
    m["verifiers"] = Json::array({"test", "review"});
    // The review entry stands before the test entry. With the plan and implementation entries from
    // SetUp this makes four phase records, which the user messages below are counted against.
    m["sessions"].push_back(ParseJson(R"({"phase": "verify-review", "session_id": "child-1",
        "started_at": "2030-01-01T00:02:00Z", "ended_at": null})"));
    m["sessions"].push_back(ParseJson(R"({"phase": "verify-test", "session_id": "child-1",
        "started_at": "2030-01-01T00:03:00Z", "ended_at": null})"));
  });
  // Unlike Reply, this sets createdAt, because here the time of a message decides which phase it
  // belongs to.
  auto message = [](const std::string& source, const std::string& at, const std::string& text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    Json m = Json::object();
    m["body"]["message"]["content"] = Json::array({block});
    m["source"] = source;
    m["createdAt"] = at;
    return m;
  };
  // An empty vector still gives a valid reply with an empty "messages" array, which is used below
  // for a child that said nothing.
  auto list = [](std::vector<Json> messages) {
    Json reply = Json::object();
    reply["messages"] = Json::array();
    for (auto& m : messages) reply["messages"].push_back(std::move(m));
    return EncodeCompact(reply) + "\n";
  };
  const std::vector<std::string> base = {"message", "list", "--task-id", "child-1"};
  // Appends the given flags to the common start of the command. It is used both to script replies
  // and to spell out the exact request expected later.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  // The newest message answers the test phase, which was sent last. Taken without looking at
  // times, its "passed" would be recorded for the review, whose real verdict is "failed".
  service_.Script(with({"--order", "desc", "--limit", "1"}),
                  {Stdout(list({message("agent", "2030-01-01T00:03:00.500Z",
                                        "Ran the tests.\n\nRESULT: passed")})),
                   End(0)});
  // One user message per phase record: the review's is the third.
  service_.Script(with({"--source", "user"}),
                  {Stdout(list({message("user", "2030-01-01T00:00:00.100Z", "Plan."),
                                message("user", "2030-01-01T00:01:00.100Z", "Implement."),
                                message("user", "2030-01-01T00:02:00.100Z", "Review."),
                                message("user", "2030-01-01T00:03:00.100Z", "Test.")})),
                   End(0)});
  service_.Script(with({"--source", "agent"}),
                  {Stdout(list({message("agent", "2030-01-01T00:02:30.000Z",
                                        "Reviewed: one blocking finding.\n\nRESULT: failed")})),
                   End(0)});
  Json next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "record") << next.dump();
  EXPECT_EQ(Argv(next)[6], "review");  // the one sent first
  EXPECT_EQ(next["child_message"], "Reviewed: one blocking finding.\n\nRESULT: failed");
  // The third user message matches the third record, so the review was sent at 00:02:00.100. The
  // next message, at 00:03:00.100, closes the span, and the answer at 00:02:30 lies inside it.
  EXPECT_EQ(next["sent_at"], "2030-01-01T00:02:00.100Z");
  EXPECT_EQ(next["answered_at"], "2030-01-01T00:02:30.000Z");
  // Asked only for what came between the review message and the test message.
  bool asked = false;
  // The scripted reply is keyed on "--source agent" and would come back whatever time limits were
  // asked for. Looking at the recorded requests is what proves that both limits were sent.
  for (const auto& r : service_.Requests()) {
    asked = asked ||
            r.argv == with({"--source", "agent", "--order", "asc", "--after",
                            "2030-01-01T00:02:00.100Z", "--before", "2030-01-01T00:03:00.100Z"});
  }
  EXPECT_TRUE(asked);

  // Nothing between the two: the answer to the review cannot be told from the test's.
  service_.Script(with({"--source", "agent"}), {Stdout(list({})), End(0)});
  // The decision stays "record", but without any child text or sending time. The reason gives the
  // command to list the messages, so the caller can read them and judge.
  next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "record");
  EXPECT_EQ(next["child_message"], nullptr);
  EXPECT_EQ(next["sent_at"], nullptr);
  EXPECT_NE(next["reason"].get<std::string>().find("cannot be told apart"), std::string::npos)
      << next["reason"];
  EXPECT_NE(next["reason"].get<std::string>().find("kestrom-lr message list --task-id child-1"),
            std::string::npos);

  // More user messages than records, none tagged with its phase: no guess either.
  service_.Script(
      with({"--source", "user"}),
      {Stdout(list({message("user", "2030-01-01T00:00:00.100Z", "Plan."),
                    message("user", "2030-01-01T00:00:30.100Z", "A word from the LR Agent."),
                    message("user", "2030-01-01T00:01:00.100Z", "Implement."),
                    message("user", "2030-01-01T00:02:00.100Z", "Review."),
                    message("user", "2030-01-01T00:03:00.100Z", "Test.")})),
       End(0)});
  // Five user messages now face four records, so counting no longer works: the third message is
  // "Implement." and not "Review.", and pairing by position would pick the wrong span.
  next = Next(mid_, env_);
  EXPECT_EQ(next["decision"], "record");
  EXPECT_EQ(next["child_message"], nullptr);
  EXPECT_NE(next["reason"].get<std::string>().find("cannot be told apart"), std::string::npos);
}

// Records a person broke by hand stop `next` with the file, what is wrong and the doctor.
TEST_F(NextTest, ABrokenRecordBlocksWithItsPathErrorAndRemedy) {
  // There are two milestones, so the plan still has one to move on to after the first is
  // COMPLETED.
  const std::string mid = ApprovedMission(
      R"([{"name": "Core", "description": "core", "complexity": "low", "verifiers": ["test"]},
          {"name": "CLI", "description": "cli", "complexity": "low", "verifiers": ["test"]}])");
  Json mission = LoadMission(mid);
  mission["state"] = "EXECUTING";
  SaveMissionJson(mid, mission);
  const std::string id = PlanIds(mid)[0];
  const std::string milestone_file = MissionDirOf(mid) + "/milestones/" + id + ".json";
  const std::string doctor = "kestrom-lr doctor --mission-id " + mid;

  // The file stays valid JSON and only the state is misspelt, so the error can be checked word for
  // word.
  EditMilestone(mid, id, [](Json& m) { m["state"] = "IMPLEMENTNG"; });
  Json next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "blocked");
  EXPECT_EQ(next["record_path"], milestone_file);
  EXPECT_EQ(next["record_error"], "unknown milestone state \"IMPLEMENTNG\"");
  EXPECT_EQ(next["remedy"], doctor);
  EXPECT_NE(next["reason"].get<std::string>().find(milestone_file), std::string::npos);

  // A COMPLETED milestone still current is what doctor --fix moves past.
  EditMilestone(mid, id, [](Json& m) { m["state"] = "COMPLETED"; });
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "blocked") << next.dump();
  // The remedy now has --fix added, while the unknown state above got the plain doctor command.
  EXPECT_EQ(next["remedy"], doctor + " --fix");

  // Keeps the readable record, because the next write cuts the file off in the middle of a value.
  const std::string good = ReadTextFile(milestone_file);
  WriteTextFile(milestone_file, "{\"milestone_id\": ");
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "blocked");
  EXPECT_EQ(next["record_path"], milestone_file);
  // Only checks that some error is given, so the test does not depend on the wording of the JSON
  // parser.
  EXPECT_FALSE(next["record_error"].get<std::string>().empty());
  EXPECT_EQ(next["remedy"], doctor);
  // Restores the milestone first, so that the mission file is the only broken record in the next
  // step.
  WriteTextFile(milestone_file, good);

  WriteTextFile(MissionFile(mid), "not json");
  RunResult r = Run({"mission", "next", "--mission-id", mid, "--json"});
  // An unreadable mission file is still reported as a decision with exit code 0, in contrast to
  // the unknown mission id at the end, where the command fails.
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  next = ParseJson(r.out)["data"];
  EXPECT_EQ(next["decision"], "blocked");
  EXPECT_EQ(next["record_path"], MissionFile(mid));
  EXPECT_FALSE(next["record_error"].get<std::string>().empty());
  EXPECT_EQ(next["remedy"], doctor);
  // In text form, --brief puts the decision and its reason on one line and drops the record
  // details.
  EXPECT_EQ(RunOk({"mission", "next", "--mission-id", mid, "--brief"}),
            "blocked: " + next["reason"].get<std::string>() + "\n");
  // A mission that does not exist is still an error.
  EXPECT_NE(
      RunFail({"mission", "next", "--mission-id", "mis_20300101_00000000"}).find("load mission"),
      std::string::npos);
}

TEST_F(NextTest, WritePlanShowsTheFormatAndKeepsAMisspeltKeyFromApproval) {
  const std::string mid = CreateMission();
  Json next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "write-plan");
  // The mission exists: nothing about creating it.
  EXPECT_EQ(next["reason"].get<std::string>().find("mission create"), std::string::npos)
      << next["reason"];
  EXPECT_NE(next["reason"].get<std::string>().find(LrDir(mid) + "/mission-plan.md"),
            std::string::npos);
  // Refers into next, so it may be used only until next is assigned again further down.
  const Json& keys = next["format"]["keys"];
  std::vector<std::string> names;
  for (const auto& [key, value] : keys.items()) names.push_back(key);
  // Also fixes the order of the keys. This relies on Json keeping insertion order; a sorted object
  // would give "acceptance_criteria" first.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "description", "acceptance_criteria",
                                             "complexity", "depends_on", "verifiers"}));
  EXPECT_EQ(keys["name"]["required"], true);
  // The default is a string that contains JSON text, not an array, hence the escaped quotes.
  EXPECT_EQ(keys["verifiers"]["default"], "[\"test\", \"review\"]");
  EXPECT_TRUE(next["format"]["file"].is_string());

  // A near miss of a known key would silently lose the dependency: back to the plan.
  WritePlanDocs(mid, "# Plan\n", R"([{"name": "Core", "description": "c", "complexity": "low"},
      {"name": "CLI", "description": "d", "complexity": "low", "depnds_on": [0]}])");
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "write-plan");
  EXPECT_EQ(next["reason"],
            "Write the two plan documents, then approve them; now: milestone[1].depnds_on is not "
            "a known key (did you mean \"depends_on\"?).");

  // A key like no known one is only named.
  WritePlanDocs(mid, "# Plan\n", R"([{"name": "Core", "description": "c", "complexity": "low",
      "colour": "red"}])");
  // "colour" resembles none of the six known keys, so it does not hold up approval as "depnds_on"
  // did. The warning moves into "when", next to a command that can be run.
  next = Next(mid, test_mode_);
  EXPECT_EQ(next["decision"], "run");
  EXPECT_EQ(Argv(next)[2], "approve-plan");
  EXPECT_EQ(next["when"],
            "approval ignores the unknown key(s) milestone[0].colour: keep them only if that is "
            "meant");
  // The format description belongs to writing the plan and is gone once approval is the next step.
  EXPECT_EQ(next["format"], nullptr);
  // With --brief, a decision that has a condition takes two lines, the command and then "when",
  // and no reason is printed.
  EXPECT_EQ(RunOk({"mission", "next", "--mission-id", mid, "--brief"}, "", test_mode_),
            "run: kestrom-lr mission approve-plan --mission-id " + mid +
                " --json\nwhen: approval ignores the unknown key(s) milestone[0].colour: keep them "
                "only if that is meant\n");
}

}  // namespace
}  // namespace kestrom::testing
