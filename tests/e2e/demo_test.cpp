// The demo mission, run end to end: scripts/demo.sh plays the LR Agent with the built programs
// against the task-service simulator; afterwards the records, the workspace and the git history
// must show one completed mission, so the demo cannot quietly stop working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/output.h"
#include "tests/support/process.h"
#include "tests/support/records.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace kestrom::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string BinDir() {
  const std::string lr = LrBinary();
  return lr.substr(0, lr.rfind('/'));
}

// The demo takes a few seconds, so it runs once and one test checks everything it left behind.
class DemoTest : public ::testing::Test {
 protected:
  // Sets dir_ and result_, which the other helpers dereference without a check, so it must come
  // before any of them and run only once per test.
  static void RunDemo() {
    dir_ = new TempDir("kestrom-demo-test");
    ProcessSpec proc;
    proc.argv = {"bash", SourceDir() + "/scripts/demo.sh", BinDir()};
    // Puts the demo's files under the temporary directory, where Workspace(), StateDir() and the
    // simulator checks look for them.
    proc.env["KESTROM_DEMO_DIR"] = dir_->path();
    // The demo must not depend on what the caller's environment says.
    proc.env["KESTROM_LR_TEST_MODE"] = "1";
    proc.env["KESTROM_APP_CHANNEL"] = "stable";
    proc.timeout = std::chrono::seconds(120);
    result_ = new RunResult(RunProcess(proc));
  }

  // Also runs when the test is skipped before RunDemo; both pointers are still null then, and
  // deleting null does nothing.
  void TearDown() override {
    delete result_;
    delete dir_;
    result_ = nullptr;
    dir_ = nullptr;
  }

  static std::string Workspace() { return dir_->Sub("workspace"); }
  static std::string StateDir() { return dir_->Sub("home/.kestrom/lr"); }

  // Takes the ID from the closing line of the transcript: in "Mission mis_7 COMPLETED" the ID
  // starts at 8, the length of "Mission ", and ends before the space at 13, giving "mis_7".
  // Without such a line the result is empty, which the test rules out before running the checks,
  // since the ID becomes part of their paths.
  static std::string MissionID() {
    for (const std::string& line : Lines(result_->out)) {
      if (line.rfind("Mission mis_", 0) == 0) {
        return line.substr(8, line.find(' ', 8) - 8);
      }
    }
    return "";
  }

  static std::string ReportPath() {
    return Workspace() + "/.kestrom/lr/" + MissionID() + "/report.html";
  }

  // Runs git in the demo's workspace and returns its stdout unchanged, so expected texts include
  // the final newline. A failing command is reported but does not stop the check.
  static std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", Workspace()});
    RunResult r = RunProcess({.argv = args});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }

  // The milestone records in index order.
  static std::vector<Json> Milestones() {
    Json mission = records::ReadRecord(StateDir() + "/" + MissionID() + "/mission.json");
    std::vector<Json> milestones;
    for (const auto& id : mission["plan"]["milestones"]) {
      milestones.push_back(records::ReadRecord(StateDir() + "/" + MissionID() + "/milestones/" +
                                               id.get<std::string>() + ".json"));
    }
    return milestones;
  }

  // The checks return void because ASSERT_* leaves a function with a plain return, and are static
  // so that the test can list them as ordinary function pointers.
  static void CheckTranscript();
  static void CheckGitHistory();
  static void CheckRecords();
  static void CheckWorkspaceDocuments();
  static void CheckEventLog();
  static void CheckNothingLeftRunning();
  static void CheckReport();

  static inline TempDir* dir_ = nullptr;
  static inline RunResult* result_ = nullptr;
};

