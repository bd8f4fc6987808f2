// Record files written straight into a sandbox's state directory, so command tests can put a
// mission or milestone into any state without driving the whole life cycle. The builders give
// complete records with the fields in the order the program writes them; a test changes what it
// is about.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

#include "common/json.h"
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

// Mission kMissionID without a plan, made and last changed a minute ago.
inline Json Mission(const std::string& workspace, const std::string& state = "EXECUTING",
                    long long current_index = 0) {
  return Json::object({{"mission_id", kMissionID},
                       {"workspace", workspace},
                       {"description", "Build the thing"},
                       {"state", state},
                       {"plan", nullptr},
                       {"current_milestone_index", current_index},
                       {"created_at", SecondsAgo(60)},
                       {"updated_at", SecondsAgo(60)},
                       {"timeout_seconds", 86400},
                       {"metadata", Json::object()}});
}

// A milestone of kMissionID without plan, results or sessions, made and last changed a minute
// ago.
inline Json Milestone(const std::string& state, long long index = 0,
                      const std::string& id = kMilestoneID) {
  return Json::object({{"milestone_id", id},
                       {"mission_id", kMissionID},
                       {"index", index},
                       {"name", "Storage"},
                       {"description", "Implement the storage layer"},
                       {"state", state},
                       {"critical", false},
                       {"complexity", "medium"},
                       {"max_fix_attempts", 3},
                       {"plan", nullptr},
                       {"verification", {{"results", Json::object()}}},
                       {"output_summary", nullptr},
                       {"fix_attempts", 0},
                       {"verify_round", 0},
                       {"sessions", Json::array()},
                       {"created_at", SecondsAgo(60)},
                       {"updated_at", SecondsAgo(60)},
                       {"metadata", Json::object()}});
}

// Gives the record one time for created_at and updated_at.
inline void SetTimes(Json& record, const std::string& at) {
  record["created_at"] = at;
  record["updated_at"] = at;
}

// A verifier record: last_run null when ran is false.
inline Json Verdict(bool passed, bool ran, const std::string& last_run = "2025-01-01T10:00:00Z") {
  return Json::object({{"passed", passed}, {"last_run", ran ? Json(last_run) : Json(nullptr)}});
}

// One session record of a milestone's child session, still open.
inline Json Session(const std::string& phase, const std::string& id = "child-1",
                    const std::string& started_at = "2025-01-01T10:00:00Z") {
  return Json::object(
      {{"phase", phase}, {"session_id", id}, {"started_at", started_at}, {"ended_at", nullptr}});
}

inline std::string MissionDir(const LrSandbox& env, const std::string& mission_id = kMissionID) {
  return env.StateDir() + "/" + mission_id;
}
inline std::string MissionPath(const LrSandbox& env, const std::string& mission_id = kMissionID) {
  return MissionDir(env, mission_id) + "/mission.json";
}
inline std::string MilestonePath(const LrSandbox& env, const std::string& id = kMilestoneID,
                                 const std::string& mission_id = kMissionID) {
  return MissionDir(env, mission_id) + "/milestones/" + id + ".json";
}
// The mission's directory in the workspace, where its plan documents live.
inline std::string WorkspaceLrDir(const LrSandbox& env,
                                  const std::string& mission_id = kMissionID) {
  return env.Workspace() + "/.kestrom/lr/" + mission_id;
}

// Writes record to path as the program writes records (two-space indentation).
inline void WriteRecord(const std::string& path, const Json& record) {
  WriteTextFile(path, EncodeIndent(record));
}

// Writes the mission record where the program keeps it: by its mission_id.
inline void WriteMission(const LrSandbox& env, const Json& mission) {
  WriteRecord(MissionPath(env, mission["mission_id"].get<std::string>()), mission);
}

// Writes the milestone record where the program keeps it: by its mission_id and milestone_id.
inline void WriteMilestone(const LrSandbox& env, const Json& milestone) {
  WriteRecord(MilestonePath(env, milestone["milestone_id"].get<std::string>(),
                            milestone["mission_id"].get<std::string>()),
              milestone);
}

// The record at path; a test failure and null when it does not parse.
inline Json ReadRecord(const std::string& path) {
  auto parsed = Decode(ReadTextFile(path));
  if (!parsed) {
    ADD_FAILURE() << path << " does not parse: " << parsed.error().message();
    return Json();
  }
  return *parsed;
}

}  // namespace kestrom::testing::records
