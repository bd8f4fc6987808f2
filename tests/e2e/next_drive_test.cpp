// The LR Agent played with nothing but `mission next`: every step is the command `next` gives,
// against the task-service simulator (real child sessions, harvesting and git commits).
#include <regex>

#include "tests/mission/mission_fixture.h"
#include "tests/support/sim_process.h"

namespace kestrom::testing {
namespace {

constexpr char kPlan[] = "# Plan\n\nFive steps, each building on the ones before.\n";

// Five milestones with dependencies; the first one's dependency is the mistake of the first draft.
std::string FiveMilestones(bool with_mistake) {
  return std::string(R"([
  {"name": "Core", "description": "the core", "complexity": "low")") +
         (with_mistake ? R"(, "depends_on": [1])" : "") + R"(},
  {"name": "Parser", "description": "the parser", "complexity": "medium", "depends_on": [0]},
  {"name": "CLI", "description": "the command", "complexity": "low", "depends_on": [0, 1],
   "verifiers": ["test"]},
  {"name": "Docs", "description": "the manual", "complexity": "low", "depends_on": [2],
   "verifiers": ["review"]},
  {"name": "Release", "description": "the release", "complexity": "low", "depends_on": [0, 3],
   "verifiers": ["test", "review"]}
])";
}

class NextDriveTest : public MissionTest {
 protected:
  void StartSim(std::vector<std::string> args) {
    const std::string discovery = sim_dir_.Sub("task-ipc.json");
    args.insert(args.end(), {"--discovery-file", discovery, "--lr-agent-session", "sess-1"});
    sim_ = std::make_unique<SimProcess>(sim_dir_, args);
    ASSERT_TRUE(sim_->WaitReady(discovery)) << sim_->Log();
    env_ = {{"KESTROM_TASK_DISCOVERY_FILE", discovery}};
    ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));
  }

  Json Next(const std::string& mid) {
    RunResult r = Run({"mission", "next", "--mission-id", mid, "--json"}, "", env_);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return ParseJson(r.out)["data"];
  }

  // The verdict the child gave last in its message.
  static std::string Verdict(const Json& child_message) {
    EXPECT_TRUE(child_message.is_string());
    const std::string text = child_message.is_string() ? child_message.get<std::string>() : "";
    const std::regex verdict("RESULT: (passed|failed)");
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), verdict);
         it != std::sregex_iterator(); ++it) {
      last = (*it)[1];
    }
    EXPECT_FALSE(last.empty()) << text;
    return last;
  }

  // Runs what `next` says until it says done or failed; write_plan writes the plan documents
  // (the n-th time it is asked). Returns the decisions in order.
  std::vector<std::string> Drive(const std::string& mid,
                                 const std::function<void(const Json&, int)>& write_plan) {
    std::vector<std::string> decisions;
    int plan_writes = 0;
    for (int step = 0; step < 200; ++step) {
      Json next = Next(mid);
      const std::string decision = next["decision"].get<std::string>();
      decisions.push_back(decision);
      if (decision == "done" || decision == "failed") return decisions;
      if (decision == "wait" || decision == "blocked") {
        ADD_FAILURE() << "the simulator always answers, so nothing should " << decision << ": "
                      << next.dump();
        return decisions;
      }
      if (decision == "write-plan") {
        // The approval it names is run once `next` finds the written documents valid.
        write_plan(next, plan_writes++);
        continue;
      }
      std::vector<std::string> argv;
      for (const auto& word : next["command"]) argv.push_back(word.get<std::string>());
      EXPECT_EQ(argv.front(), "kestrom-lr");
      EXPECT_EQ(argv.back(), "--json");
      argv.erase(argv.begin());
      for (auto& word : argv) {
        if (word == "<passed|failed>") word = Verdict(next["child_message"]);
      }
      RunResult r = Run(argv, "", env_);
      if (r.exit_code != 0 || r.out.find("\"success\": false") != std::string::npos) {
        ADD_FAILURE() << "step " << step << " (" << decision << ") failed: " << Describe(r);
        return decisions;
      }
    }
    ADD_FAILURE() << "no end after 200 steps";
    return decisions;
  }

  long long Count(const std::vector<std::string>& decisions, const std::string& kind) {
    return std::count(decisions.begin(), decisions.end(), kind);
  }

  TempDir sim_dir_{"kestrom-sim"};
  std::unique_ptr<SimProcess> sim_;
  EnvOverrides env_;
};

