// A mission of three milestones (the third depending on the first two) driven through its whole
// life by the real binary: once in test mode, once against the fake desktop task service with a
// real git repository as workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrom-lr/context/prompt_builder.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/fake_task_service.h"
#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

using Argv = std::vector<std::string>;
using ::testing::HasSubstr;

// This text comes back word for word in the planning prompts expected for M1 and M3.
constexpr const char* kMissionPlan = "# Plan\n\nCore first, then the CLI, then the guide.\n";

// Positions in this array are the indexes used throughout the tests, and depends_on counts from 0
// too, so Docs waits for Core and CLI. Docs names "test" as its one verifier, while the other two
// name none and are taken through both test and review. The complexity sets the fix budget the
// tests expect: 3 attempts for medium, 2 for low.
constexpr const char* kMilestonesFile = R"([
  {"name": "Core", "description": "Build the core library", "complexity": "medium",
   "acceptance_criteria": ["parses input"]},
  {"name": "CLI", "description": "Command-line front end", "complexity": "low"},
  {"name": "Docs", "description": "Write the user guide", "complexity": "low",
   "depends_on": [0, 1], "verifiers": ["test"]}
])";

// One "milestone.state_changed" event, reduced to what the life cycle decides.
struct Change {
  std::string milestone_id;
  std::string from;
  std::string to;
  std::string session_id;
  std::string reason;
  // Compares all five fields, so that whole event sequences can be checked with a single
  // EXPECT_EQ.
  bool operator==(const Change&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print a readable line
// for each event when a comparison fails.
void PrintTo(const Change& c, std::ostream* os) {
  *os << c.milestone_id << " " << c.from << "->" << c.to << " [" << c.session_id << "] "
      << c.reason;
}

// Holds one mission and the commands that drive it. StartMission fills mission_id_ and ids_, and
// the path, record and transition helpers depend on them, so it has to run first. The helpers take
// a milestone by its index m, 0 to 2, and not by its identifier.
class LifeCycleTest : public TransitionTest {
 protected:
  // mission create, the two plan documents, approve-plan and EXECUTING, as the LR Agent does it.
  void StartMission(const EnvOverrides& env) {
    RunResult r = Run({"mission", "create", "--description", "Build the tool",
                       "--lr-agent-session-id", "lr-1", "--json"},
                      "", env);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    // WorkspaceDir is built from this identifier, so it must be known before the two documents are
    // written, and approve-plan then reads them from that directory.
    mission_id_ = ParseOut(r.out)["data"]["mission_id"];
    WriteTextFile(WorkspaceDir() + "/mission-plan.md", kMissionPlan);
    WriteTextFile(WorkspaceDir() + "/milestones.json", kMilestonesFile);
    r = Run({"mission", "approve-plan", "--mission-id", mission_id_, "--json"}, "", env);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    // The identifiers are expected in the order of milestones.json, which is what lets ids_[m]
    // stand for the milestone at index m.
    ids_ = ParseOut(r.out)["data"]["milestone_ids"].get<std::vector<std::string>>();
    ASSERT_EQ(ids_.size(), 3u);
    r = Run({"mission", "transition", "--mission-id", mission_id_, "--to", "EXECUTING"}, "", env);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
  }

  std::string WorkspaceDir() const { return Workspace() + "/.kestrom/lr/" + mission_id_; }
  std::string DocDir(int m) const {
    // Directory names count from 1 with two digits, so index 0 is M01-Core. The names of child
    // tasks use the short form, M1-Core.
    static const char* const kDirs[] = {"M01-Core", "M02-CLI", "M03-Docs"};
    return WorkspaceDir() + "/milestones/" + kDirs[m];
  }
  std::string RecordPath(int m) const {
    return StateDir() + "/" + mission_id_ + "/milestones/" + ids_[m] + ".json";
  }
  std::string MissionFile() const { return StateDir() + "/" + mission_id_ + "/mission.json"; }
  std::string EventFile() const { return StateDir() + "/" + mission_id_ + "/events.jsonl"; }

  json Record(int m) const { return ParseOut(ReadTextFile(RecordPath(m))); }
  json MissionRecord() const { return ParseOut(ReadTextFile(MissionFile())); }

  // Returns the result unchecked, because some tests expect the transition to be refused. MoveOk
  // adds the checks for those that must succeed.
  RunResult Move(int m, const std::string& to, Argv extra, const EnvOverrides& env) const {
    Argv args = {"milestone", "transition", "--milestone-id", ids_[m], "--to", to};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, "", env);
  }
  // A transition that must succeed; returns its stdout.
  std::string MoveOk(int m, const std::string& to, Argv extra, const EnvOverrides& env) const {
    RunResult r = Move(m, to, std::move(extra), env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "") << "no warnings expected";
    return r.out;
  }
  void Verdict(int m, const std::string& type, const std::string& result,
               const EnvOverrides& env) const {
    RunResult r = Run({"milestone", "update-verification", "--milestone-id", ids_[m], "--type",
                       type, "--result", result},
                      "", env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    // The command takes the words passed and failed but reports the stored flag, hence true or
    // false here.
    EXPECT_EQ(r.out, "Verification updated: " + type + " = " +
                         (result == "passed" ? "true" : "false") + "\n");
  }
  void UpdatePlan(int m, const std::string& text, const EnvOverrides& env) const {
    // Written to the sandbox root and handed over by path, so that the plan reaches the
    // milestone's own documents through the command and not through the test.
    const std::string file = Root() + "/plan-" + std::to_string(m) + ".md";
    WriteTextFile(file, text);
    RunResult r =
        Run({"milestone", "update-plan", "--milestone-id", ids_[m], "--plan-file", file}, "", env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
  }

  std::vector<std::string> Phases(int m) const {
    std::vector<std::string> phases;
    // The record is kept in a named variable because looping over Record(m)["sessions"] directly
    // would leave the loop with a reference into a destroyed temporary.
    const json record = Record(m);
    for (const json& s : record["sessions"]) phases.push_back(s["phase"]);
    return phases;
  }

  std::vector<Change> Changes() const {
    std::vector<Change> changes;
    // The log holds other event types as well. Just the state changes are kept, in the order of
    // the log, so the result can be compared with a sequence built during the test.
    for (json& e : ReadEventLog(EventFile())) {
      if (e["event_type"] != "milestone.state_changed") continue;
      changes.push_back({e["milestone_id"], e["data"]["from"], e["data"]["to"],
                         e["data"]["session_id"], e["data"]["reason"]});
    }
    return changes;
  }

  std::string mission_id_;
  // Indexed by position in kMilestonesFile.
  std::vector<std::string> ids_;
};

// Builds an entry of failed_rules in the shape the command's JSON gives it, so a whole list of
// refused rules can be compared at once.
json FailedRule(const std::string& name, const std::string& reason) {
  return {{"name", name}, {"passed", false}, {"reason", reason}};
}

// The session identifier a transition printed on its "Session created: " line.
std::string ReportedSession(const std::string& out) {
  // The marker is 17 characters long. For "Session created: task-m1\n" it is found at 0 and the
  // newline at 24, so 24 - 0 - 17 = 7 characters are returned, "task-m1". If no newline follows,
  // the length becomes huge and substr stops at the end of the text.
  const std::string marker = "Session created: ";
  const auto pos = out.find(marker);
  if (pos == std::string::npos) return "";
  return out.substr(pos + marker.size(), out.find('\n', pos) - pos - marker.size());
}

TEST_F(LifeCycleTest, TestModeRunsTheWholeMissionWithoutGitOrTaskService) {
  // The service is running and can be found through the environment, although test mode must not
  // use it. Without it, the check at the end for no requests would prove nothing.
  FakeTaskService service;
  EnvOverrides env = kTestMode;
  env["KESTROM_TASK_DISCOVERY_FILE"] = service.DiscoveryFile();
  // Likewise, the repository has an identity and could take commits, so an empty history at the
  // end is due to test mode and not to a missing setup.
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));
  StartMission(env);

  std::vector<Change> expected;
  // Runs one transition and remembers the event it must have logged.
  auto step = [&](int m, const std::string& from, const std::string& to, Argv extra = {}) {
    const std::string out = MoveOk(m, to, std::move(extra), env);
    const std::string id = ReportedSession(out);
    // The identifier is cut out of the output and then put back into the expected text, so this
    // checks everything around it. Its form is checked separately against the target state.
    EXPECT_EQ(out,
              "Milestone transitioned: " + from + " -> " + to + "\nSession created: " + id + "\n");
    EXPECT_TRUE(IsTestSessionID(id, to)) << out;
    expected.push_back({ids_[m], from, to, id, ""});
  };

  // The milestone with dependencies cannot start before its turn.
  RunResult early = Move(2, "PLANNING", {"--json"}, env);
  EXPECT_EQ(early.exit_code, 0) << Describe(early);
  EXPECT_EQ(ParseOut(early.out)["error"]["details"]["failed_rules"],
            json::array({FailedRule("is_current_milestone",
                                    "Not current milestone (index 2, current 0)")}));

  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    step(m, "PENDING", "PLANNING");
    // No plan is harvested in test mode, so one is recorded by command before the milestone moves
    // on.
    UpdatePlan(m, "Plan " + std::to_string(m) + "\n", env);
    step(m, "PLANNING", "IMPLEMENTING");
    step(m, "IMPLEMENTING", "VERIFYING", {"--phase", "test"});
    if (m == 0) {
      // A second sub-phase, then a failed test and one round of fixing.
      RunResult r = Move(m, "VERIFYING", {"--phase", "review"}, env);
      EXPECT_EQ(r.out, "Verify phase sent: review\n") << Describe(r);
      Verdict(m, "test", "failed", env);
      Verdict(m, "review", "passed", env);
      step(m, "VERIFYING", "FIXING");
      step(m, "FIXING", "VERIFYING", {"--phase", "test"});
      // The review from before the fix is stale: the fixed code is reviewed again.
      r = Move(m, "VERIFYING", {"--phase", "review"}, env);
      EXPECT_EQ(r.out, "Verify phase sent: review\n") << Describe(r);
      Verdict(m, "review", "passed", env);
    } else if (m == 1) {
      // Milestone 2 is absent from both branches: its verifiers list names just the test, so it
      // can go on without a review.
      RunResult r = Move(m, "VERIFYING", {"--phase", "review"}, env);
      EXPECT_EQ(r.exit_code, 0) << Describe(r);
      Verdict(m, "review", "passed", env);
    }
    // Shared by the three milestones. For the first one it is the verdict of the second test run,
    // after the failed one led to a fix.
    Verdict(m, "test", "passed", env);
    step(m, "VERIFYING", "SUMMARIZING");

    // Test mode harvests nothing: without a summary document the milestone cannot complete;
    // the summary the child would have written into the workspace is taken as recorded.
    RunResult blocked = Move(m, "COMPLETED", {}, env);
    EXPECT_EQ(blocked.exit_code, 1) << Describe(blocked);
    EXPECT_THAT(blocked.out, HasSubstr("output_summary_exists"));
    const std::string summary = "Milestone " + std::to_string(m + 1) + " done.";
    // The blank line before the text and the newline after it are there to be trimmed: the record
    // below must hold the bare summary.
    WriteTextFile(DocDir(m) + "/summary.md", "\n" + summary + "\n");

    step(m, "SUMMARIZING", "COMPLETED");
    EXPECT_EQ(Record(m)["output_summary"], summary);
    // Completing a milestone moves the mission to the next one. After the last it is 3, one past
    // the final index.
    EXPECT_EQ(MissionRecord()["current_milestone_index"], m + 1);
  }

