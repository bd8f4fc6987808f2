// Shared pieces of the reliability tests: records written straight into the state directory,
// parallel runs of the real binary, and a check that every state file still parses.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/lr_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::reliability {

inline constexpr const char* kMissionID = "mis_20260101_0000aaaa";

inline Json MissionRecord(const std::string& workspace, const std::string& state = "EXECUTING") {
  Json m = Json::object();
  m["mission_id"] = kMissionID;
  m["workspace"] = workspace;
  m["description"] = "Build the thing";
  m["state"] = state;
  m["plan"] = nullptr;
  m["current_milestone_index"] = 0;
  m["created_at"] = "2026-01-01T00:00:00Z";
  m["updated_at"] = "2026-01-01T00:00:00Z";
  m["timeout_seconds"] = 86400;
  m["metadata"] = Json::object({{"lr_agent_session_id", "lr-session"}});
  return m;
}

// A VERIFYING milestone whose child session has been sent every verification sub-phase.
inline Json MilestoneRecord(const std::string& id, long long index,
                            const std::string& state = "VERIFYING") {
  Json sessions = Json::array();
  for (const char* phase : {"plan", "verify-test", "verify-review", "verify-visual"}) {
    sessions.push_back(Json::object({{"phase", phase},
                                     {"session_id", "task-" + id},
                                     {"started_at", "2026-01-01T00:00:00Z"},
                                     {"ended_at", nullptr}}));
  }
  Json m = Json::object();
  m["milestone_id"] = id;
  m["mission_id"] = kMissionID;
  m["index"] = index;
  m["name"] = "Milestone " + std::to_string(index);
  m["description"] = "Do part " + std::to_string(index);
  m["state"] = state;
  m["critical"] = false;
  m["complexity"] = "medium";
  m["max_fix_attempts"] = 3;
  m["plan"] = nullptr;
  m["verification"] = Json::object({{"results", Json::object()}});
  m["output_summary"] = nullptr;
  m["fix_attempts"] = 0;
  m["verify_round"] = 0;
  m["sessions"] = sessions;
  m["created_at"] = "2026-01-01T00:00:00Z";
  m["updated_at"] = "2026-01-01T00:00:00Z";
  m["metadata"] = Json::object();
  return m;
}

inline std::string MissionPath(const LrSandbox& env, const std::string& mission_id = kMissionID) {
  return env.StateDir() + "/" + mission_id + "/mission.json";
}
inline std::string MilestonePath(const LrSandbox& env, const std::string& id,
                                 const std::string& mission_id = kMissionID) {
  return env.StateDir() + "/" + mission_id + "/milestones/" + id + ".json";
}
inline void WriteRecord(const std::string& path, const Json& record) {
  WriteTextFile(path, EncodeIndent(record));
}
inline Json ReadRecord(const std::string& path) {
  auto parsed = Decode(ReadTextFile(path));
  if (!parsed) {
    ADD_FAILURE() << path << " does not parse: " << parsed.error().message();
    return Json();
  }
  return *parsed;
}

// The last line of a failed run's stderr: the error as the entry point repeats it.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto pos = text.rfind('\n');
  return pos == std::string::npos ? text : text.substr(pos + 1);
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
  if (!env_overrides.count("KESTROM_LR_LOCK_TIMEOUT_MS")) {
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

}  // namespace kestrom::testing::reliability
