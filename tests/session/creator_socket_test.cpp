// The session creator end to end over the task protocol, against the fake desktop task service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/session/creator.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::session {
namespace {

using testing::End;
using testing::FakeTaskService;
using testing::Stderr;
using testing::Stdout;

// Connects a session creator to the fake service through the environment. The mission and the
// milestone are members because the tests look for the creator's changes in them afterwards.
class CreatorSocketTest : public ::testing::Test {
 protected:
  CreatorSocketTest() {
    env_.Set("HOME", tmp_.Sub("home"));
    env_.Set("KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile());
    mission_.MissionID = "mis_20260101_0a0b0c0d";
    mission_.Workspace = tmp_.Sub("ws");
    mission_.Description = "Build it";
    mission_.Metadata["lr_agent_session_id"] = "lr1";
    milestone_.MilestoneID = "mst_20260101_00000001";
    milestone_.MissionID = mission_.MissionID;
    milestone_.Name = "Setup";
    milestone_.Complexity = "medium";
    // The tests read and extend this list through the optional, so it has to hold a value, even an
    // empty one.
    milestone_.Sessions.emplace();
  }

  // Members are destroyed in reverse order: the service goes first, then the environment is
  // released, and the temporary directory that HOME points into goes last.
  testing::TempDir tmp_;
  testing::ScopedEnv env_{testing::CleanTransportEnv()};
  FakeTaskService service_;
  state::Mission mission_;
  state::Milestone milestone_;
};

TEST_F(CreatorSocketTest, CreateSendAndHarvestThroughTheService) {
  // lr1 is the session ID stored in the mission's metadata. The model named in its messages is the
  // one the new session must be created with.
  service_.Script({"message", "list", "--task-id", "lr1"},
                  {Stdout(R"({"messages": [{"body": {"agentModel": "m-lr"}}]})"), End(0)});
  service_.Script({"task", "create"},
                  {Stdout(R"({"success": true, "taskId": "child-1"})"), End(0)});
  service_.Script({"message", "send"}, {End(0)});
  // Holds a submit_plan tool call, from which AutoSavePlan must take the plan text into the
  // milestone.
  service_.Script(
      {"message", "list", "--task-id", "child-1"},
      {Stdout(R"({"messages": [{"body": {"message": {"content": [)"
              R"({"type": "tool_use", "name": "submit_plan", "input": {"plan": "1. Init"}}]}}}]})"),
       End(0)});

  auto creator = NewSessionCreator(mission_, milestone_, "");
  EXPECT_EQ(creator.Model(), "m-lr");
  auto id = creator.CreateSession("");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "child-1");
  ASSERT_TRUE(creator.SendPhaseMessage("IMPLEMENTING", "").has_value());
  creator.AutoSavePlan();

  const auto requests = service_.Requests();
  // One request each for the model lookup, the create, the send and the harvest. A second model
  // lookup would break the count and shift the indices below.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].argv.at(0), "task");
  EXPECT_EQ(requests[1].argv.at(requests[1].argv.size() - 2), "--model");
  EXPECT_EQ(requests[1].argv.back(), "m-lr");
  EXPECT_EQ(requests[2].argv.at(3), "child-1");
  ASSERT_TRUE(milestone_.Plan.has_value());
  EXPECT_EQ(milestone_.Plan->Content, "1. Init");
  EXPECT_EQ(mission_.Metadata.at("model"), "m-lr");
  // Creating the session leaves the first record and the successful send adds the second.
  ASSERT_EQ(milestone_.Sessions->size(), 2u);
  EXPECT_EQ(milestone_.Sessions->at(1).Phase, "IMPLEMENTING");
}

TEST_F(CreatorSocketTest, FailedSendCarriesTheServiceOutput) {
  // Gives the creator an existing session to send to, so this test needs no create step.
  milestone_.Sessions->push_back({"plan", "child-1", "2026-01-01T00:00:00Z", {}});
  service_.Script({"message", "send"}, {Stdout("partial"), Stderr("task busy"), End(4)});
  SessionCreator creator(mission_, milestone_, "");
  auto sent = creator.SendVerifyPhaseMessage("test", "");
  ASSERT_FALSE(sent.has_value());
  // The error text leads with stderr and then repeats both streams, so the partial stdout is not
  // lost.
  EXPECT_EQ(sent.error().message(),
            "message send failed: kestrom task IPC exited with code 4: task busy (stderr: task "
            "busy, stdout: partial)");
  // A failed send must leave no session record, so just the one pushed above remains.
  EXPECT_EQ(milestone_.Sessions->size(), 1u);
}

}  // namespace
}  // namespace kestrom::lr::session