  // Nine sessions against seven state changes: the two review sub-phases add a session without
  // changing the state. A verification session is stored under its sub-phase name and not as
  // VERIFYING.
  EXPECT_EQ(Phases(0), (std::vector<std::string>{"PLANNING", "IMPLEMENTING", "verify-test",
                                                 "verify-review", "FIXING", "verify-test",
                                                 "verify-review", "SUMMARIZING", "COMPLETED"}));
  json first = Record(0);
  EXPECT_EQ(first["fix_attempts"], 1);
  // The first verification is round 0, and the return from FIXING makes it 1.
  EXPECT_EQ(first["verify_round"], 1);
  EXPECT_EQ(Phases(2), (std::vector<std::string>{"PLANNING", "IMPLEMENTING", "verify-test",
                                                 "SUMMARIZING", "COMPLETED"}));
  // Compares the log of the whole mission in order, so an event from one of the refused or
  // repeated transitions would show up as an extra entry.
  EXPECT_EQ(Changes(), expected);

  RunResult done =
      Run({"mission", "transition", "--mission-id", mission_id_, "--to", "COMPLETED"}, "", env);
  EXPECT_EQ(done.exit_code, 0) << Describe(done);
  EXPECT_EQ(done.out, "Mission transitioned: EXECUTING -> COMPLETED\n");
  EXPECT_EQ(MissionRecord()["state"], "COMPLETED");

