// milestone transition against the real binary, with records written straight into the sandbox:
// the checks and their order, both output forms, counters, completion and test mode.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_task_service.h"
#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

// Runs the transition command as a separate process and compares its exit code, output, stored
// records and event log with the expected ones. A test writes its mission and milestone first,
// then takes a Snapshot where a refusal must leave the state untouched, then runs the command.
// RunTestMode needs no desktop app; Run uses the ordinary path, with a FakeTaskService where the
// desktop answer matters, and that service must be scripted before the command asks it. Looping
// tests reuse one sandbox, so they overwrite the records on each pass and must allow for events or
// requests left by earlier passes.
const std::string kMissingMetadata =
    std::string("mission ") + rec::kMissionID +
    " is missing lr_agent_session_id metadata; recreate the mission with `mission create "
    "--lr-agent-session-id <id>`";

// Returns the arguments without the program name and without --json, so a test that wants the JSON
// envelope passes that flag in extra. Extras go after the fixed arguments, in the order given.
std::vector<std::string> Transition(const std::string& to, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"milestone",       "transition", "--milestone-id",
                                   rec::kMilestoneID, "--to",       to};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// An open session entry: ended_at is null and the start time is fixed. Tests that give a milestone
// a child-1 entry expect that id back when the milestone goes to FAILED, since no new session is
// made then.
json SessionRecord(const std::string& phase, const std::string& id) {
  return {{"phase", phase},
          {"session_id", id},
          {"started_at", "2025-01-01T10:00:00Z"},
          {"ended_at", nullptr}};
}

// The desktop app may answer late. Meanwhile the mission's other writers go on, and what they
// saved is not overwritten by the late answer: the transition applies its own change to the
// milestone as it is then, while it is still in the state the transition started from, and
// saves nothing (saying so) once it is not.
TEST_F(TransitionTest, DesktopExchangeHoldsNoLockAndAppliesItsChangeToTheCurrentRecord) {
  // Both passes start from the same PLANNING record and differ in what happens while the answer is
  // held back: another command saves a new plan, or the state itself changes.
  for (const bool state_changed : {false, true}) {
    SCOPED_TRACE(state_changed ? "state changed meanwhile" : "plan changed meanwhile");
    // A new service for each pass starts with no recorded requests. With a shared one, the polling
    // loop below would find the first pass's send and go on before the second command had sent
    // anything.
    FakeTaskService service;
    const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()},
                              {"KESTROM_LR_LOCK_TIMEOUT_MS", "10000"}};
    json m = rec::Milestone("PLANNING");
    m["sessions"] = {SessionRecord("plan", "child-1")};
    m["plan"] = {
        {"content", "1. Start.\n"}, {"approved", true}, {"created_at", "2025-01-01T10:00:00Z"}};
    Write(Mission(), m);
    // The log is not cleared between passes and the first pass adds one event, so the second pass
    // compares with this text instead of expecting an empty log. The fallback covers the first
    // pass, when there may be no log file yet.
    const std::string events_before = TryReadTextFile(EventsPath()).value_or("");
    // The send stays unanswered until Release("answer") and then ends with code 0. This holds the
    // command in the middle of its exchange for as long as the test needs.
    service.Script({"message", "send"}, {Await("answer"), End(0)});

    // The thread writes this result through a reference, so it must not be read before the join
    // below.
    RunResult slow;
    std::thread transition(
        [&] { slow = Run(Transition("IMPLEMENTING", {"--model", "model-x"}), "", env); });
    bool sent = false;
    // Polls up to 1000 times with 10 ms pauses, so it gives up after about 10 seconds. The other
    // writer must not start earlier, or its change could land before the exchange and the test
    // would prove nothing.
    for (int i = 0; i < 1000 && !sent; ++i) {
      for (const auto& request : service.Requests()) {
        sent = sent || (request.argv.size() >= 2 && request.argv[1] == "send");
      }
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A non-fatal check on purpose of control flow: an ASSERT would return from the test while the
    // thread is still joinable, and destroying a joinable std::thread ends the whole process.
    EXPECT_TRUE(sent) << "the phase message never reached the desktop app";

    if (state_changed) {
      // A person's edit of the record: the transition no longer starts where it was.
      json edited = StoredMilestone();
      // The edit starts from the stored record, so any pending_exchange note the running
      // transition left there stays in it. The check after the join then shows that the note is
      // cleared even when the transition itself is refused.
      edited["state"] = "FAILED";
      rec::WriteMilestone(*this, edited);
    } else {
      // A writer of the same milestone is not kept waiting by the pending answer.
      WriteTextFile(Root() + "/plan.md", "1. Do it.\n");
      // This command has to finish while the first one is still waiting, because the release comes
      // later. If the waiting transition held the milestone's lock, this run could not succeed.
      const RunResult other = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID,
                                   "--plan-file", Root() + "/plan.md"},
                                  "", env);
      EXPECT_EQ(other.exit_code, 0) << Describe(other);
    }

    // The release must come before the join; otherwise the join would wait for a command that is
    // itself waiting for this answer.
    service.Release("answer");
    transition.join();
    const json stored = StoredMilestone();
    EXPECT_FALSE(stored.contains("pending_exchange")) << stored.dump();
    if (state_changed) {
      // The message names the child session because the phase message has already been delivered
      // there, although the record shows no trace of it.
      ExpectCommandError(slow, std::string("milestone ") + rec::kMilestoneID +
                                   " changed while the desktop app was answering; nothing saved "
                                   "(child session child-1)");
      EXPECT_EQ(stored["state"], "FAILED");
      EXPECT_EQ(stored["sessions"].size(), 1u);
      EXPECT_EQ(TryReadTextFile(EventsPath()).value_or(""), events_before);
    } else {
      EXPECT_EQ(slow.exit_code, 0) << Describe(slow);
      EXPECT_EQ(stored["state"], "IMPLEMENTING");
      // The other writer's plan stays, beside this transition's session record.
      EXPECT_EQ(stored["plan"]["content"], "1. Do it.\n");
      // One entry is the original plan session and the second is the one this transition adds. For
      // a target other than VERIFYING the recorded phase is the state name itself.
      ASSERT_EQ(stored["sessions"].size(), 2u);
      EXPECT_EQ(stored["sessions"][1]["phase"], "IMPLEMENTING");
      ASSERT_EQ(Events().size(), 1u);
      EXPECT_EQ(Events()[0]["data"]["to"], "IMPLEMENTING");
    }
  }
}

