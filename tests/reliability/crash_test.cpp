// Writers killed with SIGKILL at random moments: every state file must still parse and hold
// either the old or the new record, and a killed writer must leave no lock behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/lock.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Kills pid after delay (unless it has ended by then) and reaps it. True when it was killed.
bool KillAfter(pid_t pid, microseconds delay) {
  std::this_thread::sleep_for(delay);
  int status = 0;
  // With WNOHANG the call gives 0 while the process still runs. If it gives pid, the process has
  // ended and is now reaped, so its number may be reused and must not be signalled.
  if (waitpid(pid, &status, WNOHANG) == pid) return false;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // The process can still end by itself between the check and the kill, so the wait status
  // decides: an ordinary exit in that gap counts as finished, not killed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class CrashTest : public LrEnv {
 protected:
  // How long one run of args takes here, as the range for the random kill moments.
  microseconds TimeOneRun(const std::vector<std::string>& args) {
    // The command really runs, so what it stores stays in the sandbox and is part of the state the
    // rounds start from.
    const auto start = Clock::now();
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return std::chrono::duration_cast<microseconds>(Clock::now() - start);
  }
};

TEST_F(CrashTest, KilledVerificationWritersLeaveTheOldOrTheNewVerdict) {
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  const std::string id = "mst_20260101_0000bbbb";
  WriteRecord(MilestonePath(*this, id), MilestoneRecord(id, 0));
  const std::vector<std::string> types = {"test", "review", "visual"};
  auto args = [&](const std::string& type, bool passed) {
    return std::vector<std::string>{
        "milestone", "update-verification",       "--milestone-id", id, "--type", type,
        "--result",  passed ? "passed" : "failed"};
  };
  const microseconds run_time = TimeOneRun(args("test", false));

  std::mt19937 rng(20260101);
  std::uniform_int_distribution<long long> moment(0, run_time.count() * 3 / 2);
  int killed = 0, finished = 0;
  for (int round = 0; round < 25; ++round) {
    const Json before = ReadRecord(MilestonePath(*this, id))["verification"]["results"];
    std::vector<pid_t> pids;
    std::vector<bool> wanted;
    for (std::size_t t = 0; t < types.size(); ++t) {
      wanted.push_back((round + static_cast<int>(t)) % 2 == 0);
      pids.push_back(Start(args(types[t], wanted.back())));
    }
    std::vector<char> was_killed(types.size(), 0);
    std::vector<std::thread> killers;
    for (std::size_t t = 0; t < types.size(); ++t) {
      const microseconds delay(moment(rng));
      killers.emplace_back([&, t, delay] {
        was_killed[t] = static_cast<char>(pids[t] > 0 && KillAfter(pids[t], delay));
      });
    }
    for (auto& k : killers) k.join();

    const Json m = ReadRecord(MilestonePath(*this, id));
    ASSERT_EQ(m["milestone_id"], id) << "round " << round;
    const Json& results = m["verification"]["results"];
    ASSERT_TRUE(results.is_object()) << "round " << round << ": " << m.dump();
    for (std::size_t t = 0; t < types.size(); ++t) {
      was_killed[t] ? ++killed : ++finished;
      const std::string& type = types[t];
      if (!results.contains(type)) {
        EXPECT_FALSE(before.contains(type)) << "round " << round << ": " << type << " vanished";
        EXPECT_TRUE(was_killed[t]) << "round " << round << ": finished " << type << " lost";
        continue;
      }
      const bool got = results[type]["passed"].get<bool>();
      if (!was_killed[t]) {
        EXPECT_EQ(got, wanted[t]) << "round " << round << ": finished " << type << " lost";
      } else if (got != wanted[t]) {
        ASSERT_TRUE(before.contains(type)) << "round " << round;
        EXPECT_EQ(got, before[type]["passed"].get<bool>()) << "round " << round;
      }
    }
  }
  EXPECT_GT(killed, 0) << "no writer was killed; the kill moments miss the runs";
  ExpectStateParses(*this);

  // A writer killed while holding the lock left nothing locked: this run must not have to wait.
  const RunResult after =
      Run(args("test", true), "", {{std::string(lr::state::kLockTimeoutEnv), "0"}});
  EXPECT_EQ(after.exit_code, 0) << Describe(after);
  // Temporary files of killed writes are never taken for records.
  const RunResult list = Run({"milestone", "list", "--mission-id", kMissionID, "--json"});
  ASSERT_EQ(list.exit_code, 0) << Describe(list);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ((*Decode(list.out))["data"]["milestones"].size(), 1u) << list.out;
  RecordProperty("killed", killed);
  RecordProperty("finished", finished);
}

