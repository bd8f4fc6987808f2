// The LR Agent played with nothing but `mission next`: every step is the command `next` gives,
// against the task-service simulator (real child sessions, harvesting and git commits).
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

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
      steps_.push_back(next);
      if (decision == "done" || decision == "failed" || decision == stop_at_) return decisions;
      if (decision == "wait" && on_wait_) {
        on_wait_(next);
        continue;
      }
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
      if (after_run_) after_run_(next);
    }
    ADD_FAILURE() << "no end after 200 steps";
    return decisions;
  }

  long long Count(const std::vector<std::string>& decisions, const std::string& kind) {
    return std::count(decisions.begin(), decisions.end(), kind);
  }

  // The phases of a milestone's session records, in order.
  std::vector<std::string> Phases(const std::string& mid, const std::string& id) {
    std::vector<std::string> phases;
    const Json milestone = LoadMilestone(mid, id);
    for (const auto& s : milestone["sessions"]) phases.push_back(s["phase"]);
    return phases;
  }

  // Every "record" step Drive saw checks out: its message is the answer to the phase it records
  // (a test report for test, a review for review), sent before it was answered.
  void ExpectEachVerdictFromItsOwnAnswer() {
    for (const Json& step : steps_) {
      if (step["decision"] != "record") continue;
      const std::string type = step["command"][6].get<std::string>();
      const std::string message = step["child_message"].get<std::string>();
      EXPECT_NE(message.find(type == "test" ? "Ran the tests" : "Reviewed the changes"),
                std::string::npos)
          << type << ": " << message;
      EXPECT_LT(step["sent_at"].get<std::string>(), step["answered_at"].get<std::string>());
    }
  }

  // Polls the simulator's log until it holds text at least times times (5 s at most).
  bool WaitForLog(const std::string& text, int times = 1) {
    auto count = [&] {
      const std::string log = sim_->Log();
      int n = 0;
      for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) {
        ++n;
      }
      return n;
    };
    for (int i = 0; i < 250 && count() < times; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count() >= times;
  }

  TempDir sim_dir_{"kestrom-sim"};
  std::unique_ptr<SimProcess> sim_;
  EnvOverrides env_;
  std::vector<Json> steps_;
  std::function<void(const Json&)> on_wait_;
  std::function<void(const Json&)> after_run_;  // called with each step once its command ran
  std::string stop_at_;                         // a decision that ends Drive as done does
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

constexpr char kOneCore[] =
    R"([{"name": "Core", "description": "the core", "complexity": "medium"}])";

TEST_F(NextDriveTest, AReReviewThatFailsIsRecordedFailed) {
  // The first two review rounds find a blocking problem; the tests always pass.
  StartSim({"--fail-review", "1:2"});
  const std::string mid = CreateMission();
  WritePlanDocs(mid, kPlan, kOneCore);
  const auto decisions = Drive(
      mid, [](const Json& next, int) { ADD_FAILURE() << "the plan was valid: " << next.dump(); });
  EXPECT_EQ(decisions.back(), "done");
  const std::string id = PlanIds(mid)[0];
  Json core = LoadMilestone(mid, id);
  EXPECT_EQ(core["state"], "COMPLETED");
  EXPECT_EQ(core["fix_attempts"], 2);
  // Each re-review is answered and recorded before the stale test verdict is asked for again.
  EXPECT_EQ(Phases(mid, id),
            (std::vector<std::string>{"plan", "IMPLEMENTING", "verify-test", "verify-review",
                                      "FIXING", "verify-review", "FIXING", "verify-review",
                                      "verify-test", "SUMMARIZING"}));
  const std::string events =
      RunOk({"mission", "events", "--mission-id", mid, "--type", "milestone.state_changed"});
  std::size_t fixes = 0;
  for (std::size_t at = 0;
       (at = events.find("VERIFYING -> FIXING (review failed)", at)) != std::string::npos; ++at) {
    ++fixes;
  }
  EXPECT_EQ(fixes, 2u) << events;
  ExpectEachVerdictFromItsOwnAnswer();
}