TEST_F(TransitionTest, MissingRoutingMetadataIsReportedBeforeAnyOtherCheck) {
  // An absent key, an empty string, a number and a null are all reported as missing, so a value of
  // the wrong type gets the same message as no value.
  const std::vector<json> metadata = {json::object(),
                                      {{"lr_agent_session_id", ""}},
                                      {{"lr_agent_session_id", 7}},
                                      {{"lr_agent_session_id", nullptr}}};
  for (const json& meta : metadata) {
    SCOPED_TRACE(meta.dump());
    json mission = Mission();
    mission["metadata"] = meta;
    Write(mission, rec::Milestone("PENDING"));
    const StateSnapshot before = Snapshot();

    // Text mode: an ordinary error, even ahead of the missing --phase.
    ExpectCommandError(RunTestMode(Transition("VERIFYING")), kMissingMetadata);

    // With --json this refusal exits with 0 and reports the failure in the envelope. A caller has
    // to read the success field, as the exit code does not show it.
    RunResult r = RunTestMode(Transition("PLANNING", {"--json"}));
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(
        ParseOut(r.out),
        json({{"success", false},
              {"error", {{"code", "MISSING_MISSION_METADATA"}, {"message", kMissingMetadata}}}}));
    // The snapshot was taken before both runs, so one comparison covers the text form and the JSON
    // form.
    EXPECT_EQ(Snapshot(), before);
  }
}