  EXPECT_TRUE(service.Requests().empty());
  // In a repository without commits rev-list --all succeeds and prints nothing.
  RunResult log = RunCommand({"git", "rev-list", "--all"});
  EXPECT_EQ(log.exit_code, 0) << Describe(log);
  EXPECT_EQ(log.out, "") << "test mode commits nothing";
}

// ---- against the fake task service ---------------------------------------------------------

const Argv kDetect = {"message", "list",    "--task-id", "lr-1",    "--source",
                      "user",    "--order", "desc",      "--limit", "5"};

// The limit is part of the expected command: "10" where a plan is harvested and "5" where a
// summary is.
Argv AgentList(const std::string& task, const std::string& limit) {
  return {"message", "list",    "--task-id", task,      "--source",
          "agent",   "--order", "desc",      "--limit", limit};
}

std::string Reply(const json& j) { return j.dump() + "\n"; }

json TextBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// One entry of a "message list" reply: body.message.content holds the blocks.
json MessageWith(std::vector<json> blocks) {
  json entry;
  entry["body"]["message"]["content"] = json(std::move(blocks));
  return entry;
}

std::string MessagesReply(std::vector<json> messages) {
  // The messages are given newest first, to agree with the "--order desc" of the commands they
  // answer.
  json reply;
  reply["messages"] = json(std::move(messages));
  return Reply(reply);
}

// A "message list" reply whose newest agent message submits plan.
std::string PlanReply(const std::string& plan) {
  // The plan is carried in the input of the tool call. The text block before it is there to be
  // passed over, since the tests expect the stored plan to be the tool's content alone.
  json tool = {{"type", "tool_use"}, {"name", "submit_plan"}};
  tool["input"]["content"] = plan;
  return MessagesReply({MessageWith({TextBlock("Here is the plan."), tool})});
}

