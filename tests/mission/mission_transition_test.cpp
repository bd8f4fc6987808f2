// mission transition against the real binary and real git repositories.
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "tests/mission/mission_fixture.h"
#include "tests/support/suite_requirements.h"

namespace kestrom::testing {
namespace {

// B names A by its zero-based position in the array. Tests rely on this order: PlanIds gives A's
// identifier at 0 and B's at 1.
constexpr char kDefs[] = R"([{"name": "A", "description": "a", "complexity": "low"},
  {"name": "B", "description": "b", "complexity": "low", "depends_on": [0]}])";

// Compared byte for byte with the file the transition writes, so the order of entries and the last
// line break count. It has no entry for .kestrom, which is why the mission documents turn up in a
// baseline commit made with it.
constexpr char kDefaultGitignore[] =
    "node_modules/\ndist/\nbuild/\ncoverage/\n__pycache__/\n.venv/\n.env\n.env.local\n"
    ".env.*.local\n*.log\n";

class MissionTransitionTest : public MissionTest {
 protected:
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    RunResult r = RunCommand(args, dir);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }
  // "<author name> <<author email>>\n<full message>" of each commit, newest first.
  std::string Log(const std::string& dir) {
    // The NUL after each message marks where it ends, since a message can hold line breaks itself.
    // git log fails in a repository without commits, so an empty result is how the tests see that
    // no commit was made.
    RunResult r = RunCommand({"git", "log", "--format=%an <%ae>%n%B%x00"}, dir);
    return r.exit_code == 0 ? r.out : "";
  }
  // Rewrites the stored records directly, past the gates of milestone transition. States are
  // matched to milestones by plan position, so the list needs an entry for each planned milestone,
  // two with kDefs; critical applies to them all.
  void SetMilestoneStates(const std::string& mid, std::vector<std::string> states,
                          bool critical = false) {
    const auto ids = PlanIds(mid);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EditMilestone(mid, ids[i], [&](Json& m) {
        m["state"] = states[i];
        m["critical"] = critical;
      });
    }
  }
  // An approved mission moved to EXECUTING in test mode.
  std::string ExecutingMission() {
    // Test mode holds for this one run, so the mission gets to EXECUTING without touching
    // .gitignore or git; later commands in a test run in the normal environment unless they set it
    // again.
    const std::string mid = ApprovedMission(kDefs);
    RunOk({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"}, "",
          {{"KESTROM_LR_TEST_MODE", "1"}});
    return mid;
  }
};

TEST_F(MissionTransitionTest, OnlyTheListedTransitionsAreAccepted) {
  const std::string mid = ApprovedMission(kDefs);
  // State names are case-sensitive, staying in PLANNING is no transition, and an empty name is
  // refused like an unknown one. A refusal leaves the mission in PLANNING, so one mission serves
  // all the cases.
  for (const std::string to : {"executing", "COMPLETED", "FAILED", "PLANNING", ""}) {
    EXPECT_EQ(RunFail({"mission", "transition", "--mission-id", mid, "--to", to}),
              "invalid transition: PLANNING -> " + to);
  }
  const std::string done = ExecutingMission();
  SetMilestoneStates(done, {"COMPLETED", "COMPLETED"});
  RunOk({"mission", "transition", "--mission-id", done, "--to", "COMPLETED"});
  // COMPLETED is final: not even a second COMPLETED is accepted, although the milestones would
  // still satisfy the gate.
  for (const std::string to : {"EXECUTING", "FAILED", "COMPLETED"}) {
    EXPECT_EQ(RunFail({"mission", "transition", "--mission-id", done, "--to", to}),
              "invalid transition: COMPLETED -> " + to);
  }
  EXPECT_EQ(RunFail({"mission", "transition", "--mission-id", done}),
            "required flag(s) \"to\" not set");
}