TEST_F(NextDriveTest, AHeldReviewIsWaitedForWithoutSendingAnotherPhase) {
  StartSim({"--fail-review", "1", "--hold", "review"});
  const std::string mid = CreateMission();
  WritePlanDocs(mid, kPlan, kOneCore);
  int waits = 0;
  on_wait_ = [&](const Json& next) {
    ++waits;
    // While the review is open nothing else goes out, however often next is asked.
    const std::string id = next["milestone"]["milestone_id"].get<std::string>();
    EXPECT_EQ(Phases(mid, id).back(), "verify-review");
    EXPECT_EQ(Next(mid)["decision"], "wait");
    EXPECT_EQ(Phases(mid, id).back(), "verify-review");
    EXPECT_TRUE(next["waiting_since"].is_string());
    EXPECT_EQ(next["child_message"], nullptr);
    sim_->Signal(SIGUSR1);
    // One release line per wait: this one's is there before next is asked again.
    ASSERT_TRUE(WaitForLog("released 1 held answer(s)", waits));
  };
  const auto decisions = Drive(
      mid, [](const Json& next, int) { ADD_FAILURE() << "the plan was valid: " << next.dump(); });
  EXPECT_EQ(decisions.back(), "done");
  EXPECT_EQ(waits, 2);
  const std::string id = PlanIds(mid)[0];
  EXPECT_EQ(LoadMilestone(mid, id)["fix_attempts"], 1);
  EXPECT_EQ(Phases(mid, id),
            (std::vector<std::string>{"plan", "IMPLEMENTING", "verify-test", "verify-review",
                                      "FIXING", "verify-review", "verify-test", "SUMMARIZING"}));
  ExpectEachVerdictFromItsOwnAnswer();
}

TEST_F(NextDriveTest, AChildTheDesktopAppForgotBlocksWithTheRetryRemedy) {
  StartSim({"--hold", "IMPLEMENTING"});
  const std::string mid = CreateMission();
  WritePlanDocs(mid, kPlan, kOneCore);
  on_wait_ = [&](const Json& next) {
    // The app restarts without its tasks while the child implements.
    sim_->Signal(SIGUSR2);
    ASSERT_TRUE(WaitForLog("forgot 1 task(s)"));
    Json after = Next(mid);
    EXPECT_EQ(after["decision"], "blocked") << after.dump();
    const std::string id = next["milestone"]["milestone_id"].get<std::string>();
    const std::string session = next["milestone"]["session_id"].get<std::string>();
    EXPECT_EQ(after["remedy"], "kestrom-lr milestone retry --milestone-id " + id +
                                   " --reason 'child session " + session +
                                   " is gone from the desktop app'");
  };
  stop_at_ = "blocked";
  const auto decisions = Drive(mid, [](const Json&, int) {});
  // The milestone stays stuck until it is retried.
  EXPECT_EQ(decisions.back(), "blocked");
}

