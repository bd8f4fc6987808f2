// Shared pieces of the reliability tests: records written straight into the state directory,
// parallel runs of the real binary, and a check that every state file still parses.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::reliability {

// The reliability suites keep their records in a mission of their own, with fixed times.
inline constexpr const char* kMissionID = "mis_20260101_0000aaaa";
inline constexpr const char* kRecordTime = "2026-01-01T00:00:00Z";

using records::ReadRecord;
using records::WriteRecord;

// An executing mission whose LR Agent session is known.
inline Json MissionRecord(const std::string& workspace, const std::string& state = "EXECUTING") {
  Json m = records::Mission(workspace, state);
  m["mission_id"] = kMissionID;
  records::SetTimes(m, kRecordTime);
  m["metadata"] = Json::object({{"lr_agent_session_id", "lr-session"}});
  return m;
}

// A VERIFYING milestone whose child session has been sent every verification sub-phase.
inline Json MilestoneRecord(const std::string& id, long long index,
                            const std::string& state = "VERIFYING") {
  Json m = records::Milestone(state, index, id);
  m["mission_id"] = kMissionID;
  m["name"] = "Milestone " + std::to_string(index);
  m["description"] = "Do part " + std::to_string(index);
  for (const char* phase : {"plan", "verify-test", "verify-review", "verify-visual"}) {
    m["sessions"].push_back(records::Session(phase, "task-" + id, kRecordTime));
  }
  records::SetTimes(m, kRecordTime);
  return m;
}

inline std::string MissionPath(const LrSandbox& env, const std::string& mission_id = kMissionID) {
  return records::MissionPath(env, mission_id);
}
inline std::string MilestonePath(const LrSandbox& env, const std::string& id,
                                 const std::string& mission_id = kMissionID) {
  return records::MilestonePath(env, id, mission_id);
}
inline std::string WorkspaceLR(const LrSandbox& env) {
  return records::WorkspaceLrDir(env, kMissionID);
}

// What a lock timeout adds about the holder, process pid, up to its command line: nothing
// where the system cannot tell.
inline std::string HeldByText(long long pid) {
#ifdef __linux__
  return ", held by pid " + std::to_string(pid) + " (";
#else
  (void)pid;
  return "";
#endif
}

// Runs every argument list at once, each on its own thread, released together.
inline std::vector<RunResult> RunParallel(const LrSandbox& env,
                                          const std::vector<std::vector<std::string>>& runs,
                                          const EnvOverrides& extra_env = {},
                                          const std::vector<std::string>& stdins = {}) {
  // These runs are about lost updates, not timing: under a loaded sanitizer build 32 queued writers
  // can take longer than the default lock wait, so they wait as long as the test allows.
  EnvOverrides env_overrides = extra_env;
  if (!env_overrides.contains("KESTROM_LR_LOCK_TIMEOUT_MS")) {
    env_overrides["KESTROM_LR_LOCK_TIMEOUT_MS"] = "240000";
  }
  std::vector<RunResult> results(runs.size());
  std::barrier start(static_cast<std::ptrdiff_t>(runs.size()));
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = env.Run(runs[i], i < stdins.size() ? stdins[i] : "", env_overrides);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Every file below dir, depth first, by path.
inline void WalkFiles(const std::string& dir, const std::function<void(const std::string&)>& f) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      WalkFiles(path, f);
    } else {
      f(path);
    }
  }
}

inline bool IsHidden(const std::string& path) {
  const auto slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 1, ".") == 0;
}

// Every record file and the session index parse as a JSON object, and every event line parses.
// Leftover temporary files of interrupted writes (hidden, never listed) are ignored.
inline void ExpectStateParses(const LrSandbox& env) {
  WalkFiles(env.StateDir(), [](const std::string& path) {
    if (IsHidden(path)) return;
    const std::string text = ReadTextFile(path);
    if (path.size() > 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0) {
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << path << ": last event line has no line feed";
        auto line = Decode(std::string_view(text).substr(pos, end - pos));
        EXPECT_TRUE(line && line->is_object()) << path << ": bad event line at " << pos;
        pos = end + 1;
      }
      return;
    }
    auto parsed = Decode(text);
    EXPECT_TRUE(parsed && parsed->is_object())
        << path << " does not parse: " << (parsed ? "not an object" : parsed.error().message());
  });
}

// base with what a run under strace needs: LeakSanitizer cannot work under ptrace (the leak
// checks run in every other test), so it is turned off, after any ASAN_OPTIONS given.
inline EnvOverrides UnderStrace(EnvOverrides base = {}) {
  std::string asan = "detect_leaks=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    asan = std::string(given) + ":" + asan;
  }
  base["ASAN_OPTIONS"] = asan;
  return base;
}

// kestrom-lr with args under strace, which makes inject (what follows "inject=<call>:", as
// "signal=SIGKILL:when=3" or "error=ENOSPC:when=3") happen at call.
inline std::vector<std::string> Injecting(const std::string& call, const std::string& inject,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "strace",  "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + inject,
      LrBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One system call a fault can be injected at: the k-th call of its kind (1-based).
struct TracedCall {
  std::string call;
  int k;
};

// Runs kestrom-lr with args under strace, tracing calls, and returns each traced call from the
// first one whose line names one of starts (a path the command's own work begins at) on: the
// points at which a fault is injected in a later run. The run itself must succeed.
inline std::vector<TracedCall> TracedCalls(const LrSandbox& env,
                                           const std::vector<std::string>& calls,
                                           const std::vector<std::string>& args,
                                           const EnvOverrides& overrides,
                                           const std::vector<std::string>& starts) {
  const std::string trace = env.Root() + "/trace.txt";
  std::string traced;
  for (const auto& call : calls) traced += (traced.empty() ? "" : ",") + call;
  std::vector<std::string> argv = {"strace", "-o", trace, "-e", "trace=" + traced, LrBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = env.RunCommand(argv, std::nullopt, "", overrides);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  std::istringstream lines(ReadTextFile(trace));
  std::map<std::string, int> seen;
  std::vector<TracedCall> points;
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos) continue;
    const std::string call = line.substr(0, paren);
    if (std::find(calls.begin(), calls.end(), call) == calls.end()) continue;
    const int k = ++seen[call];
    for (const auto& start : starts) started = started || line.find(start) != std::string::npos;
    if (started) points.push_back({call, k});
  }
  return points;
}

}  // namespace kestrom::testing::reliability
