// milestone retry against the real binary: a failed milestone retried by following `mission
// next` in test mode, what a retry keeps and resets, its gate (also through `gate check`), and a
// working milestone whose child session the desktop app no longer knows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "tests/mission/mission_fixture.h"
#include "tests/support/fake_task_service.h"
#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

constexpr char kOneMilestone[] =
    R"([{"name": "Core", "description": "core", "complexity": "low", "verifiers": ["test"]}])";

class RetryTest : public MissionTest {
 protected:
  const EnvOverrides test_mode_ = {{"KESTROM_LR_TEST_MODE", "1"}};

  Json Next(const std::string& mid) {
    RunResult r = Run({"mission", "next", "--mission-id", mid, "--json"}, "", test_mode_);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return ParseJson(r.out)["data"];
  }

  // The records of a mission EXECUTING its one planned milestone, written straight in.
  void WriteExecuting(const json& milestone, const std::string& mission_state = "EXECUTING") {
    json mission = rec::Mission(Workspace(), mission_state);
    mission["metadata"] = {{"lr_agent_session_id", "lr-1"}};
    mission["plan"] = {{"approved", true},
                       {"milestones", {rec::kMilestoneID}},
                       {"created_at", "2025-01-01T10:00:00Z"}};
    rec::WriteMission(*this, mission);
    rec::WriteMilestone(*this, milestone);
  }

  static std::vector<std::string> Retry(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"milestone",       "retry",    "--milestone-id",
                                     rec::kMilestoneID, "--reason", "one bad round"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--json");
    return args;
  }

  json Stored() const { return rec::ReadRecord(rec::MilestonePath(*this)); }
  std::string EventsPath() const { return rec::MissionDir(*this) + "/events.jsonl"; }
};

// The milestone fails by spending its fix budget on failed tests; next offers the retry once. A
// retried milestone that then passes completes, and so does the mission; one that fails again
// fails the mission.
TEST_F(RetryTest, FailedMilestoneIsRetriedOnceThenCompletesOrFailsTheMission) {
  for (const bool passes_after_retry : {true, false}) {
    SCOPED_TRACE(passes_after_retry ? "passes after the retry" : "fails again");
    const std::string mid = ApprovedMission(kOneMilestone);
    const std::string dir = LrDir(mid) + "/milestones/M01-Core";
    int retries = 0;
    std::string last_command;
    for (int step = 0; step < 100; ++step) {
      const Json next = Next(mid);
      const std::string decision = next["decision"].get<std::string>();
      if (decision == "done" || decision == "failed") break;
      if (decision == "blocked") {
        // Test mode has no child session: the documents it would write are written here.
        const std::string transition = next["gate"]["transition"].get<std::string>();
        ASSERT_TRUE(transition == "PLANNING -> IMPLEMENTING" ||
                    transition == "SUMMARIZING -> COMPLETED")
            << next.dump();
        WriteTextFile(dir + (transition.starts_with("PLANNING") ? "/plan.md" : "/summary.md"),
                      "Done.\n");
        continue;
      }
      ASSERT_TRUE(decision == "run" || decision == "record") << next.dump();
      std::vector<std::string> argv;
      for (const auto& word : next["command"]) argv.push_back(word.get<std::string>());
      argv.erase(argv.begin());
      last_command = argv[0] + " " + argv[1];
      if (last_command == "milestone retry") {
        ++retries;
        EXPECT_EQ(next["reason"],
                  "M1 \"Core\" FAILED (test failed with the fix budget spent (2 of 2)) and has not "
                  "been retried: retry it once with a fresh fix budget before failing the "
                  "mission.");
      }
      for (auto& word : argv) {
        if (word == "<passed|failed>")
          word = retries > 0 && passes_after_retry ? "passed" : "failed";
      }
      const RunResult r = Run(argv, "", test_mode_);
      ASSERT_EQ(r.exit_code, 0) << Describe(r);
      ASSERT_EQ(r.out.find("\"success\": false"), std::string::npos) << r.out;
    }
    EXPECT_EQ(retries, 1);
    const std::string id = PlanIds(mid).at(0);
    const Json milestone = LoadMilestone(mid, id);
    EXPECT_EQ(milestone["retries"], 1);
    EXPECT_EQ(milestone["state"], passes_after_retry ? "COMPLETED" : "FAILED");
    EXPECT_EQ(LoadMission(mid)["state"], passes_after_retry ? "COMPLETED" : "FAILED");
    EXPECT_EQ(last_command, "mission transition");
    const auto types = EventTypes(mid);
    EXPECT_EQ(std::count(types.begin(), types.end(), "milestone.retried"), 1);
  }
}