// A "message list" reply whose newest agent message is the summary text with a status block.
std::string SummaryReply(const std::string& text) {
  // The tests expect the bare text in the record, so the status block has to be cut off, and the
  // second, older message must not be taken.
  return MessagesReply({MessageWith({TextBlock(text + "\n\n<summary>status: done</summary>\n")}),
                        MessageWith({TextBlock("older")})});
}

// Runs the same mission against the scripted task service. Replies are scripted by the leading
// words of a command, so {"message", "send"} answers a send with whatever arguments follow, and a
// reply has to be scripted before the transition that needs it. The commands that arrive are then
// compared through NewRequests and NewArgvs, which move seen_ forward.
class ServiceLifeCycleTest : public LifeCycleTest {
 protected:
  void SetUp() override {
    env_ = {{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()}};
    // The repository has to exist before StartMission, because the test begins by expecting the
    // mission's baseline commit in it.
    ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));
    // The LR Agent's newest user message names no model, the one before does.
    json newest;
    newest["body"]["text"] = "go on";
    json older;
    older["body"]["agentModel"] = "model-x";
    service_.Script(kDetect, {Stdout(MessagesReply({newest, older})), End(0)});
    service_.Script({"message", "send"}, {End(0)});
    StartMission(env_);
  }

  // The requests that arrived since the previous call.
  std::vector<RecordedRequest> NewRequests() {
    // The service returns its full list on each call, and seen_ marks how much of it was handed
    // out before: with 5 seen and 7 recorded, the last two are returned. Calling this and ignoring
    // the result skips requests that do not matter to the next check.
    std::vector<RecordedRequest> all = service_.Requests();
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::vector<Argv> NewArgvs() {
    std::vector<Argv> argvs;
    for (const auto& r : NewRequests()) argvs.push_back(r.argv);
    return argvs;
  }

  // The phase prompts are fixed texts; what matters here is that each phase gets its own.
  std::string PhasePrompt(const std::string& phase, long long fix_attempts,
                          const std::string& budget_complexity,
                          const std::string& custom = "") const {
    // The expected prompt comes from the program's own builder, given a milestone with just the
    // attempt count and the complexity set. The checks with ends_with beside its uses pin down the
    // closing words of the text independently.
    lr::state::Milestone m;
    m.FixAttempts = fix_attempts;
    m.Complexity = budget_complexity;
    lr::state::Mission mission;
    lr::context::PromptBuilder builder(
        m, mission, lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir()));
    // Drops the seven characters of "verify-", so "verify-review" asks the builder for the
    // "review" prompt.
    if (phase.starts_with("verify-"))
      return builder.BuildVerifyPhasePrompt(phase.substr(7), custom);
    return builder.BuildPhasePrompt(phase, custom);
  }

  Argv SendArgv(const std::string& task, const std::string& phase, const std::string& prompt,
                const std::string& model) const {
    // The arguments are compared one by one, so their order matters. The prompt stands at position
    // 5, where the fix loop for M3 looks it up.
    Argv argv = {"message", "send", "--task-id", task, "--message", prompt, "--mode", "normal"};
    // A verification goes out as two options, the state VERIFYING and the sub-phase, while the
    // other phases need just one.
    if (phase.starts_with("verify-")) {
      argv.insert(argv.end(), {"--lr-milestone-phase", "VERIFYING", "--lr-verification-phase",
                               phase.substr(7)});
    } else {
      argv.insert(argv.end(), {"--lr-milestone-phase", phase});
    }
    argv.insert(argv.end(), {"--model", model});
    return argv;
  }

  Argv CreateArgv(const std::string& name, const std::string& prompt,
                  const std::string& model) const {
    // The M2 checks rely on this layout: the name is at position 3 and the model comes last.
    // Project and worktree path are the same, so the child works in the workspace itself.
    return {"task",
            "create",
            "--name",
            name,
            "--project-path",
            Workspace(),
            "--worktree-path",
            Workspace(),
            "--prompt",
            prompt,
            "--orchestrator-session-id",
            "lr-1",
            "--mode",
            "plan",
            "--lr-milestone-phase",
            "PLANNING",
            "--model",
            model};
  }

  // Lists the newest commit first, so new commits appear at the front of the expected text.
  std::string GitLog(const std::string& format) const {
    RunResult r = RunCommand({"git", "log", "--format=" + format});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }

  FakeTaskService service_;
  EnvOverrides env_;
  // The number of recorded requests that NewRequests has already returned.
  size_t seen_ = 0;
};

