// Record files written straight into a sandbox's state directory, so command tests can put a
// mission or milestone into any state without driving the whole life cycle.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/lr_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::records {

inline constexpr const char* kMissionID = "mis_20250101_0000aaaa";
inline constexpr const char* kMilestoneID = "mst_20250101_0000bbbb";

// UTC RFC 3339 (whole seconds, "Z") of now minus the given number of seconds.
inline std::string SecondsAgo(long long seconds) {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now) - seconds;
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  return buf;
}

inline nlohmann::json Mission(const std::string& workspace, const std::string& state = "EXECUTING",
                              long long current_index = 0) {
  return {{"mission_id", kMissionID},
          {"workspace", workspace},
          {"description", "Build the thing"},
          {"state", state},
          {"plan", nullptr},
          {"current_milestone_index", current_index},
          {"created_at", SecondsAgo(60)},
          {"updated_at", SecondsAgo(60)},
          {"timeout_seconds", 86400},
          {"metadata", nlohmann::json::object()}};
}

inline nlohmann::json Milestone(const std::string& state, long long index = 0,
                                const std::string& id = kMilestoneID) {
  return {{"milestone_id", id},
          {"mission_id", kMissionID},
          {"index", index},
          {"name", "Storage"},
          {"description", "Implement the storage layer"},
          {"state", state},
          {"critical", false},
          {"complexity", "medium"},
          {"max_fix_attempts", 3},
          {"plan", nullptr},
          {"verification", {{"results", nlohmann::json::object()}}},
          {"output_summary", nullptr},
          {"fix_attempts", 0},
          {"verify_round", 0},
          {"sessions", nlohmann::json::array()},
          {"created_at", SecondsAgo(60)},
          {"updated_at", SecondsAgo(60)},
          {"metadata", nlohmann::json::object()}};
}

inline std::string MilestonePath(const LrSandbox& env, const std::string& id = kMilestoneID,
                                 const std::string& mission_id = kMissionID) {
  return env.StateDir() + "/" + mission_id + "/milestones/" + id + ".json";
}

inline void WriteMission(const LrSandbox& env, const nlohmann::json& mission) {
  WriteTextFile(env.StateDir() + "/" + mission["mission_id"].get<std::string>() + "/mission.json",
                mission.dump(2));
}

inline void WriteMilestone(const LrSandbox& env, const nlohmann::json& milestone) {
  WriteTextFile(MilestonePath(env, milestone["milestone_id"].get<std::string>(),
                              milestone["mission_id"].get<std::string>()),
                milestone.dump(2));
}

// A verifier record: last_run null when ran is false.
inline nlohmann::json Verdict(bool passed, bool ran) {
  return {{"passed", passed}, {"last_run", ran ? nlohmann::json("2025-01-01T10:00:00Z") : nullptr}};
}

// One session record of the milestone's child session.
inline nlohmann::json Session(const std::string& phase, const std::string& id = "child-1") {
  return {{"phase", phase},
          {"session_id", id},
          {"started_at", "2025-01-01T10:00:00Z"},
          {"ended_at", nullptr}};
}

// Parses stdout as JSON, recording a test failure when it is not.
inline nlohmann::json ParseOut(const std::string& out) {
  auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) ADD_FAILURE() << "stdout is not JSON:\n" << out;
  return parsed;
}

}  // namespace kestrom::testing::records
