// A byte-order mark before JSON, through the real binary: what another program sends (discovery
// files, task-service replies and events) is not JSON with one, while the files a person edits
// (milestones.json, plan files) may start with one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"

namespace kestrom::testing {
namespace {

namespace rec = records;
using nlohmann::json;

constexpr char kBom[] = "\xEF\xBB\xBF";
const std::string kBomError =
    "invalid character '\\xef' at offset 0 while parsing value - "
    "invalid literal";

class ByteOrderMarkTest : public LrEnv {
 protected:
  RunResult RunLr(const std::vector<std::string>& args, const std::string& discovery,
                  const std::string& stdin_data = "") {
    return Run(args, stdin_data, {{"KESTROM_TASK_DISCOVERY_FILE", discovery}});
  }

  FakeTaskService service_;
};

TEST_F(ByteOrderMarkTest, DiscoveryFileWithAByteOrderMarkIsNotJson) {
  const std::string discovery = Root() + "/task-ipc.json";
  WriteTextFile(discovery, kBom + json({{"socketPath", service_.SocketPath()}}).dump());
  RunResult r = RunLr({"message", "list", "--task-id", "t"}, discovery);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(LastLine(r.err),
            "kestrom task IPC failed: connect failed: parse task IPC discovery file failed: " +
                kBomError);
  EXPECT_TRUE(service_.Requests().empty());

  // The same file without the mark reaches the service.
  WriteTextFile(discovery, json({{"socketPath", service_.SocketPath()}}).dump());
  r = RunLr({"message", "list", "--task-id", "t"}, discovery);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(ByteOrderMarkTest, ReplyOrEventWithAByteOrderMarkIsNotJson) {
  json mission = rec::Mission(Workspace(), "EXECUTING");
  mission["metadata"] = {{"lr_agent_session_id", "lr-1"}};
  rec::WriteMission(*this, mission);
  const std::vector<std::string> plan = {"milestone",       "transition", "--milestone-id",
                                         rec::kMilestoneID, "--to",       "PLANNING",
                                         "--model",         "m"};

  // A create reply that begins with the mark: the session is not created, nothing is saved.
  rec::WriteMilestone(*this, rec::Milestone("PENDING"));
  service_.Script({"task", "create"},
                  {Stdout(kBom + std::string(R"({"success": true, "taskId": "t1"})")), End(0)});
  RunResult r = RunLr(plan, service_.DiscoveryFile());
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(LastLine(r.err), "create session: parse kestrom task IPC output: " + kBomError);
  EXPECT_EQ(ParseOut(ReadTextFile(rec::MilestonePath(*this)))["state"], "PENDING");

  // An event line that begins with the mark ends the exchange.
  service_.Script({"task", "create"},
                  {Raw(kBom + std::string(R"({"type":"end","requestId":"{rid}"})") + "\n")});
  r = RunLr(plan, service_.DiscoveryFile());
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(LastLine(r.err),
            "create session: kestrom task IPC failed: parse event failed: " + kBomError);
  EXPECT_EQ(ParseOut(ReadTextFile(rec::MilestonePath(*this)))["state"], "PENDING");
}

TEST_F(ByteOrderMarkTest, FilesAPersonEditsMayStartWithAByteOrderMark) {
  RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s",
                     "--no-gitignore", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const json created = ParseOut(r.out)["data"];
  const std::string dir = created["workspace_dir"].get<std::string>();
  const std::string mission_id = created["mission_id"].get<std::string>();
  const std::string defs = R"([{"name": "A", "description": "a", "complexity": "low"}])";

  // milestones.json, as the LR Agent or a person wrote it.
  WriteTextFile(dir + "/mission-plan.md", "# Plan\n");
  WriteTextFile(dir + "/milestones.json", kBom + defs);
  r = Run({"mission", "approve-plan", "--mission-id", mission_id});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);

  // A plan file given to update-plan.
  r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s2",
           "--no-gitignore", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string second = ParseOut(r.out)["data"]["mission_id"].get<std::string>();
  const std::string plan_file =
      kBom + std::string(R"({"content": "# Plan\n", "milestones_def": )") + defs + "}";
  r = Run({"mission", "update-plan", "--mission-id", second, "--plan-file", "-"}, plan_file);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);

  // A criteria file for a milestone added to the draft of a third mission.
  r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s3",
           "--no-gitignore", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string third = ParseOut(r.out)["data"]["mission_id"].get<std::string>();
  WriteTextFile(Root() + "/criteria.json", kBom + std::string(R"(["works"])"));
  r = Run({"mission", "add-milestone", "--mission-id", third, "--name", "A", "--description-file",
           "-", "--complexity", "low", "--criteria-file", Root() + "/criteria.json"},
          "a");
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

}  // namespace
}  // namespace kestrom::testing
