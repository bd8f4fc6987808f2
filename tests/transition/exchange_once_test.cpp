// Each desktop exchange of a milestone happens once: a second command sends nothing while the
// first one's exchange is in progress, and a command killed during its exchange is settled by
// the next one from what reached the desktop app. Real binaries against the fake task service,
// real SIGKILL.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_task_service.h"
#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

const std::string kInProgress =
    std::string("milestone ") + rec::kMilestoneID + " has a desktop exchange in progress (";

class ExchangeOnceTest : public TransitionTest {
 protected:
  ExchangeOnceTest()
      : env_({{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()},
              {"KESTROM_LR_LOCK_TIMEOUT_MS", "10000"}}) {}

  // The mission names its model, so no transition asks the LR Agent's session for one, and
  // plans the one milestone, so that `mission next` finds it.
  json RoutedMission() const {
    json m = Mission();
    m["metadata"]["model"] = "model-x";
    m["plan"] = {{"approved", true},
                 {"milestones", {rec::kMilestoneID}},
                 {"created_at", "2025-01-01T10:00:00Z"}};
    return m;
  }

  static std::vector<std::string> Transition(const std::string& to,
                                             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"milestone",       "transition", "--milestone-id",
                                     rec::kMilestoneID, "--to",       to};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--json");
    return args;
  }

  // The requests the service received whose argv begins with these two words.
  std::vector<RecordedRequest> Received(const std::string& a, const std::string& b) const {
    std::vector<RecordedRequest> found;
    for (const auto& r : service_.Requests()) {
      if (r.argv.size() >= 2 && r.argv[0] == a && r.argv[1] == b) found.push_back(r);
    }
    return found;
  }

  void WaitFor(const std::string& a, const std::string& b, std::size_t count = 1) const {
    for (int i = 0; i < 1000 && Received(a, b).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(Received(a, b).size(), count) << a << " " << b << " never reached the service";
  }

  static void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // The value after flag in argv ("" when absent).
  static std::string FlagValue(const std::vector<std::string>& argv, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return "";
  }

  Json Next() const {
    RunResult r = Run({"mission", "next", "--mission-id", rec::kMissionID, "--json"}, "", env_);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return ParseOut(r.out)["data"];
  }

  FakeTaskService service_;
  EnvOverrides env_;
};

json Implementing() {
  json m = rec::Milestone("IMPLEMENTING");
  m["updated_at"] = rec::SecondsAgo(10);
  m["sessions"] = {rec::Session("plan")};
  return m;
}

TEST_F(ExchangeOnceTest, ParallelSendsDeliverThePhaseMessageOnce) {
  Write(RoutedMission(), Implementing());
  service_.Script({"message", "send"}, {Await("answer"), End(0)});

  RunResult first;
  std::thread holder([&] { first = Run(Transition("VERIFYING", {"--phase", "test"}), "", env_); });
  WaitFor("message", "send");

  // The note of the exchange is in the record while it runs.
  const json noted = StoredMilestone();
  ASSERT_TRUE(noted.contains("pending_exchange")) << noted.dump();
  EXPECT_EQ(noted["pending_exchange"]["kind"], "message");
  EXPECT_EQ(noted["pending_exchange"]["phase"], "verify-test");
  EXPECT_EQ(noted["pending_exchange"]["session_id"], "child-1");
  EXPECT_EQ(noted["state"], "IMPLEMENTING");

  const RunResult second = Run(Transition("VERIFYING", {"--phase", "test"}), "", env_);
  EXPECT_EQ(second.exit_code, 1) << Describe(second);
  EXPECT_TRUE(LastLine(second.err).starts_with(kInProgress + "verify-test since ")) << second.err;
  const std::string pid = std::to_string(noted["pending_exchange"]["pid"].get<long long>());
  EXPECT_TRUE(LastLine(second.err).ends_with(", pid " + pid + ")")) << second.err;

  const Json next = Next();
  EXPECT_EQ(next["decision"], "wait");
  EXPECT_TRUE(next["reason"].get<std::string>().starts_with(kInProgress)) << next.dump();

  service_.Release("answer");
  holder.join();
  EXPECT_EQ(first.exit_code, 0) << Describe(first);
  EXPECT_EQ(Received("message", "send").size(), 1u);
  const json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "VERIFYING");
  EXPECT_FALSE(stored.contains("pending_exchange"));
  ASSERT_EQ(stored["sessions"].size(), 2u);
  EXPECT_EQ(stored["sessions"][1]["phase"], "verify-test");
  EXPECT_EQ(Events().size(), 1u);
}