TEST_F(ServiceLifeCycleTest, DrivesChildSessionsHarvestsAndCommits) {
  ASSERT_EQ(GitLog("%s"), "Mission: baseline\n");
  // Drops whatever was recorded during the set-up, so that the next comparison starts from the
  // first transition.
  NewRequests();
  std::vector<Change> expected;

  // ---- M1: created with the planning prompt, plan harvested, one fix round, summary harvested.
  service_.Script({"task", "create"},
                  {Stdout(R"({"success": true, "taskId": "task-m1"})"), End(0)});
  std::string out = MoveOk(0, "PLANNING", {"--custom-message", "Keep it small."}, env_);
  EXPECT_EQ(out, "Milestone transitioned: PENDING -> PLANNING\nSession created: task-m1\n");
  expected.push_back({ids_[0], "PENDING", "PLANNING", "task-m1", ""});
  // Written out in full, unlike the later phase prompts, because this text is put together from
  // the mission's own data. M1 is still shown as PENDING: the prompt is built from the state
  // before the transition. The custom message comes last, after the closing notification tag.
  const std::string plan_prompt_m1 =
      "<system-notification>\n"
      "# Mission\n\nBuild the tool\n\n"
      "## Mission Plan\n\n# Plan\n\nCore first, then the CLI, then the guide.\n\n"
      "## Milestones\n\n"
      "- M1: Core [PENDING] ← current\n- M2: CLI [PENDING]\n- M3: Docs [PENDING]\n\n"
      "## Current Milestone (1/3)\n\nBuild the core library\n\n"
      "### Acceptance Criteria\n\n- parses input\n\n"
      "## Reference\n\nWorkspace docs under .kestrom/lr/" +
      mission_id_ +
      "/ (CLI-managed, read-only):\n\n"
      "- milestones.json\n- milestones/M01-Core/{definition.md}\n"
      "- milestones/M02-CLI/{definition.md}\n- milestones/M03-Docs/{definition.md}\n\n"
      "### Quality Requirements\n\n- Break down into specific, actionable steps\n"
      "- Identify files to create/modify\n- Call out risks or unknowns\n"
      "- Estimate scope per step\n</system-notification>\n\n"
      "Planning milestone 1/3: Core\n\nKeep it small.\n";
  // The model must be detected before the task is created, since the result is one of the
  // arguments. "model-x" comes from the older of the two scripted messages.
  EXPECT_EQ(NewArgvs(),
            (std::vector<Argv>{kDetect, CreateArgv("M1-Core", plan_prompt_m1, "model-x")}));
  EXPECT_EQ(Record(0)["sessions"][0]["session_id"], "task-m1");
  // With the service the planning session is stored as "plan", while test mode stores "PLANNING".
  EXPECT_EQ(Record(0)["sessions"][0]["phase"], "plan");
  // Without --model the detected model is not stored in the mission.
  EXPECT_FALSE(MissionRecord()["metadata"].contains("model"));

  service_.Script(AgentList("task-m1", "10"), {Stdout(PlanReply("1. Write core.\n")), End(0)});
  out = MoveOk(0, "IMPLEMENTING", {}, env_);
  EXPECT_EQ(out, "Milestone transitioned: PLANNING -> IMPLEMENTING\nSession created: task-m1\n");
  expected.push_back({ids_[0], "PLANNING", "IMPLEMENTING", "task-m1", ""});
  const std::string implement = PhasePrompt("IMPLEMENTING", 0, "medium");
  EXPECT_TRUE(implement.ends_with("Plan approved. Starting implementation.\n"));
  // Three requests in a fixed order: the plan is harvested from the child, the model is detected
  // again because the mission has none stored, and then the prompt is sent.
  EXPECT_EQ(NewArgvs(),
            (std::vector<Argv>{AgentList("task-m1", "10"), kDetect,
                               SendArgv("task-m1", "IMPLEMENTING", implement, "model-x")}));
  json plan = Record(0)["plan"];
  EXPECT_EQ(plan["content"], "1. Write core.\n");
  // Nobody approved this plan by a separate command; the transition that harvests it records it as
  // approved.
  EXPECT_EQ(plan["approved"], true);
  EXPECT_EQ(plan["files_to_change"], nullptr);
  EXPECT_EQ(ReadTextFile(DocDir(0) + "/plan.md"), "1. Write core.\n");

  MoveOk(0, "VERIFYING", {"--phase", "test"}, env_);
  expected.push_back({ids_[0], "IMPLEMENTING", "VERIFYING", "task-m1", ""});
  const std::string test_prompt = PhasePrompt("verify-test", 0, "medium");
  EXPECT_TRUE(test_prompt.ends_with("Starting verification: testing\n"));
  EXPECT_EQ(NewArgvs(), (std::vector<Argv>{
                            kDetect, SendArgv("task-m1", "verify-test", test_prompt, "model-x")}));

  // Repeats VERIFYING with another sub-phase, so nothing is added to the expected events. The
  // custom message must come after the fixed text of the prompt.
  out = MoveOk(0, "VERIFYING", {"--phase", "review", "--custom-message", "Look at parsing."}, env_);
  EXPECT_EQ(out, "Verify phase sent: review\n");
  const std::string review_prompt = PhasePrompt("verify-review", 0, "medium", "Look at parsing.");
  EXPECT_TRUE(review_prompt.ends_with("Starting verification: code review\n\nLook at parsing.\n"));
  EXPECT_EQ(
      NewArgvs(),
      (std::vector<Argv>{kDetect, SendArgv("task-m1", "verify-review", review_prompt, "model-x")}));
  Verdict(0, "test", "failed", env_);
  Verdict(0, "review", "passed", env_);

  // A send that fails leaves every stored record as it was; the retry then goes through.
  service_.Script({"message", "send"}, {Stderr("child busy"), End(1)});
  // Takes the raw text of the mission record, the milestone record and the event log, so that even
  // a changed timestamp would be noticed.
  const StateSnapshot before{TryReadTextFile(MissionFile()), TryReadTextFile(RecordPath(0)),
                             TryReadTextFile(EventFile())};
  RunResult failed = Move(0, "FIXING", {}, env_);
  ExpectCommandError(failed,
                     "send phase message: message send failed: kestrom task IPC exited with code "
                     "1: child busy (stderr: child busy, stdout: )");
  EXPECT_EQ((StateSnapshot{TryReadTextFile(MissionFile()), TryReadTextFile(RecordPath(0)),
                           TryReadTextFile(EventFile())}),
            before);
  // The failed attempt reached the service too, so its requests are dropped before the retry is
  // compared.
  NewRequests();
  service_.Script({"message", "send"}, {End(0)});

  MoveOk(0, "FIXING", {"--reason", "test failed"}, env_);
  expected.push_back({ids_[0], "VERIFYING", "FIXING", "task-m1", "test failed"});
  // The prompt counts the attempt being started, so the first fix is built with 1 and reads
  // "attempt 1/3", 3 being the budget for medium complexity.
  const std::string fix_prompt = PhasePrompt("FIXING", 1, "medium");
  EXPECT_TRUE(fix_prompt.ends_with("Fixing issues (attempt 1/3)\n")) << fix_prompt;
  EXPECT_EQ(NewArgvs(),
            (std::vector<Argv>{kDetect, SendArgv("task-m1", "FIXING", fix_prompt, "model-x")}));
  // Still 1 after two tries at this transition: the one whose send failed did not use up an
  // attempt.
  EXPECT_EQ(Record(0)["fix_attempts"], 1);

  MoveOk(0, "VERIFYING", {"--phase", "test"}, env_);
  expected.push_back({ids_[0], "FIXING", "VERIFYING", "task-m1", ""});
  // The test prompt built before the fix, with 0 attempts, is expected again here, so its text
  // must not change with the number of fixes.
  EXPECT_EQ(NewArgvs(), (std::vector<Argv>{
                            kDetect, SendArgv("task-m1", "verify-test", test_prompt, "model-x")}));
  EXPECT_EQ(Record(0)["verify_round"], 1);
  Verdict(0, "test", "passed", env_);
  // The review from before the fix is stale: the fixed code is reviewed again.
  MoveOk(0, "VERIFYING", {"--phase", "review"}, env_);
  EXPECT_EQ(
      NewArgvs(),
      (std::vector<Argv>{kDetect, SendArgv("task-m1", "verify-review",
                                           PhasePrompt("verify-review", 1, "medium"), "model-x")}));
  Verdict(0, "review", "passed", env_);

  MoveOk(0, "SUMMARIZING", {}, env_);
  expected.push_back({ids_[0], "VERIFYING", "SUMMARIZING", "task-m1", ""});
  const std::string summary_prompt = PhasePrompt("SUMMARIZING", 1, "medium");
  EXPECT_TRUE(summary_prompt.ends_with("Starting: summary\n"));
  EXPECT_EQ(
      NewArgvs(),
      (std::vector<Argv>{kDetect, SendArgv("task-m1", "SUMMARIZING", summary_prompt, "model-x")}));

  const std::string summary_m1 = "## What this milestone delivers\nThe core library.";
  service_.Script(AgentList("task-m1", "5"), {Stdout(SummaryReply(summary_m1)), End(0)});
  // Gives the milestone's commit something to contain. Below, it must be the only file listed, so
  // the mission's documents under .kestrom have to stay out of the commit.
  WriteTextFile(Workspace() + "/src/core.txt", "core\n");
  out = MoveOk(0, "COMPLETED", {}, env_);
  EXPECT_EQ(out, "Milestone transitioned: SUMMARIZING -> COMPLETED\nSession created: task-m1\n");
  expected.push_back({ids_[0], "SUMMARIZING", "COMPLETED", "task-m1", ""});
  // The harvest, then the model detection of the session creator; COMPLETED sends nothing.
  EXPECT_EQ(NewArgvs(), (std::vector<Argv>{AgentList("task-m1", "5"), kDetect}));
  EXPECT_EQ(Record(0)["output_summary"], summary_m1);
  EXPECT_EQ(ReadTextFile(DocDir(0) + "/summary.md"), summary_m1);
  EXPECT_EQ(MissionRecord()["current_milestone_index"], 1);
  EXPECT_EQ(GitLog("%s"), "M1: Core\nMission: baseline\n");
  // The message body is the harvested summary. git log adds a newline after each message, which
  // already ends in one, hence the two at the end; the text is cut where the older baseline commit
  // begins.
  EXPECT_EQ(GitLog("%B").substr(0, GitLog("%B").find("Mission: baseline")),
            "M1: Core\n\n" + summary_m1 + "\n\n");
  RunResult files = RunCommand({"git", "show", "--name-only", "--format=", "HEAD"});
  EXPECT_EQ(files.out, "src/core.txt\n");
  // Eight sessions and not nine: unlike in test mode, completing the milestone sends nothing and
  // adds no session.
  EXPECT_EQ(Phases(0),
            (std::vector<std::string>{"plan", "IMPLEMENTING", "verify-test", "verify-review",
                                      "FIXING", "verify-test", "verify-review", "SUMMARIZING"}));

  // ---- M2: an explicit model, which the mission keeps; plan recorded by the agent.
  service_.Script({"task", "create"},
                  {Stdout(R"({"success": true, "taskId": "task-m2"})"), End(0)});
  out = MoveOk(1, "PLANNING", {"--model", "model-y", "--json"}, env_);
  json data = ParseOut(out)["data"];
  EXPECT_EQ(data["session_id"], "task-m2");
  // The reply and the stored record must carry the same time, not two readings of the clock.
  EXPECT_EQ(data["timestamp"], Record(1)["updated_at"]);
  expected.push_back({ids_[1], "PENDING", "PLANNING", "task-m2", ""});
  std::vector<Argv> argvs = NewArgvs();
  ASSERT_EQ(argvs.size(), 1u) << "no model detection with --model";
  EXPECT_EQ(argvs[0].back(), "model-y");
  EXPECT_EQ(argvs[0][3], "M2-CLI");
  EXPECT_EQ(MissionRecord()["metadata"]["model"], "model-y");

  UpdatePlan(1, "1. Write the CLI.\n", env_);
  // The expected prompt is the one built for M1 with medium complexity, although the CLI is low:
  // the implementation prompt depends on neither.
  MoveOk(1, "IMPLEMENTING", {}, env_);
  expected.push_back({ids_[1], "PLANNING", "IMPLEMENTING", "task-m2", ""});
  // A stored plan is not harvested; the stored model needs no detection.
  EXPECT_EQ(NewArgvs(),
            (std::vector<Argv>{SendArgv("task-m2", "IMPLEMENTING", implement, "model-y")}));
  MoveOk(1, "VERIFYING", {"--phase", "test"}, env_);
  expected.push_back({ids_[1], "IMPLEMENTING", "VERIFYING", "task-m2", ""});
  MoveOk(1, "VERIFYING", {"--phase", "review"}, env_);
  Verdict(1, "test", "passed", env_);
  Verdict(1, "review", "passed", env_);
  MoveOk(1, "SUMMARIZING", {}, env_);
  expected.push_back({ids_[1], "VERIFYING", "SUMMARIZING", "task-m2", ""});
  const std::string summary_m2 = "## What this milestone delivers\nThe CLI.";
  service_.Script(AgentList("task-m2", "5"), {Stdout(SummaryReply(summary_m2)), End(0)});
  WriteTextFile(Workspace() + "/src/cli.txt", "cli\n");
  MoveOk(1, "COMPLETED", {}, env_);
  expected.push_back({ids_[1], "SUMMARIZING", "COMPLETED", "task-m2", ""});
  EXPECT_EQ(MissionRecord()["current_milestone_index"], 2);
  EXPECT_EQ(GitLog("%s"), "M2: CLI\nM1: Core\nMission: baseline\n");
  // Drops the requests of the remaining M2 steps, which are not compared one by one.
  NewRequests();

  // ---- M3: its planning prompt carries both dependencies' summaries; it runs out of budget.
  service_.Script({"task", "create"},
                  {Stdout(R"({"success": true, "taskId": "task-m3"})"), End(0)});
  MoveOk(2, "PLANNING", {}, env_);
  expected.push_back({ids_[2], "PENDING", "PLANNING", "task-m3", ""});
  argvs = NewArgvs();
  ASSERT_EQ(argvs.size(), 1u);
  // Differs from the prompt for M1 in what the mission has gained: the finished milestones are
  // ticked, their summaries appear under Dependencies, and the document list shows their plan.md
  // and summary.md. Docs has no acceptance criteria, so that section is missing altogether.
  const std::string plan_prompt_m3 =
      "<system-notification>\n"
      "# Mission\n\nBuild the tool\n\n"
      "## Mission Plan\n\n# Plan\n\nCore first, then the CLI, then the guide.\n\n"
      "## Milestones\n\n"
      "- M1: Core [COMPLETED] ✓\n- M2: CLI [COMPLETED] ✓\n- M3: Docs [PENDING] ← current\n\n"
      "## Dependencies\n\nCompleted milestones you depend on:\n\n"
      "### M1-Core\n\n" +
      summary_m1 + "\n\n### M2-CLI\n\n" + summary_m2 +
      "\n\n"
      "## Current Milestone (3/3)\n\nWrite the user guide\n\n"
      "## Reference\n\nWorkspace docs under .kestrom/lr/" +
      mission_id_ +
      "/ (CLI-managed, read-only):\n\n"
      "- milestones.json\n- milestones/M01-Core/{definition.md, plan.md, summary.md}\n"
      "- milestones/M02-CLI/{definition.md, plan.md, summary.md}\n"
      "- milestones/M03-Docs/{definition.md}\n\n"
      "### Quality Requirements\n\n- Break down into specific, actionable steps\n"
      "- Identify files to create/modify\n- Call out risks or unknowns\n"
      "- Estimate scope per step\n</system-notification>\n\n"
      "Planning milestone 3/3: Docs\n";
  // The model given once for M2 was kept by the mission and is used here without an option or a
  // detection.
  EXPECT_EQ(argvs[0], CreateArgv("M3-Docs", plan_prompt_m3, "model-y"));

  service_.Script(AgentList("task-m3", "10"), {Stdout(PlanReply("1. Write the guide.\n")), End(0)});
  MoveOk(2, "IMPLEMENTING", {}, env_);
  expected.push_back({ids_[2], "PLANNING", "IMPLEMENTING", "task-m3", ""});
  EXPECT_EQ(Record(2)["plan"]["content"], "1. Write the guide.\n");
  MoveOk(2, "VERIFYING", {"--phase", "test"}, env_);
  expected.push_back({ids_[2], "IMPLEMENTING", "VERIFYING", "task-m3", ""});
  // Low complexity: two fix attempts, then the only way on is FAILED.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // A failed verdict is recorded before each fix. With the verdict after the loop, the test has
    // failed three times while two fixes were allowed.
    Verdict(2, "test", "failed", env_);
    NewRequests();
    MoveOk(2, "FIXING", {}, env_);
    expected.push_back({ids_[2], "VERIFYING", "FIXING", "task-m3", ""});
    argvs = NewArgvs();
    ASSERT_EQ(argvs.size(), 1u);
    EXPECT_EQ(argvs[0],
              SendArgv("task-m3", "FIXING", PhasePrompt("FIXING", attempt, "low"), "model-y"));
    // The budget of 2 comes from the low complexity, so the prompts read 1/2 and then 2/2.
    EXPECT_NE(argvs[0][5].find("Fix attempt " + std::to_string(attempt) + "/2.\n"),
              std::string::npos);
    MoveOk(2, "VERIFYING", {"--phase", "test"}, env_);
    expected.push_back({ids_[2], "FIXING", "VERIFYING", "task-m3", ""});
  }
  Verdict(2, "test", "failed", env_);
  // Keeps the raw text of the record to show that a refused transition writes nothing to it, not
  // even a new time.
  const std::string before_blocked = ReadTextFile(RecordPath(2));
  RunResult blocked = Move(2, "FIXING", {"--json"}, env_);
  EXPECT_EQ(blocked.exit_code, 0) << Describe(blocked);
  json envelope = ParseOut(blocked.out);
  EXPECT_EQ(envelope["error"]["code"], "GATE_BLOCKED");
  EXPECT_EQ(envelope["error"]["details"]["failed_rules"],
            json::array({FailedRule("fix_budget_remaining", "Fix budget exhausted: 2/2 used")}));
  EXPECT_EQ(ReadTextFile(RecordPath(2)), before_blocked);
  NewRequests();

  // FAILED can be reached from VERIFYING with the last verdict still failed and the budget used
  // up. The output names the child session although nothing is sent to it.
  out = MoveOk(2, "FAILED", {"--reason", "budget spent"}, env_);
  EXPECT_EQ(out, "Milestone transitioned: VERIFYING -> FAILED\nSession created: task-m3\n");
  expected.push_back({ids_[2], "VERIFYING", "FAILED", "task-m3", "budget spent"});
  // FAILED sends nothing, and the model the mission keeps needs no detection.
  EXPECT_TRUE(NewArgvs().empty());
  json failed_record = Record(2);
  EXPECT_EQ(failed_record["state"], "FAILED");
  // The refused third fix is not counted. The round is 2 as well, one for each return from FIXING.
  EXPECT_EQ(failed_record["fix_attempts"], 2);
  EXPECT_EQ(failed_record["verify_round"], 2);
  // A failed milestone does not move the mission on, so the index stays at 2, and the unchanged
  // history below shows that it is not committed either.
  EXPECT_EQ(MissionRecord()["current_milestone_index"], 2);
  EXPECT_EQ(GitLog("%s"), "M2: CLI\nM1: Core\nMission: baseline\n");

  // The sequence covers the three milestones. The send that failed and the fix that was refused
  // were not added to expected, so neither may have left an event.
  EXPECT_EQ(Changes(), expected);
}

}  // namespace
}  // namespace kestrom::testing
