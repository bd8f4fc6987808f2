// The completion commit of a milestone, through the real binary in a real git repository. Killed,
// or failed with ENOSPC or EIO, at every point of SUMMARIZING -> COMPLETED, the commit is there
// once the next command has run; a commit that git refuses (a stale index.lock, a hook) is
// recorded, logged each time, shown by `mission next` and `doctor` with its remedy, and made once
// that is followed.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/process.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/suite_requirements.h"

namespace kestrom::testing::reliability {
namespace {

const std::string kFirst = "mst_20260101_00000000";
const std::string kLast = "mst_20260101_00000001";
const std::string kTitle = "M2: Milestone 1";

// Outside test mode, with no desktop app: the mission names its model, so completing asks the
// desktop app nothing.
EnvOverrides Env() { return {{"KESTROM_TASK_DISCOVERY_FILE", "/nonexistent/discovery.json"}}; }

EnvOverrides Traced() { return UnderStrace(Env()); }

std::string Git(const LrSandbox& env, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  const RunResult r = env.RunCommand(args);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  return r.out;
}

// A repository with one commit, and an executing mission of two milestones whose first is
// COMPLETED and whose last is SUMMARIZING with its summary, its work not committed yet.
void WriteScenario(const LrSandbox& env) {
  ASSERT_TRUE(env.InitGitRepo(env.Workspace(), /*with_identity=*/true));
  WriteTextFile(env.Workspace() + "/.gitignore", ".kestrom/lr/\n");
  Git(env, {"add", "."});
  Git(env, {"commit", "-q", "-m", "base"});
  WriteTextFile(env.Workspace() + "/work.txt", "the last milestone's work\n");

  Json mission = MissionRecord(env.Workspace());
  mission["metadata"]["model"] = "model-x";
  mission["current_milestone_index"] = 1;
  mission["plan"] = Json::object({{"approved", true},
                                  {"milestones", Json::array({kFirst, kLast})},
                                  {"created_at", kRecordTime}});
  WriteRecord(MissionPath(env), mission);
  Json first = MilestoneRecord(kFirst, 0, "COMPLETED");
  first["output_summary"] = "First done.";
  WriteRecord(MilestonePath(env, kFirst), first);
  Json last = MilestoneRecord(kLast, 1, "SUMMARIZING");
  last["output_summary"] = "Second done.";
  WriteRecord(MilestonePath(env, kLast), last);
}

const std::vector<std::string> kComplete = {"milestone", "transition", "--milestone-id",
                                            kLast,       "--to",       "COMPLETED"};
const std::vector<std::string> kNext = {"mission", "next", "--mission-id", kMissionID, "--json"};

// How many commits carry title as their subject.
int CommitsTitled(const LrSandbox& env, const std::string& title) {
  std::istringstream subjects(Git(env, {"log", "--format=%s"}));
  int n = 0;
  for (std::string line; std::getline(subjects, line);) n += line == title ? 1 : 0;
  return n;
}

std::vector<Json> EventsOf(const LrSandbox& env, const std::string& type) {
  std::vector<Json> found;
  auto text = TryReadTextFile(env.StateDir() + "/" + kMissionID + "/events.jsonl");
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    auto event = Decode(line);
    if (event && (*event)["event_type"] == type) found.push_back(*event);
  }
  return found;
}

// Waits (up to 30 s) until no git process works in dir: a git started by a killed command runs
// on to its end, and the next command comes after it.
void WaitForGit(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = false;
    if (DIR* proc = opendir("/proc")) {
      while (const dirent* e = readdir(proc)) {
        const std::string base = std::string("/proc/") + e->d_name;
        auto comm = TryReadTextFile(base + "/comm");
        if (!comm || *comm != "git\n") continue;
        char cwd[4096];
        const ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)).rfind(dir, 0) == 0) {
          running = true;
        }
      }
      closedir(proc);
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

const std::vector<std::string> kCalls = {"openat", "write",  "fsync", "rename", "unlink", "mkdir",
                                         "clone",  "clone3", "vfork", "wait4",  "close",  "read"};

