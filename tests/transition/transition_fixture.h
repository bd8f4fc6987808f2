// Shared helpers for the milestone transition and verification tests: records written straight
// into the sandbox, snapshots of everything a command may write, and the event log.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {

namespace rec = records;
using nlohmann::json;

// True when id is "test_session_<state>_" followed by YYYYMMDD_HHMMSS digits.
inline bool IsTestSessionID(const std::string& id, const std::string& state) {
  const std::string prefix = "test_session_" + state + "_";
  if (!id.starts_with(prefix)) return false;
  const std::string stamp = id.substr(prefix.size());
  if (stamp.size() != 15 || stamp[8] != '_') return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return true;
}

// Everything in the state directory a milestone command may write.
struct StateSnapshot {
  std::optional<std::string> mission;
  std::optional<std::string> milestone;
  std::optional<std::string> events;
  bool operator==(const StateSnapshot&) const = default;
};

inline void PrintTo(const StateSnapshot& s, std::ostream* os) {
  *os << "mission=" << s.mission.value_or("<none>")
      << "\nmilestone=" << s.milestone.value_or("<none>")
      << "\nevents=" << s.events.value_or("<none>");
}

// The decoded lines of an event log (empty when there is none).
inline std::vector<json> ReadEventLog(const std::string& path) {
  std::vector<json> events;
  const std::string text = TryReadTextFile(path).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    events.push_back(ParseOut(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return events;
}

class TransitionTest : public LrEnv {
 protected:
  static inline const EnvOverrides kTestMode = {{"KESTROM_LR_TEST_MODE", "1"}};

  // The usual mission: EXECUTING, current index 0, routed to LR Agent session "lr-1".
  json Mission(const std::string& state = "EXECUTING", long long current_index = 0) const {
    json m = rec::Mission(Workspace(), state, current_index);
    m["metadata"] = {{"lr_agent_session_id", "lr-1"}};
    return m;
  }

  void Write(const json& mission, const json& milestone) const {
    rec::WriteMission(*this, mission);
    rec::WriteMilestone(*this, milestone);
  }

  RunResult RunTestMode(std::vector<std::string> args) const {
    return Run(std::move(args), "", kTestMode);
  }

  std::string MissionPath() const { return StateDir() + "/" + rec::kMissionID + "/mission.json"; }
  std::string EventsPath() const { return StateDir() + "/" + rec::kMissionID + "/events.jsonl"; }

  StateSnapshot Snapshot() const {
    return {TryReadTextFile(MissionPath()), TryReadTextFile(rec::MilestonePath(*this)),
            TryReadTextFile(EventsPath())};
  }

  json StoredMilestone(const std::string& id = rec::kMilestoneID) const {
    return ParseOut(ReadTextFile(rec::MilestonePath(*this, id)));
  }
  json StoredMission() const { return ParseOut(ReadTextFile(MissionPath())); }

  // The decoded lines of the mission's event log (empty when there is none).
  std::vector<json> Events() const { return ReadEventLog(EventsPath()); }
};

}  // namespace kestrom::testing