TEST_F(MissionTransitionTest, BlockedGateInBothFormsWritesNothing) {
  const std::string mid = CreateMission();
  InitGitRepo(Workspace(), true);
  const std::string mission_before = ReadTextFile(MissionFile(mid));
  const std::string events_before = ReadTextFile(EventsFile(mid));

  RunResult text = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"});
  EXPECT_EQ(text.exit_code, 1) << Describe(text);
  EXPECT_EQ(text.out,
            "Gate check BLOCKED: PLANNING -> EXECUTING\n"
            "  ✗ plan_approved: Plan must be approved\n"
            "  ✗ has_milestones: Plan must contain at least one milestone\n");
  EXPECT_EQ(LastLine(text.err), "gate check failed");

  // With --json a blocked gate exits with 0 and leaves stderr empty. The block shows only in the
  // document, so a script has to read success or error.code, not the exit status.
  RunResult json =
      Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING", "--json"});
  EXPECT_EQ(json.exit_code, 0) << Describe(json);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, R"({
  "error": {
    "code": "GATE_BLOCKED",
    "details": {
      "failed_rules": [
        {
          "name": "plan_approved",
          "passed": false,
          "reason": "Plan must be approved"
        },
        {
          "name": "has_milestones",
          "passed": false,
          "reason": "Plan must contain at least one milestone"
        }
      ]
    },
    "message": "Cannot transition PLANNING -\u003e EXECUTING: gate check failed"
  },
  "success": false
}
)");
  EXPECT_EQ(ReadTextFile(MissionFile(mid)), mission_before);
  EXPECT_EQ(ReadTextFile(EventsFile(mid)), events_before);
  EXPECT_EQ(Log(Workspace()), "");
}

TEST_F(MissionTransitionTest, MissingMilestoneRecordBlocksExecution) {
  const std::string mid = ApprovedMission(kDefs);
  const std::string second = PlanIds(mid).at(1);
  // The plan still lists the identifier after its record is gone. Approval and the milestone count
  // therefore pass, and milestones_exist is the one rule that fails, naming the missing record.
  unlink((MissionDirOf(mid) + "/milestones/" + second + ".json").c_str());
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Gate check BLOCKED: PLANNING -> EXECUTING\n  ✗ milestones_exist: Milestones "
            "do not exist: [" +
                second + "]\n");
}

TEST_F(MissionTransitionTest, StartingExecutionCommitsABaselineWithoutAnIdentity) {
  // With --no-gitignore the creation leaves .gitignore to the transition, which then writes the
  // default content and commits the mission documents along with src.txt.
  const std::string mid = ApprovedMission(kDefs, {"--no-gitignore"});
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/false));
  WriteTextFile(Workspace() + "/src.txt", "code");

  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING", "--reason",
                     "plan approved", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  Json mission = LoadMission(mid);
  EXPECT_EQ(mission["state"], "EXECUTING");
  // The timestamp in the answer has to be the updated_at stored in the record, so the expected
  // document is built from the saved mission.
  EXPECT_EQ(ParseJson(r.out), ParseJson(R"({"data": {"from": "PLANNING", "timestamp": ")" +
                                        mission["updated_at"].get<std::string>() +
                                        R"(", "to": "EXECUTING"}, "success": true})"));

  EXPECT_EQ(ReadTextFile(Workspace() + "/.gitignore"), kDefaultGitignore);
  EXPECT_EQ(std::string(kDefaultGitignore).size(), 92u);
  // The title is fixed and the body is the mission's description; the --reason text goes to the
  // event, not to the commit. The NUL is appended as a character because inside a string literal
  // it would end the text early.
  EXPECT_EQ(Log(Workspace()), std::string("Kestrom <") + KESTROM_GIT_FALLBACK_EMAIL +
                                  ">\nMission: baseline\n\nBuild the thing\n" + '\0' + "\n");
  // Paths come in byte order: milestones.json precedes milestones/ because a dot sorts before a
  // slash. The folder names join the plan position and the milestone name, so A at index 0 becomes
  // M01-A.
  EXPECT_EQ(Git(Workspace(), {"show", "--name-only", "--format=", "HEAD"}),
            ".gitignore\n.kestrom/lr/" + mid + "/milestones.json\n.kestrom/lr/" + mid +
                "/milestones/M01-A/definition.md\n.kestrom/lr/" + mid +
                "/milestones/M02-B/definition.md\n.kestrom/lr/" + mid + "/mission-plan.md\n" +
                "src.txt\n");
  // The fallback identity was given per invocation only.
  RunResult name = RunCommand({"git", "config", "user.name"}, Workspace());
  EXPECT_NE(name.exit_code, 0) << Describe(name);

  Json event = Events(mid).back();
  EXPECT_EQ(event["event_type"], "mission.state_changed");
  // For a change of the mission itself the milestone_id key is absent, not null or empty.
  EXPECT_FALSE(event.contains("milestone_id"));
  EXPECT_EQ(event["data"],
            ParseJson(R"({"from": "PLANNING", "reason": "plan approved", "to": "EXECUTING"})"));
}