void DemoTest::CheckTranscript() {
  const std::vector<std::string> lines = Lines(result_->out);
  ASSERT_FALSE(lines.empty());
  // The size is unsigned: with only two lines, lines.size() - 3 would wrap around to a huge index.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Report: " + ReportPath());
  EXPECT_EQ(lines[lines.size() - 2], "Everything is kept in " + dir_->path());
  // MatchesRegex must match the whole line. Only the step count and the seconds may vary between
  // runs; the 4 commits are the baseline plus one per milestone.
  EXPECT_THAT(lines[lines.size() - 3],
              MatchesRegex("Mission " + MissionID() +
                           " COMPLETED: 3 milestones, 4 commits, [0-9]+ steps chosen by mission "
                           "next, [0-9]+s\\."));
  // Every step worked as intended: no harvest or checkpoint fell back to a warning.
  EXPECT_THAT(result_->out, Not(HasSubstr("Warning:")));
  // Both streams are joined so that the text is caught on either one.
  EXPECT_THAT(result_->out + result_->err, Not(HasSubstr("demo: ")));
  EXPECT_THAT(result_->out, HasSubstr("\n$ kestrom-lr milestone transition --milestone-id "));
  // Each step is chosen by mission next, whose decision is printed before the command.
  EXPECT_THAT(result_->out, HasSubstr("\n$ kestrom-lr mission next --mission-id " + MissionID() +
                                      "\nNext: run\n  kestrom-lr milestone transition "));
  EXPECT_THAT(result_->out, HasSubstr("\nNext: record\n"));
  EXPECT_THAT(result_->out, HasSubstr("\nNext: done\n"));
  // One verdict has to be a failure, or the demo would no longer show the fix round that the later
  // checks expect of M2.
  EXPECT_THAT(result_->out, HasSubstr("RESULT: failed"));
}

void DemoTest::CheckGitHistory() {
  // Git lists the newest commit first. Comparing the whole log also rules out extra commits, such
  // as a separate one for M2's fix.
  EXPECT_EQ(Git({"log", "--format=%s"}),
            "M3: Documentation\nM2: Command line\nM1: Core greeting\nMission: baseline\n");
  // Each milestone commit carries the child's work and, as its body, the harvested summary.
  EXPECT_EQ(Git({"show", "--format=", "--name-only", "HEAD~1"}), "m2-command-line.txt\n");
  // HEAD is M3, so HEAD~1 is M2; finding the fix line there shows that the fix was made before the
  // milestone was committed.
  EXPECT_THAT(Git({"show", "HEAD~1:m2-command-line.txt"}), HasSubstr("\nfix 1: "));
  // Two test rounds are the failed one and the one that passed after the single fix. The second
  // newline is the one git log adds after the body.
  EXPECT_EQ(Git({"log", "-1", "--format=%b", "HEAD~1"}),
            "M2 (Command line) is complete; the work is in m2-command-line.txt (test rounds: 2, "
            "fix rounds: 1).\n\n");
  EXPECT_EQ(Git({"status", "--porcelain"}), "") << "everything the children wrote is committed";
}

void DemoTest::CheckRecords() {
  Json mission = records::ReadRecord(StateDir() + "/" + MissionID() + "/mission.json");
  EXPECT_EQ(mission["state"], "COMPLETED");
  // Milestones are indexed 0 to 2, so 3 means that the index has moved past the last one.
  EXPECT_EQ(mission["current_milestone_index"], 3);

  const std::vector<Json> milestones = Milestones();
  ASSERT_EQ(milestones.size(), 3u);
  for (std::size_t i = 0; i < milestones.size(); ++i) {
    const Json& m = milestones[i];
    SCOPED_TRACE("M" + std::to_string(i + 1));
    EXPECT_EQ(m["state"], "COMPLETED");
    EXPECT_EQ(m["plan"]["approved"], true);
    EXPECT_THAT(m["plan"]["content"].get<std::string>(), StartsWith("# Plan: M"));
    const std::string summary = m["output_summary"].get<std::string>();
    EXPECT_THAT(summary, HasSubstr("is complete;"));
    EXPECT_THAT(summary, Not(HasSubstr("<summary>"))) << "the status block is stripped";
  }
  // The one failing test round of M2, fixed once.
  EXPECT_EQ(milestones[1]["fix_attempts"], 1);
  // Rounds count from 0: the failed round was 0 and the passing one after the fix is 1.
  EXPECT_EQ(milestones[1]["verify_round"], 1);
  EXPECT_EQ(milestones[0]["fix_attempts"], 0);
}

