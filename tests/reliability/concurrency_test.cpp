// Commands run at the same time on one mission, as an agent's parallel tool calls do: no
// recorded verdict, session record, milestone or session-index entry may be lost, and waiting
// for another command's lock ends in a clear error rather than a hang.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/storage.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing::reliability {
namespace {

// Sets both the load and the expected totals in the mission-create and add-milestone tests, so
// changing it keeps the two in step. The other tests size their own runs.
constexpr int kParallel = 32;

class ConcurrencyTest : public LrEnv {
 protected:
  // Uses EXPECT rather than ASSERT, so one failed run does not hide the others: each is reported
  // with its position in the list, and the caller still goes on to check the stored state.
  void ExpectAllSucceeded(const std::vector<RunResult>& results) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].exit_code, 0) << "run " << i << ": " << Describe(results[i]);
    }
  }
};

TEST_F(ConcurrencyTest, ParallelMissionCreatesKeepEverySessionIndexEntry) {
  std::vector<std::vector<std::string>> runs;
  // Each run brings its own session id, so the commands write 32 different keys into one shared
  // file. If two of them read the same old index and each wrote it back, the later write would
  // drop the other's key.
  for (int i = 0; i < kParallel; ++i) {
    runs.push_back({"mission", "create", "--description", "Mission " + std::to_string(i),
                    "--lr-agent-session-id", "sess-" + std::to_string(i), "--no-gitignore",
                    "--json"});
  }
  const auto results = RunParallel(*this, runs);
  ExpectAllSucceeded(results);

  const Json index = ReadRecord(StateDir() + "/session-missions.json");
  ASSERT_TRUE(index.is_object());
  // Together with the lookup of every session below, the size proves that the index holds exactly
  // these sessions and no extra ones.
  EXPECT_EQ(index.size(), static_cast<std::size_t>(kParallel));
  for (int i = 0; i < kParallel; ++i) {
    auto out = Decode(results[i].out);
    ASSERT_TRUE(out) << results[i].out;
    // The id comes from the output of run i itself, so the check catches an entry that survived
    // but points at the mission of another run.
    const std::string mission_id = (*out)["data"]["mission_id"].get<std::string>();
    const std::string session = "sess-" + std::to_string(i);
    ASSERT_TRUE(index.contains(session)) << session << " lost from the session index";
    EXPECT_EQ(index[session], mission_id);
    EXPECT_EQ(ReadRecord(MissionPath(*this, mission_id))["description"],
              "Mission " + std::to_string(i));
  }
  ExpectStateParses(*this);
}

TEST_F(ConcurrencyTest, ParallelVerificationsKeepEveryVerdict) {
  // Eleven milestones, each recorded by three verifiers at once: 33 writers, and every group of
  // three races on one milestone file.
  constexpr int kMilestones = 11;
  // The records are written directly, so the 33 racing commands are the only ones that run here.
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  std::vector<std::string> ids;
  for (int i = 0; i < kMilestones; ++i) {
    // The suffix is eight hexadecimal digits padded with zeros: i = 10 gives
    // mst_20260101_0000000a.
    ids.push_back(fmt::format("mst_20260101_{:08x}", i));
    WriteRecord(MilestonePath(*this, ids.back()), MilestoneRecord(ids.back(), i));
  }
  const std::vector<std::string> types = {"test", "review", "visual"};
  // Passes when the sum is even: milestone 0 gets passed, failed, passed and milestone 1 gets
  // failed, passed, failed. A verdict stored under the neighbouring type or on the neighbouring
  // milestone therefore shows as a wrong value.
  auto verdict = [](int milestone, int type) { return (milestone + type) % 2 == 0; };

  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < kMilestones; ++i) {
    for (int t = 0; t < 3; ++t) {
      runs.push_back({"milestone", "update-verification", "--milestone-id", ids[i], "--type",
                      types[t], "--result", verdict(i, t) ? "passed" : "failed", "--json"});
    }
  }
  ExpectAllSucceeded(RunParallel(*this, runs));

  for (int i = 0; i < kMilestones; ++i) {
    const Json m = ReadRecord(MilestonePath(*this, ids[i]));
    const Json& results = m["verification"]["results"];
    ASSERT_TRUE(results.is_object()) << ids[i];
    EXPECT_EQ(results.size(), 3u) << ids[i] << ": " << results.dump();
    for (int t = 0; t < 3; ++t) {
      ASSERT_TRUE(results.contains(types[t])) << ids[i] << " lost its " << types[t] << " verdict";
      EXPECT_EQ(results[types[t]]["passed"], verdict(i, t)) << ids[i] << " " << types[t];
      EXPECT_TRUE(results[types[t]]["last_run"].is_string());
    }
  }
  ExpectStateParses(*this);
}

