// gate check on the two transitions that harvest from the child session first, through the real
// binary against the fake task service: it fetches what the transition would harvest, evaluates
// the gate on it, and writes nothing; a service that cannot be reached gives one warning and the
// verdict of the stored records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"

namespace kestrom::testing {
namespace {

using nlohmann::json;
namespace rec = records;
using Argv = std::vector<std::string>;

Argv AgentList(const std::string& limit) {
  return {"message", "list",    "--task-id", "child-1", "--source",
          "agent",   "--order", "desc",      "--limit", limit};
}

std::string MessagesReply(const json& blocks) {
  json reply;
  reply["messages"] = json::array({{{"body", {{"message", {{"content", blocks}}}}}}});
  return reply.dump() + "\n";
}

std::string PlanReply(const std::string& plan) {
  return MessagesReply(json::array(
      {{{"type", "tool_use"}, {"name", "submit_plan"}, {"input", {{"content", plan}}}}}));
}

std::string TextReply(const std::string& text) {
  return MessagesReply(json::array({{{"type", "text"}, {"text", text}}}));
}

struct Harvested {
  std::string transition;
  std::string to;
  Argv list;                              // the exchange the harvest makes
  std::string found;                      // a reply that yields the plan or summary
  std::string nothing;                    // a reply that yields none
  std::string document;                   // what the name of the warning calls it
  std::vector<std::string> stored_rules;  // failed rules of the stored records
};

const std::vector<Harvested>& Transitions() {
  static const std::vector<Harvested> cases = {
      {"PLANNING -> IMPLEMENTING",
       "IMPLEMENTING",
       AgentList("10"),
       PlanReply("1. Do it.\n"),
       TextReply("Thinking about it."),
       "plan",
       {"plan_exists", "plan_approved"}},
      {"SUMMARIZING -> COMPLETED",
       "COMPLETED",
       AgentList("5"),
       TextReply("Done.\n\n<summary>status: done</summary>"),
       TextReply("<summary>status: done</summary>"),
       "summary",
       {"output_summary_exists"}},
  };
  return cases;
}

class GatePreviewTest : public LrEnv {
 protected:
  // A milestone in the source state of c with a child session and neither plan nor summary.
  void WriteRecords(const Harvested& c) {
    json mission = rec::Mission(Workspace());
    mission["metadata"] = {{"lr_agent_session_id", "lr-1"}, {"model", "model-x"}};
    json milestone = rec::Milestone(c.transition.substr(0, c.transition.find(' ')));
    milestone["sessions"] = {rec::Session("plan")};
    rec::WriteMission(*this, mission);
    rec::WriteMilestone(*this, milestone);
  }

  RunResult Check(const Harvested& c, const EnvOverrides& env, bool as_json = true) const {
    Argv args = {"gate",         "check",     "--milestone-id", rec::kMilestoneID,
                 "--transition", c.transition};
    if (as_json) args.push_back("--json");
    return Run(args, "", env);
  }

  // The state directory and the workspace, as one text, to show that nothing was written.
  std::string Everything() const {
    RunResult r = RunCommand(
        {"sh", "-c", "find . -type f | sort | while read -r f; do echo \"$f\"; cat \"$f\"; done"},
        Root());
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }
};

std::vector<std::string> FailedNames(const json& data) {
  std::vector<std::string> names;
  for (const json& rule : data["rules"]) {
    if (!rule["passed"].get<bool>()) names.push_back(rule["name"]);
  }
  return names;
}

TEST_F(GatePreviewTest, PredictsTheHarvestAndWritesNothing) {
  for (const Harvested& c : Transitions()) {
    SCOPED_TRACE(c.transition);
    FakeTaskService service;
    const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}};
    WriteRecords(c);