// A retry starts the milestone over: no fix attempt used of a (raised) budget, a new
// verification round in which the verdicts of the earlier ones are history and never count,
// every session record kept, plan and summary cleared.
TEST_F(RetryTest, RetryResetsTheBudgetAndOldVerdictsNeverCount) {
  json m = rec::Milestone("FAILED");
  m["fix_attempts"] = 3;
  m["verify_round"] = 1;
  m["plan"] = {{"content", "1. Do it.\n"},
               {"approved", true},
               {"files_to_change", nullptr},
               {"created_at", "2025-01-01T10:00:00Z"}};
  m["verification"] = {
      {"results",
       {{"review", {{"passed", true}, {"last_run", "2025-01-01T10:00:00Z"}, {"round", 1}}},
        {"test", {{"passed", false}, {"last_run", "2025-01-01T10:00:00Z"}, {"round", 1}}}}}};
  m["sessions"] = {rec::Session("plan"),         rec::Session("IMPLEMENTING"),
                   rec::Session("verify-test"),  rec::Session("verify-review"),
                   rec::Session("FIXING"),       rec::Session("verify-test"),
                   rec::Session("verify-review")};
  WriteExecuting(m);

  ExpectCommandError(Run(Retry({"--extra-fix-attempts", "-1"}), "", test_mode_),
                     "invalid --extra-fix-attempts -1 (want 0 or more)");
  const RunResult r = Run(Retry({"--extra-fix-attempts", "2"}), "", test_mode_);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const json data = ParseOut(r.out)["data"];
  EXPECT_EQ(data["from"], "FAILED");
  EXPECT_EQ(data["to"], "PENDING");
  EXPECT_EQ(data["retry"], 1);
  EXPECT_EQ(data["max_fix_attempts"], 5);

  json stored = Stored();
  EXPECT_EQ(stored["state"], "PENDING");
  EXPECT_EQ(stored["fix_attempts"], 0);
  EXPECT_EQ(stored["max_fix_attempts"], 5);
  EXPECT_EQ(stored["verify_round"], 2);
  EXPECT_EQ(stored["retries"], 1);
  EXPECT_EQ(stored["plan"], nullptr);
  EXPECT_EQ(stored["sessions"], m["sessions"]);
  EXPECT_EQ(stored["verification"], m["verification"]);
  const auto events = ReadEventLog(EventsPath());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "milestone.retried");
  EXPECT_EQ(events[0]["data"], (json{{"extra_fix_attempts", 2},
                                     {"from", "FAILED"},
                                     {"max_fix_attempts", 5},
                                     {"reason", "one bad round"},
                                     {"retry", 1},
                                     {"session_id", "child-1"},
                                     {"to", "PENDING"}}));

  // Round by round again, in test mode.
  const std::string plan_file = Root() + "/plan.md";
  WriteTextFile(plan_file, "1. Again.\n");
  const std::string id = rec::kMilestoneID;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"milestone", "transition", "--milestone-id", id, "--to", "PLANNING"},
           {"milestone", "update-plan", "--milestone-id", id, "--plan-file", plan_file},
           {"milestone", "transition", "--milestone-id", id, "--to", "IMPLEMENTING"},
           {"milestone", "transition", "--milestone-id", id, "--to", "VERIFYING", "--phase",
            "test"},
           {"milestone", "update-verification", "--milestone-id", id, "--type", "test", "--result",
            "passed"}}) {
    const RunResult step = Run(args, "", test_mode_);
    ASSERT_EQ(step.exit_code, 0) << Describe(step);
  }
  // The review sent before the retry is not this round's: its verdict cannot be recorded, and
  // its old "passed" does not let the milestone be summarised.
  const RunResult review = Run({"milestone", "update-verification", "--milestone-id", id, "--type",
                                "review", "--result", "passed", "--json"},
                               "", test_mode_);
  EXPECT_EQ(ParseOut(review.out)["error"]["code"], "VERIFY_PHASE_NOT_EXECUTED") << review.out;
  const RunResult gate = Run(
      {"gate", "check", "--milestone-id", id, "--transition", "VERIFYING -> SUMMARIZING", "--json"},
      "", test_mode_);
  const json rules = ParseOut(gate.out)["data"]["rules"];
  EXPECT_EQ(ParseOut(gate.out)["data"]["result"], "blocked");
  EXPECT_EQ(rules[0]["name"], "test.executed");
  EXPECT_EQ(rules[0]["passed"], true);
  EXPECT_EQ(rules[2], (json{{"name", "review.executed"},
                            {"passed", false},
                            {"reason", "review not executed in this verification round"}}));
}