TEST_F(ConcurrencyTest, ParallelAddMilestonesKeepEveryMilestoneInPlanOrder) {
  auto created = Run({"mission", "create", "--description", "Plan by hand", "--lr-agent-session-id",
                      "sess", "--no-gitignore", "--json"});
  ASSERT_EQ(created.exit_code, 0) << Describe(created);
  const std::string mission_id = (*Decode(created.out))["data"]["mission_id"].get<std::string>();

  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> stdins;
  for (int i = 0; i < kParallel; ++i) {
    // The dash makes the command read its description from standard input, so the entry pushed to
    // stdins below must keep the same position as its run.
    runs.push_back({"mission", "add-milestone", "--mission-id", mission_id, "--name",
                    "Part " + std::to_string(i), "--description-file", "-", "--complexity", "low",
                    "--json"});
    stdins.push_back("Description of part " + std::to_string(i));
  }
  ExpectAllSucceeded(RunParallel(*this, runs, {}, stdins));

  const Json mission = ReadRecord(MissionPath(*this, mission_id));
  ASSERT_TRUE(mission["plan"].is_object());
  const Json& plan_ids = mission["plan"]["milestones"];
  ASSERT_TRUE(plan_ids.is_array());
  // Stops the test on a wrong count, since the loop below takes its bounds from this list.
  ASSERT_EQ(plan_ids.size(), static_cast<std::size_t>(kParallel)) << plan_ids.dump();
  std::set<std::string> names;
  for (std::size_t i = 0; i < plan_ids.size(); ++i) {
    const std::string id = plan_ids[i].get<std::string>();
    const Json m = ReadRecord(MilestonePath(*this, id, mission_id));
    // The stored index must equal the position in the plan. If two commands both saw a plan of
    // five and both took index 5, the one listed at position 6 would fail here.
    EXPECT_EQ(m["index"], static_cast<long long>(i)) << id;
    names.insert(m["name"].get<std::string>());
  }
  // Which part lands at which position depends on scheduling, so only the names are compared. The
  // set drops duplicates, so 32 entries mean that every part was kept once.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kParallel));
  ExpectStateParses(*this);
}

TEST_F(ConcurrencyTest, ParallelPhaseMessagesLoseNoSessionRecord) {
  // The task service answers slowly, so every run loads the milestone before any of them saves
  // it. The lock is not held while the desktop app answers, but the exchange is noted first: a
  // run that finds another's exchange in progress sends nothing and says so, so no run's record
  // is lost silently and no message is sent for a run that fails: the record holds exactly the
  // phases of the runs that succeeded, and the service got exactly their messages.
  FakeTaskService service;
  service.Script({}, {Delay(std::chrono::milliseconds(150)), End(0)});
  const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}};

  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  const std::string id = "mst_20260101_0000bbbb";
  Json milestone = MilestoneRecord(id, 0);
  // One session is there from the start, so the test also notices a run that replaces the list
  // instead of appending to it.
  milestone["sessions"] = Json::array({Json::object({{"phase", "plan"},
                                                     {"session_id", "task-1"},
                                                     {"started_at", "2026-01-01T00:00:00Z"},
                                                     {"ended_at", nullptr}})});
  WriteRecord(MilestonePath(*this, id), milestone);

  const std::vector<std::string> phases = {"test", "review", "visual"};
  std::vector<std::vector<std::string>> runs;
  for (const auto& phase : phases) {
    runs.push_back(
        {"milestone", "transition", "--milestone-id", id, "--to", "VERIFYING", "--phase", phase});
  }
  const std::vector<RunResult> results = RunParallel(*this, runs, env);

  // A multiset, so that a phase recorded twice fails the comparison. It starts with the seeded
  // plan session and gains one entry for each run that succeeded: if only review got through, it
  // holds plan and verify-review, and one message must have been sent.
  std::multiset<std::string> want = {"plan"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].exit_code == 0) {
      want.insert("verify-" + phases[i]);
      continue;
    }
    // The expected text stops at "verify-" because the phase named there is that of whichever run
    // came first.
    EXPECT_TRUE(
        LastLine(results[i].err)
            .starts_with("milestone " + id + " has a desktop exchange in progress (verify-"))
        << Describe(results[i]);
  }
  // How many runs succeed depends on timing, so the test asks only for one beyond the seeded
  // entry.
  EXPECT_GT(want.size(), 1u) << "no run succeeded";
  std::size_t sends = 0;
  for (const auto& request : service.Requests()) {
    // Adds one for a message send and nothing for other requests; the size test comes first so
    // that a short argv is not read past its end.
    sends += request.argv.size() >= 2 && request.argv[0] == "message" && request.argv[1] == "send";
  }
  // The seeded plan session was never sent, hence the minus one.
  EXPECT_EQ(sends, want.size() - 1);
  const Json sessions = ReadRecord(MilestonePath(*this, id))["sessions"];
  ASSERT_TRUE(sessions.is_array());
  std::multiset<std::string> seen;
  for (const auto& s : sessions) seen.insert(s["phase"].get<std::string>());
  EXPECT_EQ(seen, want) << sessions.dump();
  ExpectStateParses(*this);
}