// A milestone whose test rounds fail until its budget is spent is retried once, as next offers,
// and then passes: the mission completes. Its failed verdicts stay in the record as history and
// do not count in the round the retry begins.
TEST_F(NextDriveTest, AFailedMilestoneRetriedOnceCompletesTheMission) {
  // Low complexity: two fixes, so the third failing round fails the milestone; the fourth passes.
  StartSim({"--fail-test-rounds", "1:3"});
  const std::string mid = CreateMission();
  WritePlanDocs(mid, kPlan,
                R"([{"name": "Core", "description": "the core", "complexity": "low",
                     "verifiers": ["test"]},
                    {"name": "CLI", "description": "the command", "complexity": "low",
                     "depends_on": [0], "verifiers": ["test"]}])");
  int retries = 0;
  after_run_ = [&](const Json& step) {
    if (step["command"][2] != "retry") return;
    ++retries;
    EXPECT_NE(step["reason"].get<std::string>().find("FAILED"), std::string::npos) << step.dump();
    const std::string id = step["milestone"]["milestone_id"].get<std::string>();
    Json core = LoadMilestone(mid, id);
    EXPECT_EQ(core["state"], "PENDING");
    EXPECT_EQ(core["retries"], 1);
    EXPECT_EQ(core["fix_attempts"], 0);
    EXPECT_EQ(core["verify_round"], 3);
    // The last failed verdict is kept, from the round before the retry.
    const Json& test = core["verification"]["results"]["test"];
    EXPECT_EQ(test["passed"], false) << core.dump();
    EXPECT_EQ(test["round"], 2) << core.dump();
    // The mission goes on with the milestone, not to its failure.
    const Json after = Next(mid);
    EXPECT_EQ(after["decision"], "run") << after.dump();
    EXPECT_EQ(after["command"][2], "transition") << after.dump();
  };
  const auto decisions = Drive(
      mid, [](const Json& next, int) { ADD_FAILURE() << "the plan was valid: " << next.dump(); });
  EXPECT_EQ(decisions.back(), "done");
  EXPECT_EQ(retries, 1);
  // Three failed rounds and the passing one of Core, then CLI's.
  EXPECT_EQ(Count(decisions, "record"), 5);

  EXPECT_EQ(LoadMission(mid)["state"], "COMPLETED");
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 2u);
  Json core = LoadMilestone(mid, ids[0]);
  EXPECT_EQ(core["state"], "COMPLETED");
  EXPECT_EQ(core["retries"], 1);
  // The old failures used none of the fresh budget, and the passing verdict is this round's.
  EXPECT_EQ(core["fix_attempts"], 0);
  EXPECT_EQ(core["verification"]["results"]["test"]["passed"], true) << core.dump();
  EXPECT_EQ(core["verification"]["results"]["test"]["round"], core["verify_round"]);
  // The first child session stays as history; the retry started a second one.
  EXPECT_EQ(Phases(mid, ids[0]),
            (std::vector<std::string>{"plan", "IMPLEMENTING", "verify-test", "FIXING",
                                      "verify-test", "FIXING", "verify-test", "plan",
                                      "IMPLEMENTING", "verify-test", "SUMMARIZING"}));
  EXPECT_EQ(LoadMilestone(mid, ids[1])["state"], "COMPLETED");
  EXPECT_FALSE(LoadMilestone(mid, ids[1]).contains("retries"));

  const auto retried =
      Lines(RunOk({"mission", "events", "--mission-id", mid, "--type", "milestone.retried"}));
  EXPECT_EQ(retried.size(), 1u);
  RunResult log = RunCommand({"git", "log", "--format=%s"});
  EXPECT_EQ(log.out, "M2: CLI\nM1: Core\nMission: baseline\n");
  ExpectEachVerdictFromItsOwnAnswer();
}

// The shell words of one line as NextStepBrief quotes them (single quotes, '\'' inside).
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      in_word = true;
      const std::size_t close = line.find('\'', i + 1);
      word += line.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      in_word = true;
      word += line[++i];
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST_F(NextDriveTest, ASevenMilestoneMissionReadThroughBriefStaysSmall) {
  StartSim({});
  const std::string mid = CreateMission();
  std::string defs = "[";
  for (int i = 0; i < 7; ++i) {
    defs += fmt::format(R"({}{{"name": "Part {}", "description": "part {}", "complexity": "low"}})",
                        i == 0 ? "" : ",", i + 1, i + 1);
  }
  WritePlanDocs(mid, kPlan, defs + "]");
  std::size_t read = 0;
  std::string last;
  for (int step = 0; step < 300; ++step) {
    RunResult r = Run({"mission", "next", "--mission-id", mid, "--brief"}, "", env_);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    read += r.out.size() + r.err.size();
    const std::string first = r.out.substr(0, r.out.find('\n'));
    last = first.substr(0, first.find(':'));
    if (last == "done") break;
    ASSERT_TRUE(last == "run" || last == "record") << r.out;
    std::vector<std::string> argv = ShellWords(first.substr(first.find(": ") + 2));
    ASSERT_EQ(argv.front(), "kestrom-lr");
    argv.erase(argv.begin());
    for (auto& word : argv) {
      if (word == "<passed|failed>") {
        word = r.out.find("> RESULT: passed") != std::string::npos ? "passed" : "failed";
      }
    }
    RunResult done = Run(argv, "", env_);
    ASSERT_EQ(done.exit_code, 0) << Describe(done);
    read += done.out.size() + done.err.size();
  }
  EXPECT_EQ(last, "done");
  EXPECT_EQ(LoadMission(mid)["state"], "COMPLETED");
  EXPECT_LT(read, 45u * 1024) << read << " bytes read";
  RecordProperty("bytes_read", static_cast<int>(read));
}

}  // namespace
}  // namespace kestrom::testing