// Only the current milestone of an EXECUTING mission, and only from FAILED or from a working
// state whose session is gone; the refusal writes nothing, and `gate check` says the same.
TEST_F(RetryTest, GateRefusesWhatCannotBeRetried) {
  struct Case {
    std::string name;
    std::string state;
    long long index;
    std::string mission_state;
    std::string failed_rule;  // "" when the gate passes
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"current and failed", "FAILED", 0, "EXECUTING", "", ""},
      {"not current", "FAILED", 1, "EXECUTING", "is_current_milestone",
       "Not current milestone (index 1, current 0)"},
      {"mission not executing", "FAILED", 0, "COMPLETED", "mission_in_executing",
       "Mission not in EXECUTING state (current: COMPLETED)"},
      {"completed", "COMPLETED", 0, "EXECUTING", "failed_or_session_gone",
       "Milestone is COMPLETED (retry needs FAILED, or a working state whose child session is "
       "gone)"},
      {"working, session known", "IMPLEMENTING", 0, "EXECUTING", "failed_or_session_gone",
       "Child session child-1 is still known to the desktop app (a working milestone is retried "
       "only once its child session is gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = rec::Milestone(c.state, c.index);
    m["sessions"] = {rec::Session("plan")};
    WriteExecuting(m, c.mission_state);
    (void)RemoveFile(EventsPath());
    const std::string transition = c.state + " -> PENDING";

    const RunResult check = Run({"gate", "check", "--milestone-id", rec::kMilestoneID,
                                 "--transition", transition, "--json"},
                                "", test_mode_);
    if (c.state == "COMPLETED") {
      // Not a retry transition at all: only FAILED and the working states have one.
      ExpectCommandError(check, "invalid milestone transition: COMPLETED -> PENDING");
    } else {
      ASSERT_EQ(check.exit_code, 0) << Describe(check);
      const json gate = ParseOut(check.out)["data"];
      EXPECT_EQ(gate["transition"], transition);
      EXPECT_EQ(gate["result"], c.failed_rule.empty() ? "passed" : "blocked");
      for (const auto& rule : gate["rules"]) {
        EXPECT_EQ(rule["passed"], rule["name"] != c.failed_rule) << rule.dump();
        if (rule["name"] == c.failed_rule) {
          EXPECT_EQ(rule["reason"], c.reason);
        }
      }
    }

    const std::string before = ReadTextFile(rec::MilestonePath(*this));
    const RunResult r = Run(Retry(), "", test_mode_);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    const json out = ParseOut(r.out);
    if (c.failed_rule.empty()) {
      EXPECT_EQ(out["success"], true);
      EXPECT_EQ(Stored()["state"], "PENDING");
      continue;
    }
    EXPECT_EQ(out["error"]["code"], "GATE_BLOCKED") << r.out;
    EXPECT_EQ(out["error"]["message"], "Cannot transition " + transition + ": gate check failed");
    EXPECT_EQ(out["error"]["details"]["failed_rules"][0]["name"], c.failed_rule);
    EXPECT_EQ(ReadTextFile(rec::MilestonePath(*this)), before);
    EXPECT_FALSE(PathExists(EventsPath()));
  }
}

// A working milestone is retried once the desktop app answers that it does not know its child
// session; while it knows it, or cannot be asked, the milestone stays.
TEST_F(RetryTest, AWorkingMilestoneIsRetriedOnlyOnceItsSessionIsGone) {
  struct Case {
    std::string name;
    std::vector<FakeStep> answer;  // to the session's message list; empty: no desktop app
    std::string state;
  };
  const std::vector<Case> cases = {
      {"known", {Stdout(R"({"messages": []})"), End(0)}, "IMPLEMENTING"},
      {"unreachable", {}, "IMPLEMENTING"},
      {"gone", {Stderr("message list: no task \"child-1\"\n"), End(1)}, "PENDING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskService service;
    service.Script({"message", "list", "--task-id", "child-1"}, c.answer);
    const EnvOverrides env = {
        {"KESTROM_TASK_DISCOVERY_FILE",
         c.answer.empty() ? Root() + "/no-such-discovery.json" : service.DiscoveryFile()}};
    json m = rec::Milestone("IMPLEMENTING");
    m["sessions"] = {rec::Session("plan"), rec::Session("IMPLEMENTING")};
    WriteExecuting(m);
    const RunResult r = Run(Retry(), "", env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(Stored()["state"], c.state);
    if (c.state == "PENDING") {
      EXPECT_EQ(ParseOut(r.out)["data"]["from"], "IMPLEMENTING");
    } else {
      const std::string reason =
          ParseOut(r.out)["error"]["details"]["failed_rules"][0]["reason"].get<std::string>();
      EXPECT_TRUE(reason.starts_with(c.name == "known" ? "Child session child-1 is still known"
                                                       : "Child session child-1 not known to be "
                                                         "gone: "))
          << reason;
    }
  }
}

}  // namespace
}  // namespace kestrom::testing