// The source states include VERIFYING, where the command would be a re-send rather than a state
// change; the sub-phase is checked in the same way there.
TEST_F(TransitionTest, VerificationSubPhaseIsCheckedForAnySourceState) {
  struct Case {
    std::string state;
    std::vector<std::string> phase_args;
    std::string error;
  };
  // An empty --phase gets the same message as an absent one, and matching is case-sensitive, so
  // "Test" is refused. The newline in "lint\n" comes back as a visible escape, which keeps the
  // error on one line.
  const std::vector<Case> cases = {
      {"PENDING", {}, "--phase is required with --to VERIFYING (use test, review, or visual)"},
      {"VERIFYING",
       {"--phase", ""},
       "--phase is required with --to VERIFYING (use test, review, or visual)"},
      {"IMPLEMENTING",
       {"--phase", "regression"},
       "invalid --phase \"regression\": the regression sub-phase was removed and merged into "
       "\"test\" (run --phase test instead)"},
      {"FIXING", {"--phase", "Test"}, "invalid --phase \"Test\" (supported: test, review, visual)"},
      {"VERIFYING",
       {"--phase", "lint\n"},
       "invalid --phase \"lint\\n\" (supported: test, review, visual)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.error);
    Write(Mission(), rec::Milestone(c.state));
    const StateSnapshot before = Snapshot();
    std::vector<std::string> extra = c.phase_args;
    extra.push_back("--json");  // not a coded refusal: no envelope
    ExpectCommandError(RunTestMode(Transition("VERIFYING", extra)), c.error);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(TransitionTest, PhaseIsIgnoredAndTargetMatchedExactlyOtherwise) {
  Write(Mission(), rec::Milestone("PENDING"));
  // Lower-case target: not VERIFYING, so no sub-phase check, and no such transition.
  ExpectCommandError(RunTestMode(Transition("verifying")),
                     "invalid transition: PENDING -> verifying");

  // The refused command above left the milestone in PENDING, so this one can still start from
  // there. Its --phase has no effect: the session is recorded as PLANNING, not as verify-visual.
  RunResult r = RunTestMode(Transition("PLANNING", {"--phase", "visual"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json sessions = StoredMilestone()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["phase"], "PLANNING");

  json done = rec::Milestone("COMPLETED");
  Write(Mission(), done);
  const StateSnapshot before = Snapshot();
  ExpectCommandError(RunTestMode(Transition("PLANNING")),
                     "invalid transition: COMPLETED -> PLANNING");
  EXPECT_EQ(Snapshot(), before);
}

// "test" ran and failed, "review" never ran, and the fix budget (3) is used up.
json ExhaustedMilestone() {
  json m = rec::Milestone("VERIFYING");
  m["verification"]["results"] = {{"test", rec::Verdict(false, true)}};
  // Three attempts equal the limit shown as 3/3 in the gate's message, so one more fix is refused.
  m["fix_attempts"] = 3;
  m["sessions"] = {SessionRecord("plan", "child-1"), SessionRecord("verify-test", "child-1")};
  return m;
}

TEST_F(TransitionTest, BlockedGateInBothFormsWritesNothing) {
  Write(Mission(), ExhaustedMilestone());
  const StateSnapshot before = Snapshot();

  // Outside test mode too: a blocked gate reaches no session operation.
  RunResult text = Run(Transition("FIXING"));
  // The gate lists both failed rules rather than stopping at the first. The list goes to stdout
  // ahead of the final error, which is why the error check that follows has to allow output there.
  EXPECT_EQ(text.out,
            "Gate check BLOCKED: VERIFYING -> FIXING\n"
            "  ✗ review_failed: review passed or not executed\n"
            "  ✗ fix_budget_remaining: Fix budget exhausted: 3/3 used\n");
  ExpectCommandError(text, "gate check failed", /*allow_stdout=*/true);

  RunResult r = Run(Transition("FIXING", {"--json"}));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ParseOut(r.out),
            json({{"success", false},
                  {"error",
                   {{"code", "GATE_BLOCKED"},
                    {"message", "Cannot transition VERIFYING -> FIXING: gate check failed"},
                    {"details",
                     {{"failed_rules",
                       {{{"name", "review_failed"},
                         {"passed", false},
                         {"reason", "review passed or not executed"}},
                        {{"name", "fix_budget_remaining"},
                         {"passed", false},
                         {"reason", "Fix budget exhausted: 3/3 used"}}}}}}}}}));
  // Checked on the raw text because parsing would turn the escape back into ">" and hide the
  // difference. The writer must escape that character inside JSON strings.
  EXPECT_NE(r.out.find("VERIFYING -\\u003e FIXING"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(), before);

  // The budget is spent, so the way out is FAILED; no session operation there either.
  RunResult failed = Run(Transition("FAILED", {"--reason", "budget spent"}));
  ASSERT_EQ(failed.exit_code, 0) << Describe(failed);
  // The second line is printed although nothing was created: the id is that of the existing child
  // session, and the session list checked below still has its two entries.
  EXPECT_EQ(failed.out, "Milestone transitioned: VERIFYING -> FAILED\nSession created: child-1\n");
  json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "FAILED");
  EXPECT_EQ(stored["fix_attempts"], 3);
  EXPECT_EQ(stored["sessions"].size(), 2u);
  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "milestone.state_changed");
  EXPECT_EQ(events[0]["milestone_id"], rec::kMilestoneID);
  EXPECT_EQ(events[0]["data"], json({{"from", "VERIFYING"},
                                     {"to", "FAILED"},
                                     {"reason", "budget spent"},
                                     {"session_id", "child-1"}}));
}

TEST_F(TransitionTest, CountersAndTestModeRecords) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> extra;
    long long fix_before;
    long long fix_after;
    long long round_before;
    long long round_after;
    std::string recorded_phase;
  };
  // Entering FIXING uses up an attempt (1 becomes 2) and keeps the round. Going from FIXING to
  // VERIFYING opens a new round (0 becomes 1) and keeps the attempts. The first verification after
  // IMPLEMENTING changes neither counter.
  const std::vector<Case> cases = {
      {"VERIFYING", "FIXING", {}, 1, 2, 1, 1, "FIXING"},
      {"FIXING", "VERIFYING", {"--phase", "test"}, 1, 1, 0, 1, "verify-test"},
      {"IMPLEMENTING", "VERIFYING", {"--phase", "review"}, 0, 0, 0, 0, "verify-review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    json m = rec::Milestone(c.from);
    // A failed test recorded in the milestone's current verification round.
    json verdict = rec::Verdict(false, true);
    if (c.round_before != 0) verdict["round"] = c.round_before;
    m["verification"]["results"] = {{"test", verdict}};
    m["fix_attempts"] = c.fix_before;
    m["verify_round"] = c.round_before;
    // Thirty seconds is well inside the default 7200-second implementation limit, so the
    // IMPLEMENTING case is not blocked by the timeout gate.
    m["updated_at"] = rec::SecondsAgo(30);
    Write(Mission(), m);
    // Clears the previous case's event, since each pass expects exactly one.
    RemoveAll(EventsPath());

    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--reason", "why", "--json"});
    RunResult r = RunTestMode(Transition(c.to, extra));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    json stored = StoredMilestone();
    EXPECT_EQ(stored["state"], c.to);
    EXPECT_EQ(stored["fix_attempts"], c.fix_after);
    EXPECT_EQ(stored["verify_round"], c.round_after);
    ASSERT_EQ(stored["sessions"].size(), 1u);
    const json& record = stored["sessions"][0];
    EXPECT_EQ(record["phase"], c.recorded_phase);
    const std::string id = record["session_id"];
    // The id is built from the target state, not the sub-phase: a record whose phase is
    // verify-test still has a VERIFYING id.
    EXPECT_TRUE(IsTestSessionID(id, c.to)) << id;
    EXPECT_EQ(record["ended_at"], nullptr);
    EXPECT_EQ(ParseOut(r.out), json({{"success", true},
                                     {"data",
                                      {{"from", c.from},
                                       {"to", c.to},
                                       {"timestamp", stored["updated_at"]},
                                       {"session_id", id}}}}));
    std::vector<json> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"],
              json({{"from", c.from}, {"to", c.to}, {"reason", "why"}, {"session_id", id}}));
  }
}

TEST_F(TransitionTest, CompletionMovesTheMissionOnOnlyFromItsCurrentMilestone) {
  struct Case {
    long long current;
    std::vector<std::string> extra;
    long long index_after;
    bool mission_saved;
  };
  // The milestone has index 2. When the mission is at 2, completion moves it to 3. When the
  // mission is at 1, the index stays and the mission file is not touched, unless --model is given:
  // then the file is saved with the index still 1.
  const std::vector<Case> cases = {
      {2, {}, 3, true},
      {1, {}, 1, false},
      {1, {"--model", "m-1"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    json mission = Mission("EXECUTING", c.current);
    json m = rec::Milestone("SUMMARIZING", 2);
    m["output_summary"] = "Storage done.";
    Write(mission, m);
    // Kept as raw text, so that even a rewrite that changed just a timestamp would count as a
    // save.
    const std::string mission_before = ReadTextFile(MissionPath());

    RunResult r = RunTestMode(Transition("COMPLETED", c.extra));
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(
        r.out.starts_with("Milestone transitioned: SUMMARIZING -> COMPLETED\n"
                          "Session created: test_session_COMPLETED_"))
        << r.out;
    EXPECT_EQ(StoredMilestone()["state"], "COMPLETED");
    const std::string mission_after = ReadTextFile(MissionPath());
    EXPECT_EQ(mission_after != mission_before, c.mission_saved);
    EXPECT_EQ(StoredMission()["current_milestone_index"], c.index_after);
  }
}

TEST_F(TransitionTest, ResendInTestModeRecordsTheSubPhase) {
  json m = rec::Milestone("VERIFYING");
  m["verify_round"] = 1;
  m["fix_attempts"] = 1;
  m["sessions"] = {SessionRecord("verify-test", "test_session_VERIFYING_20250101_100000")};
  // A fixed old time, so the later check can tell that the re-send refreshed updated_at while the
  // state and both counters stayed as they were.
  m["updated_at"] = "2025-01-01T10:00:00Z";
  Write(Mission(), m);

  RunResult r = RunTestMode(Transition("VERIFYING", {"--phase", "review"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "Verify phase sent: review\n");
  json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "VERIFYING");
  EXPECT_EQ(stored["verify_round"], 1);
  EXPECT_EQ(stored["fix_attempts"], 1);
  EXPECT_NE(stored["updated_at"], "2025-01-01T10:00:00Z");
  ASSERT_EQ(stored["sessions"].size(), 2u);
  EXPECT_EQ(stored["sessions"][1]["phase"], "verify-review");
  EXPECT_TRUE(IsTestSessionID(stored["sessions"][1]["session_id"], "VERIFYING"))
      << stored["sessions"][1];
  EXPECT_FALSE(TryReadTextFile(EventsPath()).has_value()) << "no event for a re-send";

  r = RunTestMode(Transition("VERIFYING", {"--phase", "visual", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // A re-send has its own JSON shape, with state and phase in place of from, to, timestamp and
  // session_id.
  EXPECT_EQ(ParseOut(r.out),
            json({{"success", true}, {"data", {{"state", "VERIFYING"}, {"phase", "visual"}}}}));

  // The recorded sub-phase is what update-verification asks for.
  r = RunTestMode({"milestone", "update-verification", "--milestone-id", rec::kMilestoneID,
                   "--type", "review", "--result", "passed"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "Verification updated: review = true\n");
}

TEST_F(TransitionTest, ImplementationTimeoutLeadsToFailed) {
  FakeTaskService service;
  const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}};
  // The elapsed time is measured from updated_at, so seconds_ago decides which side of the limit
  // the milestone is on. The metadata can replace the default limit through timeout_seconds.
  auto implementing = [](long long seconds_ago, json metadata) {
    json m = rec::Milestone("IMPLEMENTING");
    m["updated_at"] = rec::SecondsAgo(seconds_ago);
    m["metadata"] = std::move(metadata);
    m["sessions"] = {SessionRecord("plan", "child-1"), SessionRecord("IMPLEMENTING", "child-1")};
    return m;
  };

  // Within the limit: no way to FAILED.
  Write(Mission(), implementing(10, json::object()));
  StateSnapshot before = Snapshot();
  RunResult r = Run(Transition("FAILED"), "", env);
  // The star stands for the elapsed seconds, which depend on how quickly the command runs.
  EXPECT_TRUE(MatchesWithDigits(
      "Gate check BLOCKED: IMPLEMENTING -> FAILED\n"
      "  ✗ implementation_timeout: Implementation timeout not exceeded: *s < 7200s\n",
      r.out))
      << r.out;
  ExpectCommandError(r, "gate check failed", /*allow_stdout=*/true);
  EXPECT_EQ(Snapshot(), before);

  // Past the default limit the milestone can no longer be verified, but it can fail.
  Write(Mission(), implementing(7300, json::object()));
  before = Snapshot();
  // At 7300 seconds against a limit of 7200 the two timeout rules swap: the one guarding VERIFYING
  // now blocks, and the one guarding FAILED lets the next command through from the same record.
  r = Run(Transition("VERIFYING", {"--phase", "test", "--json"}), "", env);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json blocked = ParseOut(r.out)["error"]["details"]["failed_rules"];
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["name"], "implementation_not_timeout");
  EXPECT_EQ(Snapshot(), before);

  r = Run(Transition("FAILED", {"--reason", "took too long", "--json"}), "", env);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "FAILED");
  EXPECT_EQ(stored["sessions"].size(), 2u);
  EXPECT_EQ(ParseOut(r.out), json({{"success", true},
                                   {"data",
                                    {{"from", "IMPLEMENTING"},
                                     {"to", "FAILED"},
                                     {"timestamp", stored["updated_at"]},
                                     {"session_id", "child-1"}}}}));
  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], json({{"from", "IMPLEMENTING"},
                                     {"to", "FAILED"},
                                     {"reason", "took too long"},
                                     {"session_id", "child-1"}}));

  // A limit from the metadata (a JSON number) counts. The only task-service calls were the
  // model detections of the two transitions that passed their gate.
  Write(Mission(), implementing(61, {{"timeout_seconds", 60}}));
  // 61 seconds is over the mission-independent limit of 60 set on this milestone but far below the
  // default 7200, so this passes only if the metadata value is used.
  r = Run(Transition("FAILED"), "", env);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(StoredMilestone()["state"], "FAILED");
  const std::vector<std::string> detect = {"message", "list",    "--task-id", "lr-1",    "--source",
                                           "user",    "--order", "desc",      "--limit", "5"};
  const auto requests = service.Requests();
  // Four commands ran with this service and the two blocked ones asked it nothing, so the gate is
  // evaluated before the model is looked up.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.argv, detect);
}

// COMPLETED and FAILED send nothing to the child session, but the session creator is made for
// them as for every other transition: its model detection asks the LR Agent's session, and a
// failed detection warns. A model from --model or from the mission needs no detection.
TEST_F(TransitionTest, CompletingOrFailingDetectsTheModelAsEveryTransitionDoes) {
  // Completion commits in the workspace, and stderr is compared exactly below, so the repository
  // and a git identity must be in place beforehand.
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));
  FakeTaskService service;
  json newest;
  newest["body"]["agentModel"] = "model-x";
  service.Script({"message", "list", "--task-id", "lr-1"},
                 {Stdout(json({{"messages", {newest}}}).dump()), End(0)});
  const std::vector<std::string> detect = {"message", "list",    "--task-id", "lr-1",    "--source",
                                           "user",    "--order", "desc",      "--limit", "5"};
  auto summarizing = [] {
    json m = rec::Milestone("SUMMARIZING");
    m["output_summary"] = "done";
    m["sessions"] = {SessionRecord("plan", "child-1")};
    return m;
  };
  auto timed_out = [] {
    json m = rec::Milestone("IMPLEMENTING");
    m["updated_at"] = rec::SecondsAgo(7300);
    m["sessions"] = {SessionRecord("plan", "child-1")};
    return m;
  };
  // Nothing creates this file, so opening it fails and the service cannot be reached. The
  // transition still succeeds and prints the warning.
  const std::string missing_discovery = Root() + "/no-discovery.json";
  const struct {
    std::string label;
    json milestone;
    std::string to;
    std::vector<std::string> extra;
    json mission_metadata;
    std::string discovery;
    size_t detections;
    std::string err;
  } cases[] = {
      {"completed", summarizing(), "COMPLETED", {}, json::object(), service.DiscoveryFile(), 1, ""},
      {"failed", timed_out(), "FAILED", {}, json::object(), service.DiscoveryFile(), 1, ""},
      {"failed, service unreachable",
       timed_out(),
       "FAILED",
       {},
       json::object(),
       missing_discovery,
       0,
       "Warning: failed to detect LR Agent model: kestrom task IPC failed: connect failed: read "
       "task IPC discovery file failed: open " +
           missing_discovery + ": no such file or directory\n"},
      {"completed with --model",
       summarizing(),
       "COMPLETED",
       {"--model", "m"},
       json::object(),
       service.DiscoveryFile(),
       0,
       ""},
      {"failed, model in the mission",
       timed_out(),
       "FAILED",
       {},
       json({{"model", "k1"}}),
       service.DiscoveryFile(),
       0,
       ""},
  };
  // The service is shared by the cases and its request list keeps growing. The expected totals are
  // 1, 2, 2, 2 and 2, and the inner loop looks just at the requests added by the current case.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json mission = Mission();
    // Merged key by key, because replacing the whole object would drop lr_agent_session_id and the
    // command would be refused for missing metadata.
    for (const auto& [key, value] : c.mission_metadata.items()) mission["metadata"][key] = value;
    Write(mission, c.milestone);
    // Something for the completion's commit, so git has nothing to warn about.
    WriteTextFile(Workspace() + "/" + c.label, "work");
    RunResult r =
        Run(Transition(c.to, c.extra), "", {{"KESTROM_TASK_DISCOVERY_FILE", c.discovery}});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(StoredMilestone()["state"], c.to);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), seen + c.detections);
    for (size_t i = seen; i < requests.size(); ++i) EXPECT_EQ(requests[i].argv, detect);
    seen = requests.size();
    // A detected model is only used, never stored.
    if (c.mission_metadata.empty()) {
      // The case run with --model passes through here too, so a model given on the command line
      // does not end up under this key either.
      EXPECT_FALSE(StoredMission()["metadata"].contains("model"));
    }
  }
}