TEST_F(CrashTest, KilledMissionCreatesNeverLoseEarlierIndexEntries) {
  auto args = [](int i) {
    return std::vector<std::string>{"mission",
                                    "create",
                                    "--description",
                                    "Mission " + std::to_string(i),
                                    "--lr-agent-session-id",
                                    "sess-" + std::to_string(i),
                                    "--no-gitignore"};
  };
  const microseconds run_time = TimeOneRun(args(0));
  std::mt19937 rng(7);
  std::uniform_int_distribution<long long> moment(0, run_time.count() * 3 / 2);

  const std::string index_path = StateDir() + "/session-missions.json";
  std::map<std::string, std::string> seen;
  std::atomic<int> killed{0};
  for (int i = 1; i <= 30; ++i) {
    std::vector<pid_t> pids = {Start(args(i)), Start(args(100 + i))};
    std::vector<std::thread> killers;
    for (pid_t pid : pids) {
      const microseconds delay(moment(rng));
      killers.emplace_back([&killed, pid, delay] {
        if (pid > 0 && KillAfter(pid, delay)) ++killed;
      });
    }
    for (auto& k : killers) k.join();

    const Json index = ReadRecord(index_path);
    ASSERT_TRUE(index.is_object()) << "iteration " << i;
    for (const auto& [session, mission_id] : seen) {
      ASSERT_TRUE(index.contains(session)) << "iteration " << i << ": " << session << " lost";
      EXPECT_EQ(index[session], mission_id);
    }
    for (const auto& [session, mission_id] : index.items()) {
      ASSERT_TRUE(mission_id.is_string()) << session;
      seen[session] = mission_id.get<std::string>();
      // The index is written after the mission, so a mission it names is complete.
      const Json mission = ReadRecord(MissionPath(*this, mission_id.get<std::string>()));
      EXPECT_EQ(mission["mission_id"], mission_id);
    }
  }
  EXPECT_GT(killed.load(), 0);
  ExpectStateParses(*this);
  const RunResult list = Run({"mission", "list", "--json"});
  EXPECT_EQ(list.exit_code, 0) << Describe(list);
}

// Saves killed between creating and renaming their temporary file leave it behind; the next
// writer that holds the lock over that directory removes the ones older than a minute, and
// leaves younger ones (a save in progress) and other hidden files alone. Readers remove nothing.
TEST_F(CrashTest, WritersRemoveTemporariesOfKilledSaves) {
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  const std::string id = "mst_20260101_0000bbbb";
  WriteRecord(MilestonePath(*this, id), MilestoneRecord(id, 0));
  const std::string mission_dir = StateDir() + "/" + kMissionID;
  // old backdates the file; removed_by_writer is what update-verification is expected to do with
  // it. The names to be removed end in 12 hex digits, which notatempfile is not.
  const struct {
    std::string path;
    bool old;
    bool removed_by_writer;
  } files[] = {
      {mission_dir + "/.mission.json.tmp-0123456789ab", true, true},
      {mission_dir + "/milestones/." + id + ".json.tmp-ba9876543210", true, true},
      {mission_dir + "/milestones/." + id + ".json.tmp-aaaaaaaaaaaa", false, false},
      {mission_dir + "/.keep-me", true, false},
      {mission_dir + "/.mission.json.tmp-notatempfile", true, false},
      {StateDir() + "/.session-missions.json.tmp-00000000ffff", true, false},
  };
  for (const auto& f : files) {
    WriteTextFile(f.path, "{\"half\": ");
    if (f.old) {
      // Two minutes back is well past the one-minute limit, so the time the test itself takes
      // cannot change the outcome.
      const timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0) << f.path;
    }
  }

  RunResult r = Run({"mission", "status", "--mission-id", kMissionID});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  for (const auto& f : files) EXPECT_TRUE(PathExists(f.path)) << f.path;

  r = Run({"milestone", "update-verification", "--milestone-id", id, "--type", "test", "--result",
           "passed"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // The update saves one milestone, yet the leftover beside mission.json goes too. The one in the
  // state directory stays until the mission create below.
  for (const auto& f : files) EXPECT_EQ(PathExists(f.path), !f.removed_by_writer) << f.path;

  // The session index lock covers the state directory itself.
  r = Run(
      {"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_FALSE(PathExists(StateDir() + "/.session-missions.json.tmp-00000000ffff"));
  ExpectStateParses(*this);
}

}  // namespace
}  // namespace kestrom::testing::reliability
