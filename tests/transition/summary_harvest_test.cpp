// The summary a completing milestone harvests from its child session, through the real binary
// against the fake task service: only the trailing status block is stripped, so a summary that
// uses a Markdown <details><summary> element keeps every section in the record, summary.md and
// the commit body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/fake_task_service.h"
#include "tests/transition/transition_fixture.h"

namespace kestrom::testing {
namespace {

TEST_F(TransitionTest, HarvestedSummaryKeepsSectionsAfterADetailsElement) {
  const std::string summary =
      "## What this milestone delivers\nThe storage layer.\n\n"
      "<details><summary>Files changed</summary>\n\n- storage.cpp\n</details>\n\n"
      "## Risks\nNone known.";
  FakeTaskService service;
  json reply;
  reply["messages"] = json::array(
      {{{"body",
         {{"message",
           {{"content",
             json::array({{{"type", "text"},
                           {"text", summary + "\n\n<summary>status: done</summary>\n"}}})}}}}}}});
  service.Script({"message", "list", "--task-id", "child-1", "--source", "agent"},
                 {Stdout(reply.dump() + "\n"), End(0)});
  ASSERT_TRUE(InitGitRepo(Workspace(), /*with_identity=*/true));

  json milestone = rec::Milestone("SUMMARIZING");
  milestone["sessions"] = {rec::Session("plan")};
  Write(Mission(), milestone);

  RunResult r =
      Run({"milestone", "transition", "--milestone-id", rec::kMilestoneID, "--to", "COMPLETED"}, "",
          {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(StoredMilestone()["output_summary"], summary);
  EXPECT_EQ(ReadTextFile(Workspace() + "/.kestrom/lr/" + rec::kMissionID +
                         "/milestones/M01-Storage/summary.md"),
            summary);
  RunResult log = RunCommand({"git", "log", "-1", "--format=%B"});
  EXPECT_EQ(log.out, "M1: Storage\n\n" + summary + "\n\n") << Describe(log);
}

}  // namespace
}  // namespace kestrom::testing