TEST_F(TransitionTest, FailedSessionOperationSavesNothing) {
  FakeTaskService service;
  const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}};
  service.Script({"message", "list", "--task-id", "lr-1"}, {Stdout(R"({"messages": []})"), End(0)});
  // The call exits with 0 and reports its failure in the body, so the exit code alone is not
  // enough to accept a created session. The send scripted next fails the other way, through exit
  // code 2.
  service.Script({"task", "create"},
                 {Stdout(R"({"success": false, "error": "no capacity"})"), End(0)});
  service.Script({"message", "send"}, {Stderr("session gone"), End(2)});

  Write(Mission(), rec::Milestone("PENDING"));
  StateSnapshot before = Snapshot();
  ExpectCommandError(Run(Transition("PLANNING"), "", env),
                     "create session: task create failed: no capacity");
  // An exchange is noted in the milestone record while it runs, so an unchanged snapshot also
  // means that the note was taken out again after the failure.
  EXPECT_EQ(Snapshot(), before);

  json fixing = rec::Milestone("FIXING");
  fixing["fix_attempts"] = 1;
  fixing["sessions"] = {SessionRecord("plan", "child-1")};
  Write(Mission(), fixing);
  before = Snapshot();
  // The service's stderr appears twice, once as the reason and once in the captured output. The
  // prefix names the step that failed, and the attempt to open a new verification round leaves no
  // trace in the record.
  ExpectCommandError(Run(Transition("VERIFYING", {"--phase", "test"}), "", env),
                     "send verify phase message: message send failed: kestrom task IPC exited "
                     "with code 2: session gone (stderr: session gone, stdout: )");
  EXPECT_EQ(Snapshot(), before);

  // The re-send mode saves nothing either when its send fails.
  json verifying = rec::Milestone("VERIFYING");
  verifying["sessions"] = {SessionRecord("plan", "child-1")};
  Write(Mission(), verifying);
  before = Snapshot();
  ExpectCommandError(Run(Transition("VERIFYING", {"--phase", "review"}), "", env),
                     "send verify phase message: message send failed: kestrom task IPC exited "
                     "with code 2: session gone (stderr: session gone, stdout: )");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace kestrom::testing