TEST_F(NextDriveTest, FiveMilestonesFromAnEmptyPlanToCompleted) {
  StartSim({"--fail-first-test", "1"});
  const std::string mid = CreateMission();
  const auto decisions = Drive(mid, [&](const Json& next, int n) {
    const std::string plan_file = next["files"]["mission_plan"].get<std::string>();
    const std::string milestones_file = next["files"]["milestones"].get<std::string>();
    if (n == 0) {
      // Nothing written yet: both files are named missing.
      EXPECT_NE(next["reason"].get<std::string>().find("mission-plan.md: no such file"),
                std::string::npos);
      WriteTextFile(plan_file, kPlan);
      WriteTextFile(milestones_file, FiveMilestones(/*with_mistake=*/true));
    } else {
      EXPECT_NE(next["reason"].get<std::string>().find(
                    "milestone[0].depends_on entry 1 is >= milestone's own index 0"),
                std::string::npos)
          << next["reason"];
      WriteTextFile(milestones_file, FiveMilestones(/*with_mistake=*/false));
    }
  });
  // The flawed draft is reported by next, not by a refused approval.
  EXPECT_EQ(decisions.front(), "write-plan");
  EXPECT_EQ(Count(decisions, "write-plan"), 2);
  EXPECT_EQ(decisions.back(), "done");
  // One verdict per verifier sent: M1's failed test (the fix comes at once), then its test and
  // review again; then 2 + 1 + 1 + 2.
  EXPECT_EQ(Count(decisions, "record"), 9);

  Json mission = LoadMission(mid);
  EXPECT_EQ(mission["state"], "COMPLETED");
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 5u);
  for (const auto& id : ids) EXPECT_EQ(LoadMilestone(mid, id)["state"], "COMPLETED") << id;
  EXPECT_EQ(LoadMilestone(mid, ids[0])["fix_attempts"], 1);
  EXPECT_EQ(LoadMilestone(mid, ids[0])["verify_round"], 1);

  RunResult log = RunCommand({"git", "log", "--format=%s"});
  EXPECT_EQ(log.out, "M5: Release\nM4: Docs\nM3: CLI\nM2: Parser\nM1: Core\nMission: baseline\n");
  const std::string events = RunOk({"mission", "events", "--mission-id", mid, "--type",
                                    "milestone.state_changed", "--milestone-id", ids[0]});
  EXPECT_NE(events.find(" milestone.state_changed M01 VERIFYING -> FIXING (test failed)\n"),
            std::string::npos)
      << events;
  // Once done, next keeps saying so.
  EXPECT_EQ(Next(mid)["decision"], "done");
}

TEST_F(NextDriveTest, SpentFixBudgetEndsFailed) {
  StartSim({"--fail-tests", "1"});
  const std::string mid = CreateMission();
  WritePlanDocs(mid, kPlan,
                R"([{"name": "Core", "description": "the core", "complexity": "low"},
                    {"name": "CLI", "description": "the command", "complexity": "low",
                     "depends_on": [0]}])");
  const auto decisions = Drive(
      mid, [](const Json& next, int) { ADD_FAILURE() << "the plan was valid: " << next.dump(); });
  EXPECT_EQ(decisions.back(), "failed");

  EXPECT_EQ(LoadMission(mid)["state"], "FAILED");
  const auto ids = PlanIds(mid);
  Json core = LoadMilestone(mid, ids[0]);
  EXPECT_EQ(core["state"], "FAILED");
  EXPECT_EQ(core["fix_attempts"], 2);  // the budget of a low-complexity milestone
  EXPECT_EQ(LoadMilestone(mid, ids[1])["state"], "PENDING");
  const auto lines = Lines(RunOk({"mission", "events", "--mission-id", mid, "--type",
                                  "milestone.state_changed", "--limit", "1"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21),
            "milestone.state_changed M01 VERIFYING -> FAILED (test failed, fix budget spent)");
}

}  // namespace
}  // namespace kestrom::testing