TEST_F(ConcurrencyTest, WaitingForAHeldMissionLockEndsInAClearError) {
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  const std::string id = "mst_20260101_0000bbbb";
  WriteRecord(MilestonePath(*this, id), MilestoneRecord(id, 0));
  // Kept as raw text, so that the blocked command can be shown to have left the file unchanged to
  // the byte.
  const std::string before = ReadTextFile(MilestonePath(*this, id));
  const std::vector<std::string> args = {
      "milestone", "update-verification", "--milestone-id", id, "--type", "test", "--result",
      "passed"};
  const EnvOverrides short_wait = {{std::string(lr::state::kLockTimeoutEnv), "300"}};

  {
    // The lock is taken inside this block so that leaving the block releases it before the command
    // is run again.
    const auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir());
    auto held = lr::state::LockMission(store, kMissionID);
    ASSERT_TRUE(held && held->Held());
    const RunResult blocked = Run(args, "", short_wait);
    EXPECT_EQ(blocked.exit_code, 1) << Describe(blocked);
    // The holder, this test's process, is named.
    EXPECT_EQ(LastLine(blocked.err)
                  .rfind(fmt::format("lock mission {}: timed out after 300ms waiting for another "
                                     "kestrom-lr command{}",
                                     kMissionID, HeldByText(getpid())),
                         0),
              0u)
        << blocked.err;
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(ReadTextFile(MilestonePath(*this, id)), before);
  }
  // The same arguments and the same short wait as before, so the held lock is the only difference
  // between the two runs.
  const RunResult after = Run(args, "", short_wait);
  EXPECT_EQ(after.exit_code, 0) << Describe(after);
  EXPECT_EQ(after.out, "Verification updated: test = true\n");
}

TEST_F(ConcurrencyTest, HeldSessionIndexLockCostsOnlyTheIndexEntry) {
  // The first mission creates the index file, which gives the later comparison a text to hold
  // against.
  ASSERT_EQ(Run({"mission", "create", "--description", "first", "--lr-agent-session-id", "s1",
                 "--no-gitignore"})
                .exit_code,
            0);
  const std::string index_before = ReadTextFile(StateDir() + "/session-missions.json");
  const auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir());
  // Held until the test ends, so the second create cannot get the lock at any point of its run.
  auto held = lr::state::LockSessionIndex(store);
  ASSERT_TRUE(held && held->Held());

  const RunResult r = Run({"mission", "create", "--description", "second", "--lr-agent-session-id",
                           "s2", "--no-gitignore", "--json"},
                          "", {{std::string(lr::state::kLockTimeoutEnv), "200"}});
  // The index is secondary to the mission: failing to lock it is a warning on standard error, not
  // a failed command.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err.rfind("Warning: failed to write session-missions: lock session index: timed "
                        "out after 200ms waiting for another kestrom-lr command" +
                            HeldByText(getpid()),
                        0),
            0u)
      << r.err;
  // One line end means that the warning is the whole of standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ReadTextFile(StateDir() + "/session-missions.json"), index_before);
  auto out = Decode(r.out);
  ASSERT_TRUE(out) << r.out;
  // The mission record was saved although its session is missing from the index.
  EXPECT_TRUE(PathExists(MissionPath(*this, (*out)["data"]["mission_id"].get<std::string>())));
}

}  // namespace
}  // namespace kestrom::testing::reliability