// Compares the documents in the workspace with the records in the state directory. A folder name
// is the two-digit position and the milestone's name with hyphens for spaces, as in
// "M02-Command-line".
void DemoTest::CheckWorkspaceDocuments() {
  const std::string docs = Workspace() + "/.kestrom/lr/" + MissionID() + "/milestones/";
  const std::vector<Json> milestones = Milestones();
  const char* dirs[] = {"M01-Core-greeting", "M02-Command-line", "M03-Documentation"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(dirs[i]);
    EXPECT_THAT(ReadTextFile(docs + dirs[i] + "/definition.md"), StartsWith("# M"));
    // Compared as JSON values: clang finds std::string == Json ambiguous.
    EXPECT_EQ(Json(ReadTextFile(docs + dirs[i] + "/plan.md")), milestones[i]["plan"]["content"]);
    EXPECT_EQ(Json(ReadTextFile(docs + dirs[i] + "/summary.md")), milestones[i]["output_summary"]);
  }
}

void DemoTest::CheckEventLog() {
  const std::vector<std::string> events =
      Lines(ReadTextFile(StateDir() + "/" + MissionID() + "/events.jsonl"));
  ASSERT_FALSE(events.empty());
  // A line that does not decode becomes a null value, whose fields are null too, so the
  // expectations below fail instead of the test ending in an exception.
  Json last = Decode(events.back()).value_or(Json());
  EXPECT_EQ(last["event_type"], "mission.state_changed");
  EXPECT_EQ(last["data"]["to"], "COMPLETED");
  int completed = 0;
  for (const std::string& line : events) {
    Json e = Decode(line).value_or(Json());
    if (e["event_type"] == "milestone.state_changed" && e["data"]["to"] == "COMPLETED") {
      ++completed;
    }
  }
  // An exact count, so a milestone that completed twice fails just like one that never did.
  EXPECT_EQ(completed, 3);
}

// The report of the finished mission, with the completion commits the demo made.
void DemoTest::CheckReport() {
  const std::string html = ReadTextFile(ReportPath());
  EXPECT_THAT(html, HasSubstr("3 of 3 milestones completed (100%)"));
  for (const char* subject : {"M1: Core greeting", "M2: Command line", "M3: Documentation"}) {
    // The surrounding markup ties the subject to the Commit field; the same words elsewhere in the
    // page do not count.
    EXPECT_THAT(html, HasSubstr("<dt>Commit</dt><dd><bdi>" + std::string(subject) + "</bdi></dd>"));
  }
  EXPECT_THAT(html, HasSubstr("<br><span class=\"muted\">after fix 1: "));
}

void DemoTest::CheckNothingLeftRunning() {
  const std::string log = ReadTextFile(dir_->Sub("sim/sim.log"));
  EXPECT_THAT(log, HasSubstr("kestrom-task-sim: stopped after "));
  // The socket the simulator listened on is gone with it.
  const std::string marker = "listening on ";
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The path runs from the end of the marker to the next space, so "listening on /t/s.sock for"
  // gives "/t/s.sock".
  const std::string socket =
      log.substr(at + marker.size(), log.find(' ', at + marker.size()) - at - marker.size());
  struct stat st{};
  // lstat does not follow links, so even a dangling symbolic link left at the path counts as
  // existing.
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << socket << " still exists";
  EXPECT_FALSE(TryReadTextFile(dir_->Sub("sim/task-ipc.json")).has_value());
}

TEST_F(DemoTest, DrivesAWholeMissionToCompletion) {
  if (RunProcess({.argv = {"git", "--version"}}).exit_code != 0) {
    KESTROM_SKIP_WITHOUT_TOOL() << "git is not installed";
  }
  RunDemo();
  // Later checks would only repeat a failed run as missing files and records, so the test stops
  // here with the script's own output.
  ASSERT_EQ(result_->exit_code, 0) << Describe(*result_);
  ASSERT_FALSE(MissionID().empty()) << result_->out;
  // A fatal failure inside a check ends only that check; the remaining ones still run, and the
  // trace names the one that failed.
  for (auto [what, check] :
       {std::pair{"transcript", &CheckTranscript}, std::pair{"git history", &CheckGitHistory},
        std::pair{"records", &CheckRecords},
        std::pair{"workspace documents", &CheckWorkspaceDocuments},
        std::pair{"event log", &CheckEventLog}, std::pair{"report", &CheckReport},
        std::pair{"nothing left running", &CheckNothingLeftRunning}}) {
    SCOPED_TRACE(what);
    check();
  }
}

}  // namespace
}  // namespace kestrom::testing