// A transition killed after its phase message left: the next command asks the desktop app
// whether the prompt arrived. It completes the killed transition when it did, and sends it (once)
// when it did not.
TEST_F(ExchangeOnceTest, KilledSendIsSettledFromWhatArrived) {
  for (const bool arrived : {true, false}) {
    SCOPED_TRACE(arrived ? "the prompt arrived" : "the prompt was lost");
    Write(RoutedMission(), Implementing());
    const std::size_t sends_before = Received("message", "send").size();
    const std::size_t events_before = Events().size();
    service_.Script({"message", "send"}, {Await("never"), End(0)});
    const pid_t killed =
        Start(Transition("VERIFYING", {"--phase", "test", "--reason", "implemented"}), env_);
    WaitFor("message", "send", sends_before + 1);
    KillAndReap(killed);
    const json left = StoredMilestone();
    ASSERT_TRUE(left.contains("pending_exchange")) << left.dump();
    EXPECT_EQ(left["state"], "IMPLEMENTING");

    // What the desktop app holds of the session's user messages.
    const std::string prompt = FlagValue(Received("message", "send").back().argv, "--message");
    json messages = json::array();
    if (arrived) {
      messages.push_back(
          {{"source", "user"},
           {"body", {{"message", {{"content", {{{"type", "text"}, {"text", prompt}}}}}}}}});
    }
    service_.Script({"message", "list", "--task-id", "child-1"},
                    {Stdout(json{{"messages", messages}}.dump()), End(0)});
    service_.Script({"message", "send"}, {End(0)});

    // next gives the killed transition again, which settles it.
    const Json next = Next();
    EXPECT_EQ(next["decision"], "run") << next.dump();
    std::vector<std::string> argv;
    for (const auto& word : next["command"]) argv.push_back(word.get<std::string>());
    EXPECT_EQ(argv,
              (std::vector<std::string>{"kestrom-lr", "milestone", "transition", "--milestone-id",
                                        rec::kMilestoneID, "--to", "VERIFYING", "--phase", "test",
                                        "--reason", "implemented", "--json"}));
    argv.erase(argv.begin());
    const RunResult retried = Run(argv, "", env_);
    EXPECT_EQ(retried.exit_code, 0) << Describe(retried);
    EXPECT_EQ(ParseOut(retried.out)["data"]["to"], "VERIFYING");
    EXPECT_EQ(retried.err.find("already received the verify-test message") != std::string::npos,
              arrived)
        << retried.err;

    EXPECT_EQ(Received("message", "send").size(), sends_before + (arrived ? 1 : 2));
    const json stored = StoredMilestone();
    EXPECT_EQ(stored["state"], "VERIFYING");
    EXPECT_FALSE(stored.contains("pending_exchange")) << stored.dump();
    ASSERT_EQ(stored["sessions"].size(), 2u);
    EXPECT_EQ(stored["sessions"][1]["phase"], "verify-test");
    const auto events = Events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["data"]["reason"], "implemented");
    EXPECT_EQ(events.back()["data"]["to"], "VERIFYING");
  }
}

// A killed PENDING -> PLANNING may have left a child task no record names, and the desktop app
// cannot be asked: the retry creates the session and reports the possible orphan.
TEST_F(ExchangeOnceTest, KilledCreateIsReportedAsAPossibleOrphan) {
  Write(RoutedMission(), rec::Milestone("PENDING"));
  service_.Script({"task", "create"}, {Await("never"), End(0)});
  const pid_t killed = Start(Transition("PLANNING"), env_);
  WaitFor("task", "create");
  KillAndReap(killed);
  const json left = StoredMilestone();
  ASSERT_TRUE(left.contains("pending_exchange")) << left.dump();
  EXPECT_EQ(left["pending_exchange"]["kind"], "create");
  EXPECT_EQ(left["pending_exchange"]["session_id"], "");
  const std::string started = left["pending_exchange"]["started_at"].get<std::string>();

  service_.Script({"task", "create"},
                  {Stdout(R"({"success": true, "taskId": "child-2"})"), End(0)});
  EXPECT_EQ(Next()["decision"], "run");
  const RunResult retried = Run(Transition("PLANNING"), "", env_);
  EXPECT_EQ(retried.exit_code, 0) << Describe(retried);
  EXPECT_EQ(ParseOut(retried.out)["data"]["session_id"], "child-2");
  EXPECT_EQ(Received("task", "create").size(), 2u);
  const json stored = StoredMilestone();
  EXPECT_EQ(stored["state"], "PLANNING");
  EXPECT_FALSE(stored.contains("pending_exchange"));

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "milestone.state_changed");
  EXPECT_EQ(events[1]["event_type"], "milestone.session_orphaned");
  EXPECT_EQ(events[1]["data"],
            (json{{"name", "M1-Storage"}, {"session_id", "child-2"}, {"started_at", started}}));

  // doctor and the report name it.
  const RunResult doctor = Run({"doctor"}, "", env_);
  EXPECT_EQ(doctor.exit_code, 0) << Describe(doctor);
  EXPECT_NE(doctor.out.find("child task \"M1-Storage\" may have been created at " + started),
            std::string::npos)
      << doctor.out;
  const RunResult report = Run({"mission", "report", "--mission-id", rec::kMissionID, "--format",
                                "markdown", "--output", "-"},
                               "", env_);
  EXPECT_EQ(report.exit_code, 0) << Describe(report);
  EXPECT_NE(report.out.find("may have been created at " + started), std::string::npos)
      << report.out;
}

// Test mode makes no exchange and notes none.
TEST_F(ExchangeOnceTest, TestModeNotesNothing) {
  Write(RoutedMission(), Implementing());
  const RunResult r = RunTestMode(Transition("VERIFYING", {"--phase", "test"}));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_FALSE(StoredMilestone().contains("pending_exchange"));
  EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
}  // namespace kestrom::testing