TEST_F(MissionTransitionTest, ExistingGitignoreAndConfiguredIdentityAreUsedAsTheyAre) {
  const std::string mid = ApprovedMission(kDefs);
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));
  // Creating the mission without --no-gitignore has already written this file, so the transition
  // must find it and leave its bytes alone.
  const std::string gitignore = ReadTextFile(Workspace() + "/.gitignore");
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "Mission transitioned: PLANNING -> EXECUTING\n");
  EXPECT_EQ(ReadTextFile(Workspace() + "/.gitignore"), gitignore);
  // The mission documents stay out of the commit through the ignore entry.
  EXPECT_EQ(Log(Workspace()),
            std::string("Test User <test@example.com>\nMission: baseline\n\nBuild the thing\n") +
                '\0' + "\n");
  EXPECT_EQ(Git(Workspace(), {"show", "--name-only", "--format=", "HEAD"}), ".gitignore\n");
}

TEST_F(MissionTransitionTest, GitProblemsAreWarningsOnly) {
  // Not a repository: the add fails with a warning and no commit is tried.
  const std::string mid = ApprovedMission(kDefs);
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err.rfind("Warning: git add failed: exit status 128 (fatal: not a git repository", 0),
            0u)
      << r.err;
  EXPECT_EQ(LoadMission(mid)["state"], "EXECUTING");

  // Nothing to commit: the baseline's commit failure is silent.
  const std::string ws = Root() + "/clean";
  ASSERT_TRUE(InitGitRepo(ws, true));
  const std::string mid2 = ApprovedMission(kDefs, {"--workspace", ws});
  // The mission is created first so that its .gitignore goes into this commit. Made the other way
  // round, the new file would be left for the baseline to commit.
  Git(ws, {"add", "."});
  Git(ws, {"commit", "-q", "-m", "first"});
  r = Run({"mission", "transition", "--mission-id", mid2, "--to", "EXECUTING"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Git(ws, {"log", "--format=%s"}), "first\n");
}

// System error texts in warnings are lower case, like every other error text.
TEST_F(MissionTransitionTest, WarningsCarryLowerCaseSystemErrors) {
  // git cannot be started at all.
  const std::string mid = ApprovedMission(kDefs);
  // An empty directory as PATH means git cannot be found. The parentheses in the warning are empty
  // because a program that never started printed nothing.
  const std::string empty_path = Root() + "/no-programs";
  ASSERT_EQ(mkdir(empty_path.c_str(), 0755), 0);
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"}, "",
                    {{"PATH", empty_path}});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: git add failed: start git: no such file or directory ()\n");

  // The .gitignore cannot even be looked at.
  const std::string mid2 = ApprovedMission(kDefs, {"--no-gitignore"});
  ASSERT_TRUE(InitGitRepo(Workspace(), true));
  const std::string gitignore = Workspace() + "/.gitignore";
  // strace makes the status request for .gitignore fail with EACCES; %%stat is its class for the
  // whole stat family, so the test does not depend on which of those calls the binary uses. The
  // result must be tested before use, as it is empty where tracing is not possible.
  auto faulted = RunWithFault({"%%stat", gitignore, "EACCES", 1},
                              {"mission", "transition", "--mission-id", mid2, "--to", "EXECUTING"});
  if (!faulted) KESTROM_SKIP_WITHOUT_TOOL() << "strace cannot trace processes here";
  ASSERT_EQ(faulted->exit_code, 0) << Describe(*faulted);
  EXPECT_TRUE(faulted->err.starts_with("Warning: cannot stat .gitignore: stat " + gitignore +
                                       ": permission denied\n"))
      << faulted->err;
}