// Every call of kCalls the command makes once its own work begins.
std::vector<TracedCall> Points(const LrSandbox& env) {
  return TracedCalls(env, kCalls, kComplete, Traced(), {env.Home()});
}

// What strace does at the chosen call: kill the command, or fail the call with a full disk or
// an I/O error (which may fail the transition, or the commit, which then stays owed).
class CheckpointFaultTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CheckpointFaultTest, EveryFaultEndsWithTheCommitOnceTheNextCommandHasRun) {
  const std::string& fault = GetParam();
  const bool kill = fault == "signal=SIGKILL";
  if (LrSandbox().RunCommand({"strace", "-o", "/dev/null", "true"}).exit_code != 0) {
    KESTROM_SKIP_WITHOUT_TOOL()
        << "strace cannot trace here (not installed, or ptrace is not permitted)";
  }
  LrSandbox reference;
  WriteScenario(reference);
  const std::vector<TracedCall> points = Points(reference);
  ASSERT_FALSE(points.empty());
  ASSERT_EQ(CommitsTitled(reference, kTitle), 1);
  ASSERT_FALSE(ReadRecord(MissionPath(reference)).contains("pending_checkpoints"));

  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<int> killed{0}, before{0}, after{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < points.size(); i = next++) {
      const TracedCall& p = points[i];
      // A close that fails still releases the descriptor on this system, where an injected one
      // would leave it open (and a child waiting for its input to end).
      if (!kill && p.call == "close") continue;
      LrSandbox env;
      WriteScenario(env);
      const std::vector<std::string> argv =
          Injecting(p.call, fmt::format("{}:when={}", fault, p.k), kComplete);
      const RunResult crashed = env.RunCommand(argv, std::nullopt, "", Traced());
      if (crashed.exit_code != 0) ++killed;
      WaitForGit(env.Workspace());

      std::string failure;
      const RunResult r = env.Run(kNext, "", Env());
      auto out = Decode(r.out);
      const std::string state = ReadRecord(MilestonePath(env, kLast))["state"];
      if (r.exit_code != 0 || !out) {
        failure = "mission next failed: " + Describe(r);
      } else if (state == "COMPLETED") {
        ++after;
        if (CommitsTitled(env, kTitle) != 1) {
          failure = fmt::format("{} commit(s) {} after the next command",
                                CommitsTitled(env, kTitle), kTitle);
        } else if (ReadRecord(MissionPath(env)).contains("pending_checkpoints")) {
          failure = "the commit is still recorded as owed";
        } else if (!Git(env, {"status", "--porcelain"}).empty()) {
          failure = "work left uncommitted: " + Git(env, {"status", "--porcelain"});
        } else if ((*out)["data"]["decision"] != "run") {
          failure = "next did not move the mission on: " + r.out;
        }
      } else if (state == "SUMMARIZING") {
        ++before;
        // Not completed: no commit yet, and completing it now makes the one commit.
        if (CommitsTitled(env, kTitle) != 0) {
          failure = "a commit without the completion";
        } else if (const RunResult again = env.Run(kComplete, "", Env()); again.exit_code != 0) {
          failure = "completing again failed: " + Describe(again);
        } else if (CommitsTitled(env, kTitle) != 1) {
          failure = "completing again made no commit";
        }
      } else {
        failure = "milestone is " + state;
      }
      if (kill && failure.empty() && !EventsOf(env, "milestone.checkpoint_failed").empty()) {
        failure = "a checkpoint failure was logged";
      }
      if (!failure.empty()) {
        std::lock_guard<std::mutex> guard(mutex);
        ADD_FAILURE() << fault << " at " << p.call << " #" << p.k << ": " << failure;
      }
      ExpectStateParses(env);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_GT(killed.load(), 0);
  if (kill) {
    EXPECT_EQ(killed.load(), static_cast<int>(points.size()));
  }
  EXPECT_GT(after.load(), 0);
  std::printf("%s at %d of %zu points: %d failed, %d before the completion, %d after\n",
              fault.c_str(), before.load() + after.load(), points.size(), killed.load(),
              before.load(), after.load());
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckpointFaultTest,
                         ::testing::Values("signal=SIGKILL", "error=ENOSPC", "error=EIO"),
                         [](const auto& param_info) {
                           const std::string& f = param_info.param;
                           return f == "signal=SIGKILL" ? std::string("Kill") : f.substr(6);
                         });

// A refused commit: what breaks it, what next and doctor say, and what mends it.
struct Refusal {
  std::string name;
  std::function<void(const LrSandbox&)> breaks;
  std::string error;                            // in the recorded error
  std::string remedy;                           // in next's reason
  std::function<void(const LrSandbox&)> mends;  // before the command that makes the commit
  std::vector<std::string> makes;               // that command
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class CheckpointRefusedTest : public LrEnv, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckpointRefusedTest, IsRecordedShownAndMadeOnceMended) {
  const Refusal& c = GetParam();
  WriteScenario(*this);
  c.breaks(*this);

  RunResult r = Run(kComplete, "", Env());
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_NE(r.err.find("Warning: the commit \"" + kTitle +
                       "\" of a completed milestone is still "
                       "to be made"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadRecord(MilestonePath(*this, kLast))["state"], "COMPLETED");
  EXPECT_EQ(CommitsTitled(*this, kTitle), 0);
  Json owed = ReadRecord(MissionPath(*this))["pending_checkpoints"];
  ASSERT_EQ(owed.size(), 1u) << owed;
  EXPECT_EQ(owed[0]["milestone_id"], kLast);
  EXPECT_EQ(owed[0]["title"], kTitle);
  const std::string error = owed[0]["error"];
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
  auto events = EventsOf(*this, "milestone.checkpoint_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["milestone_id"], kLast);
  EXPECT_EQ(events[0]["data"].size(), 2u);
  EXPECT_EQ(events[0]["data"]["title"], kTitle);
  EXPECT_EQ(events[0]["data"]["error"], error);

  // next tries again (another failure, another event) and names the remedy and the command.
  r = Run(kNext, "", Env());
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  Json step = ParseJson(r.out)["data"];
  EXPECT_EQ(step["decision"], "run");
  EXPECT_EQ(step["command"],
            Json({"kestrom-lr", "doctor", "--mission-id", kMissionID, "--fix", "--json"}));
  const std::string reason = step["reason"];
  EXPECT_NE(reason.find("The commit \"" + kTitle + "\" of a completed milestone failed: "),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find(c.remedy), std::string::npos) << reason;
  EXPECT_EQ(EventsOf(*this, "milestone.checkpoint_failed").size(), 2u);

  // doctor names it without changing anything.
  r = Run({"doctor", "--json"}, "", Env());
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.out.find("is COMPLETED but its commit \\\"" + kTitle + "\\\" was never made"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(EventsOf(*this, "milestone.checkpoint_failed").size(), 2u);

  c.mends(*this);
  r = Run(c.makes, "", Env());
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(CommitsTitled(*this, kTitle), 1);
  EXPECT_EQ(Git(*this, {"log", "-1", "--format=%B"}), kTitle + "\n\nSecond done.\n\n");
  EXPECT_EQ(Git(*this, {"status", "--porcelain"}), "");
  EXPECT_FALSE(ReadRecord(MissionPath(*this)).contains("pending_checkpoints"));
  step = ParseJson(Run(kNext, "", Env()).out)["data"];
  EXPECT_EQ(step["command"],
            Json({"kestrom-lr", "mission", "transition", "--mission-id", kMissionID, "--to",
                  "COMPLETED", "--reason", "all milestones completed", "--json"}));
}

std::string IndexLock(const LrSandbox& env) { return env.Workspace() + "/.git/index.lock"; }
std::string Hook(const LrSandbox& env) { return env.Workspace() + "/.git/hooks/pre-commit"; }

INSTANTIATE_TEST_SUITE_P(
    Refusals, CheckpointRefusedTest,
    ::testing::Values(
        // A git killed during `git add` leaves its lock; doctor --fix removes it and commits.
        Refusal{"StaleIndexLock",
                [](const LrSandbox& env) { WriteTextFile(IndexLock(env), ""); },
                "index.lock': File exists",
                "a git process that was killed left ",
                [](const LrSandbox& env) {
                  const RunResult d = env.Run({"doctor", "--json"}, "", Env());
                  EXPECT_NE(d.out.find("stale git index lock"), std::string::npos) << d.out;
                  EXPECT_NE(d.out.find(IndexLock(env)), std::string::npos) << d.out;
                },
                {"doctor", "--fix"}},
        // A hook that refuses: once it lets the commit through, the next command makes it.
        Refusal{"HookRefuses",
                [](const LrSandbox& env) {
                  WriteTextFile(Hook(env), "#!/bin/sh\necho 'lint: 3 problems' >&2\nexit 1\n");
                  chmod(Hook(env).c_str(), 0755);
                },
                "lint: 3 problems", "fix what git reported in the workspace",
                [](const LrSandbox& env) { unlink(Hook(env).c_str()); }, kNext}),
    [](const auto& param_info) { return param_info.param.name; });

// Nothing to commit, or no repository at all: the warning the commit always gave, and nothing
// owed afterwards.
TEST_F(LrEnv, NothingToCommitOwesNothing) {
  const struct {
    std::string name;
    std::function<void(const LrSandbox&)> tweak;
    std::string warning;
  } cases[] = {
      {"nothing to commit",
       [](const LrSandbox& env) {
         Git(env, {"add", "."});
         Git(env, {"commit", "-q", "-m", "x"});
       },
       "Warning: git commit failed (may have no changes): exit status 1 ("},
      {"no repository",
       [](const LrSandbox& env) {
         std::error_code error;
         std::filesystem::remove_all(env.Workspace() + "/.git", error);
         ASSERT_FALSE(error) << error.message();
       },
       "Warning: git add failed: exit status 128 (fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LrSandbox env;
    WriteScenario(env);
    c.tweak(env);
    const RunResult r = env.Run(kComplete, "", Env());
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(ReadRecord(MissionPath(env)).contains("pending_checkpoints"));
    EXPECT_TRUE(EventsOf(env, "milestone.checkpoint_failed").empty());
    // And the next command has nothing to say about it.
    const RunResult next = env.Run(kNext, "", Env());
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(ParseJson(next.out)["data"]["decision"], "run");
  }
}

// A git that is running holds its lock: next waits and doctor leaves the lock alone.
TEST_F(LrEnv, ALiveGitHoldsItsLock) {
  WriteScenario(*this);
  WriteTextFile(IndexLock(*this), "");
  ASSERT_EQ(Run(kComplete, "", Env()).exit_code, 0);
  // A git process working in the repository: it waits for its standard input, a pipe held open.
  int in[2] = {-1, -1};
  ASSERT_TRUE(MakeCloexecPipe(in));
  StartOptions start;
  start.fds = {ChildFd::From(in[0], 0)};
  start.search_path = true;
  start.cwd = Workspace();
  start.reset_signals = false;
  const auto started = StartChild("git", {"hash-object", "--stdin"}, start);
  close(in[0]);
  ASSERT_TRUE(started) << std::strerror(started.error().errnum);
  const pid_t git = *started;
  // Until it runs as git in the repository.
  for (int i = 0; i < 500; ++i) {
    auto comm = TryReadTextFile("/proc/" + std::to_string(git) + "/comm");
    if (comm && *comm == "git\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const RunResult next = Run(kNext, "", Env());
  const RunResult doctor = Run({"doctor", "--fix", "--json"}, "", Env());
  close(in[1]);
  kill(git, SIGKILL);
  waitpid(git, nullptr, 0);
  Json step = ParseJson(next.out)["data"];
  EXPECT_EQ(step["decision"], "wait") << next.out;
  EXPECT_NE(step["reason"].get<std::string>().find("a git process is using the repository"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(doctor.out.find("stale git index lock"), std::string::npos) << doctor.out;
  EXPECT_TRUE(PathExists(IndexLock(*this)));
}

}  // namespace
}  // namespace kestrom::testing::reliability