    // The child has nothing to harvest yet: the stored records decide, without a warning.
    service.Script(c.list, {Stdout(c.nothing), End(0)});
    RunResult r = Check(c, env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    json data = ParseOut(r.out)["data"];
    EXPECT_EQ(data["result"], "blocked");
    EXPECT_EQ(FailedNames(data), c.stored_rules);

    service.Script(c.list, {Stdout(c.found), End(0)});
    const std::string before = Everything();
    r = Check(c, env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    data = ParseOut(r.out)["data"];
    EXPECT_EQ(data["result"], "passed") << data.dump();
    EXPECT_TRUE(FailedNames(data).empty());
    r = Check(c, env, /*as_json=*/false);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(r.out.ends_with("Result: passed\n")) << r.out;
    EXPECT_EQ(Everything(), before) << "no record, event or document is written";
    std::vector<RecordedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const RecordedRequest& request : requests) EXPECT_EQ(request.argv, c.list);

    // The transition then does what the check predicted.
    r = Run({"milestone", "transition", "--milestone-id", rec::kMilestoneID, "--to", c.to}, "",
            env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(r.out.starts_with("Milestone transitioned: " + c.transition + "\n")) << r.out;
  }
}

TEST_F(GatePreviewTest, UnreachableServiceWarnsOnceAndEvaluatesTheStoredRecords) {
  const std::string discovery = Root() + "/discovery.json";
  WriteDiscoveryFile(discovery, Root() + "/nobody-listens.sock");
  const EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", discovery}};
  for (const Harvested& c : Transitions()) {
    SCOPED_TRACE(c.transition);
    WriteRecords(c);
    const std::string warning_start =
        "Warning: could not preview the child session's " + c.document + ": ";

    RunResult r = Check(c, env);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(r.err.starts_with(warning_start)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
    json data = ParseOut(r.out)["data"];
    EXPECT_EQ(data["result"], "blocked");
    EXPECT_EQ(FailedNames(data), c.stored_rules);

    r = Check(c, env, /*as_json=*/false);
    EXPECT_TRUE(r.err.starts_with(warning_start)) << r.err;
    EXPECT_TRUE(r.out.ends_with("Result: blocked\n")) << r.out;
    r.err.erase(0, r.err.find('\n') + 1);
    ExpectCommandError(r, "gate check blocked", /*allow_stdout=*/true);
  }
}

TEST_F(GatePreviewTest, NoFetchWithoutNeedOrInTestMode) {
  FakeTaskService service;
  EnvOverrides env = {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}};
  for (const Harvested& c : Transitions()) {
    SCOPED_TRACE(c.transition);
    WriteRecords(c);
    env["KESTROM_LR_TEST_MODE"] = "1";
    RunResult r = Check(c, env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ParseOut(r.out)["data"]["result"], "blocked");
    env.erase("KESTROM_LR_TEST_MODE");

    // Already stored: nothing to fetch.
    json milestone = ParseOut(ReadTextFile(rec::MilestonePath(*this)));
    milestone["plan"] = {{"content", "x"}, {"approved", true}};
    milestone["output_summary"] = "Done.";
    rec::WriteMilestone(*this, milestone);
    r = Check(c, env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ParseOut(r.out)["data"]["result"], "passed");
  }
  EXPECT_TRUE(service.Requests().empty());
}

// Test mode completes a milestone from the workspace summary.md; the check sees it as well.
TEST_F(GatePreviewTest, TestModeSeesTheWorkspaceSummary) {
  const Harvested& c = Transitions()[1];
  WriteRecords(c);
  WriteTextFile(
      Workspace() + "/.kestrom/lr/" + rec::kMissionID + "/milestones/M01-Storage/summary.md",
      "Done.\n");
  const EnvOverrides env = {{"KESTROM_LR_TEST_MODE", "1"}};
  RunResult r = Check(c, env);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ParseOut(r.out)["data"]["result"], "passed");
  EXPECT_EQ(ParseOut(ReadTextFile(rec::MilestonePath(*this)))["output_summary"], nullptr);
}

}  // namespace
}  // namespace kestrom::testing