TEST_F(MissionTransitionTest, TestModeSkipsGitignoreAndGit) {
  const std::string mid = ApprovedMission(kDefs, {"--no-gitignore"});
  ASSERT_TRUE(InitGitRepo(Workspace(), false));
  RunOk({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"}, "",
        {{"KESTROM_LR_TEST_MODE", "1"}});
  // With --no-gitignore the transition is what writes this file, so its absence here and its
  // presence for the value "true" below show whether test mode was on.
  EXPECT_FALSE(TryReadTextFile(Workspace() + "/.gitignore"));
  EXPECT_EQ(Log(Workspace()), "");
  EXPECT_EQ(LoadMission(mid)["state"], "EXECUTING");

  // Only exactly "1" is test mode.
  const std::string ws = Root() + "/ws2";
  ASSERT_TRUE(InitGitRepo(ws, true));
  const std::string mid2 = ApprovedMission(kDefs, {"--workspace", ws, "--no-gitignore"});
  RunOk({"mission", "transition", "--mission-id", mid2, "--to", "EXECUTING"}, "",
        {{"KESTROM_LR_TEST_MODE", "true"}});
  EXPECT_TRUE(TryReadTextFile(ws + "/.gitignore"));
}

TEST_F(MissionTransitionTest, WorkspacePathIsNeverInterpreted) {
  const std::string ws = Root() + "/-ws 'single' \"double\" $HOME `x` ;&";
  ASSERT_TRUE(InitGitRepo(ws, false));
  const std::string mid = ApprovedMission(kDefs, {"--workspace", ws});
  Json m = LoadMission(mid);
  // The description becomes the commit body, so a shell on the way would show twice: as changed
  // text in the log and as a file named pwned.
  m["description"] = "Body with $(touch pwned) and `rm -rf x` and \"quotes\"";
  SaveMissionJson(mid, m);
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Git(ws, {"log", "--format=%B"}),
            "Mission: baseline\n\nBody with $(touch pwned) and `rm -rf x` and \"quotes\"\n\n");
  EXPECT_FALSE(TryReadTextFile(ws + "/pwned"));
  EXPECT_FALSE(TryReadTextFile(Workspace() + "/pwned"));
}

TEST_F(MissionTransitionTest, CompletionNeedsEveryMilestoneCompleted) {
  const std::string mid = ExecutingMission();
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "COMPLETED"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Gate check BLOCKED: EXECUTING -> COMPLETED\n"
            "  ✗ all_milestones_completed: 2 milestones not completed\n"
            "  ✗ no_pending_milestones: Some milestones are still in progress\n");

  // Two milestones minus the completed one leaves 1. SUMMARIZING is not completed, yet it does not
  // trip no_pending_milestones, so just one rule is listed.
  SetMilestoneStates(mid, {"COMPLETED", "SUMMARIZING"});
  r = Run({"mission", "transition", "--mission-id", mid, "--to", "COMPLETED"});
  EXPECT_EQ(r.out,
            "Gate check BLOCKED: EXECUTING -> COMPLETED\n"
            "  ✗ all_milestones_completed: 1 milestones not completed\n");

  SetMilestoneStates(mid, {"COMPLETED", "COMPLETED"});
  Json out = ParseJson(
      RunOk({"mission", "transition", "--mission-id", mid, "--to", "COMPLETED", "--json"}));
  EXPECT_EQ(out["data"]["from"], "EXECUTING");
  EXPECT_EQ(out["data"]["to"], "COMPLETED");
  EXPECT_EQ(LoadMission(mid)["state"], "COMPLETED");
  // Without --reason the event still has the key, with an empty string.
  EXPECT_EQ(Events(mid).back()["data"],
            ParseJson(R"({"from": "EXECUTING", "reason": "", "to": "COMPLETED"})"));
}

