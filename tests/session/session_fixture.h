// A scripted task service in place of the desktop app, and a fixture with a private HOME, a
// workspace, a fixed clock and one mission with one milestone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/timeutil.h"
#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::session {

using Argv = std::vector<std::string>;

// Stands in for the task service by replacing the global ipc::forwardFunc while a
// ScriptedTaskService lives. Each forwarded command is recorded in calls and takes the reply at
// the front of the queue, which holds its output, exit code and, if set, a transport error.
// SessionTest adds the surroundings: a private HOME and workspace, a fixed clock, and a mission
// and milestone that tests edit before making the object under test.
struct ScriptedReply {
  std::string out;
  std::string err;
  int exit_code = 0;
  std::optional<std::string> transport_error;  // the exchange itself fails
};

// Answers each forwarded command with the next scripted reply and records every argv.
class ScriptedTaskService {
 public:
  ScriptedTaskService() : saved_(ipc::forwardFunc) {
    // The function captures this object's address, which is why copying is deleted and the
    // destructor puts the saved function back.
    ipc::forwardFunc = [this](const Argv& argv, const ipc::ForwardSink& out,
                              const ipc::ForwardSink& err) -> Result<int> {
      calls.push_back(argv);
      // Marks the test as failed but goes on: the code under test gets an ordinary error and takes
      // its failure path.
      if (replies.empty()) {
        ADD_FAILURE() << "unexpected task command: " << argv[0] << " " << argv[1];
        return Fail("no scripted reply");
      }
      ScriptedReply reply = std::move(replies.front());
      replies.pop_front();
      if (!reply.out.empty()) out(reply.out);
      if (!reply.err.empty()) err(reply.err);
      // Checked after the output is delivered, so a reply can carry partial output and still fail;
      // its exit code is then ignored.
      if (reply.transport_error) return Fail(*reply.transport_error);
      return reply.exit_code;
    };
  }
  ~ScriptedTaskService() { ipc::forwardFunc = saved_; }
  ScriptedTaskService(const ScriptedTaskService&) = delete;
  ScriptedTaskService& operator=(const ScriptedTaskService&) = delete;

  void ReplyJson(const Json& reply) { replies.push_back({EncodeCompact(reply) + "\n"}); }
  // Parses first, so text that is not valid JSON cannot be queued this way; Reply sends raw
  // output.
  void ReplyJson(const char* text) { ReplyJson(Json::parse(text)); }
  void Reply(ScriptedReply reply) { replies.push_back(std::move(reply)); }

  std::vector<Argv> calls;
  std::deque<ScriptedReply> replies;

 private:
  ipc::ForwardFunc saved_;
};

inline TimePoint FixedNow() {
  // 2026-03-04T05:06:07Z
  return TimePoint(std::chrono::seconds(1772600767));
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    const char* home = std::getenv("HOME");
    // Kept as an optional so that the destructor can tell an unset HOME from an empty one.
    if (home != nullptr) saved_home_ = home;
    setenv("HOME", tmp_.Sub("home").c_str(), 1);

    mission_.MissionID = "mis_20260101_0a0b0c0d";
    mission_.Workspace = tmp_.Sub("ws");
    mission_.Description = "Build it";
    mission_.State = "EXECUTING";
    milestone_.MilestoneID = "mst_20260101_00000002";
    milestone_.MissionID = mission_.MissionID;
    // Counts from zero, so names and paths show this milestone as 2.
    milestone_.Index = 1;
    milestone_.Name = "Storage";
    milestone_.Description = "Store things";
    milestone_.State = "PLANNING";
    milestone_.Complexity = "medium";
    milestone_.MaxFixAttempts = 3;
    // Present but empty: AddSession dereferences the list.
    milestone_.Sessions.emplace();
  }
  ~SessionTest() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  void AddSession(std::string phase, std::string id) {
    // Has no end time, and a start that differs from the fixed clock, so seeded records can be
    // told from new ones.
    milestone_.Sessions->push_back({std::move(phase), std::move(id), "2026-01-01T00:00:00Z", {}});
  }

  std::string DocDir() const {
    // Spells out the mission id, index and name set above, so it holds just for tests that leave
    // them alone.
    return mission_.Workspace + "/.kestrom/lr/mis_20260101_0a0b0c0d/milestones/M02-Storage";
  }

  // Declared first, so it exists before the constructor uses its paths and is removed last.
  testing::TempDir tmp_;
  std::optional<std::string> saved_home_;
  testing::FixedClock clock_{FixedNow()};
  ScriptedTaskService service_;
  state::Mission mission_;
  state::Milestone milestone_;
};

}  // namespace kestrom::lr::session