TEST_F(MissionTransitionTest, FailureNeedsACriticalFailureOrTheTimeout) {
  const std::string mid = ExecutingMission();
  // A failed milestone that is neither critical nor the current one does not fail the mission.
  SetMilestoneStates(mid, {"PENDING", "FAILED"}, /*critical=*/false);
  RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "FAILED", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  Json blocked = ParseJson(r.out);
  EXPECT_EQ(blocked["error"]["code"], "GATE_BLOCKED");
  // Each of the three rules is enough on its own to allow FAILED, so the gate blocks only when all
  // of them fail, and all three are listed.
  ASSERT_EQ(blocked["error"]["details"]["failed_rules"].size(), 3u);
  EXPECT_EQ(blocked["error"]["details"]["failed_rules"][0]["reason"],
            "No critical milestone failures");
  const std::string timeout_reason =
      blocked["error"]["details"]["failed_rules"][1]["reason"].get<std::string>();
  EXPECT_EQ(timeout_reason.rfind("Mission timeout not exceeded: ", 0), 0u) << timeout_reason;
  EXPECT_EQ(blocked["error"]["details"]["failed_rules"][2],
            ParseJson(R"({"name": "current_milestone_failed", "passed": false,
                          "reason": "Current milestone not failed"})"));
  EXPECT_EQ(LoadMission(mid)["state"], "EXECUTING");

  SetMilestoneStates(mid, {"FAILED", "PENDING"}, /*critical=*/true);
  EXPECT_EQ(RunOk({"mission", "transition", "--mission-id", mid, "--to", "FAILED", "--reason",
                   "critical"}),
            "Mission transitioned: EXECUTING -> FAILED\n");
  EXPECT_EQ(LoadMission(mid)["state"], "FAILED");

  // A timed-out mission may fail with no milestone failed.
  const std::string late = ExecutingMission();
  Json m = LoadMission(late);
  // A creation time years back with 60 seconds allowed puts the mission past its timeout, while
  // its milestones stay as ExecutingMission left them.
  m["created_at"] = "2020-01-01T00:00:00Z";
  m["timeout_seconds"] = 60;
  SaveMissionJson(late, m);
  EXPECT_EQ(RunOk({"mission", "transition", "--mission-id", late, "--to", "FAILED"}),
            "Mission transitioned: EXECUTING -> FAILED\n");
}

// The current milestone failed and nothing else can move the mission: it may fail at once
// instead of waiting for its timeout.
TEST_F(MissionTransitionTest, AFailedCurrentMilestoneFailsTheMission) {
  const std::string mid = ExecutingMission();
  const auto ids = PlanIds(mid);
  SetMilestoneStates(mid, {"FAILED", "PENDING"}, /*critical=*/false);
  // gate check reports on the transition without making it, and lists passing rules as well as
  // failing ones. Two of the three fail here and the gate still passes, since one passing rule is
  // enough.
  RunResult r = Run({"gate", "check", "--mission-id", mid, "--transition", "EXECUTING -> FAILED"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(
      r.out.starts_with("Gate Check: EXECUTING -> FAILED\n"
                        "  ✗ critical_milestone_failed (reason: No critical milestone "
                        "failures)\n"
                        "  ✗ mission_timeout (reason: Mission timeout not exceeded: "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  ✓ current_milestone_failed (reason: Current milestone failed: " +
                              ids[0] + ")\nResult: passed\n"))
      << r.out;
  // The next milestone stays out of reach, so FAILED is the way on.
  r = Run({"milestone", "transition", "--milestone-id", ids[1], "--to", "PLANNING"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(RunOk({"mission", "transition", "--mission-id", mid, "--to", "FAILED"}),
            "Mission transitioned: EXECUTING -> FAILED\n");
  EXPECT_EQ(LoadMission(mid)["state"], "FAILED");
}

// A planned milestone whose record is gone or unreadable is not completed.
TEST_F(MissionTransitionTest, AnUnloadableMilestoneKeepsTheMissionFromCompleting) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "missing record" : "undecodable record");
    const std::string mid = ExecutingMission();
    const auto ids = PlanIds(mid);
    // This has to come before the record is damaged, because EditMilestone parses each record it
    // changes. PENDING is lost with the record: the milestone adds 1 to the count of those not
    // completed, but no_pending_milestones does not see it.
    SetMilestoneStates(mid, {"COMPLETED", "PENDING"});
    const std::string file = MissionDirOf(mid) + "/milestones/" + ids[1] + ".json";
    if (remove) {
      ASSERT_EQ(::unlink(file.c_str()), 0);
    } else {
      WriteTextFile(file, "{not json");
    }
    RunResult r = Run({"mission", "transition", "--mission-id", mid, "--to", "COMPLETED"});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out,
              "Gate check BLOCKED: EXECUTING -> COMPLETED\n"
              "  ✗ all_milestones_completed: 1 milestones not completed\n");
    EXPECT_EQ(LoadMission(mid)["state"], "EXECUTING");
  }
}

TEST_F(MissionTransitionTest, UnknownMissionFails) {
  const std::string err =
      RunFail({"mission", "transition", "--mission-id", "mis_20260101_00000000", "--to", "FAILED"});
  // The record is loaded before the transition is judged, so the answer is the read error. Only
  // its start is compared.
  EXPECT_EQ(err.rfind("load mission: read mission file: ", 0), 0u) << err;
}

}  // namespace
}  // namespace kestrom::testing
