// A signal that arrives while a system call waits makes it fail with EINTR before it did
// anything, and the call is made again. strace fails every other call on the files and
// directories a command opens, reads and locks that way: the command must end exactly as it
// does undisturbed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/lr_env.h"
#include "tests/support/records.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {
namespace {

class InterruptedCallsTest : public LrEnv {
 protected:
  void SetUp() override {
    const RunResult created = Run({"mission", "create", "--description", "Interrupted",
                                   "--lr-agent-session-id", "sess", "--no-gitignore", "--json"});
    ASSERT_EQ(created.exit_code, 0) << Describe(created);
    mission_id_ = (*Decode(created.out))["data"]["mission_id"].get<std::string>();
    for (const char* name : {"First", "Second"}) AddMilestone(name);
    const Json mission = records::ReadRecord(records::MissionPath(*this, mission_id_));
    for (const auto& id : mission["plan"]["milestones"]) ids_.push_back(id.get<std::string>());
    ASSERT_EQ(ids_.size(), 2u);
  }

  RunResult AddMilestone(const std::string& name) {
    return Run({"mission", "add-milestone", "--mission-id", mission_id_, "--name", name,
                "--description-file", "-", "--complexity", "low"},
               "Do " + name);
  }

  // Runs args with EINTR injected into every other call of syscalls on path; nullopt when
  // strace cannot trace here. Expects at least one call to have been interrupted.
  std::optional<RunResult> RunInterrupted(const std::string& syscalls, const std::string& path,
                                          const std::vector<std::string>& args) {
    const std::string trace = TmpDir() + "/strace.out";
    std::remove(trace.c_str());
    auto r = RunWithFault({syscalls, path, "EINTR", 1, 2, trace}, args);
    if (r) {
      EXPECT_NE(ReadTextFile(trace).find("(INJECTED)"), std::string::npos)
          << "no call was interrupted: " << syscalls << " on " << path;
    }
    return r;
  }

  std::string MilestonesDir() const { return StateDir() + "/" + mission_id_ + "/milestones"; }

  std::string mission_id_;
  std::vector<std::string> ids_;
};

TEST_F(InterruptedCallsTest, ReadsEndAsTheyDoUndisturbed) {
  // A record in a file named after another identifier is found only by the full scan, which
  // opens the directory and every file in it by name.
  const std::string scanned = "mst_20260101_0000eeee";
  Json moved = records::ReadRecord(records::MilestonePath(*this, ids_[1], mission_id_));
  moved["milestone_id"] = scanned;
  records::WriteRecord(MilestonesDir() + "/mst_20260101_0000ffff.json", moved);

  struct Case {
    std::string what;
    std::string syscalls;
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"the probed record",
       "openat,read",
       records::MilestonePath(*this, ids_[0], mission_id_),
       {"milestone", "status", "--milestone-id", ids_[0]}},
      {"the session index",
       "openat,read",
       StateDir() + "/session-missions.json",
       {"milestone", "status", "--milestone-id", ids_[0], "--json"}},
      {"the milestone index entry",
       "openat,read",
       StateDir() + "/milestone-index/" + ids_[0],
       {"milestone", "status", "--milestone-id", ids_[0], "--json"}},
      {"the scanned directory",
       "openat",
       MilestonesDir(),
       {"milestone", "status", "--milestone-id", scanned}},
      {"the listed directory",
       "openat",
       MilestonesDir(),
       {"milestone", "list", "--mission-id", mission_id_, "--json"}},
      {"the mission record",
       "openat,read",
       records::MissionPath(*this, mission_id_),
       {"mission", "status", "--mission-id", mission_id_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A lookup repairs the milestone index: only the case about it reads the entry.
    const bool indexed = c.path.find("/milestone-index/") != std::string::npos;
    std::filesystem::remove_all(StateDir() + "/milestone-index");
    const RunResult undisturbed = Run(c.args);
    if (!indexed) std::filesystem::remove_all(StateDir() + "/milestone-index");
    auto interrupted = RunInterrupted(c.syscalls, c.path, c.args);
    if (!interrupted) KESTROM_SKIP_WITHOUT_TOOL() << "strace cannot trace processes here";
    EXPECT_EQ(interrupted->exit_code, undisturbed.exit_code) << Describe(*interrupted);
    EXPECT_EQ(interrupted->out, undisturbed.out);
    EXPECT_EQ(interrupted->err, undisturbed.err);
  }
}

TEST_F(InterruptedCallsTest, AWriterTakesTheLockAndSaves) {
  // The lock is the mission directory's: its open and the lock call itself are interrupted.
  const std::string description = Root() + "/third.md";
  WriteTextFile(description, "Do Third");
  auto r = RunInterrupted("openat,flock", records::MissionDir(*this, mission_id_),
                          {"mission", "add-milestone", "--mission-id", mission_id_, "--name",
                           "Third", "--description-file", description, "--complexity", "low"});
  if (!r) KESTROM_SKIP_WITHOUT_TOOL() << "strace cannot trace processes here";
  ASSERT_EQ(r->exit_code, 0) << Describe(*r);
  EXPECT_TRUE(r->out.starts_with("Milestone added at index 2: mst_")) << r->out;
  const Json mission = records::ReadRecord(records::MissionPath(*this, mission_id_));
  ASSERT_EQ(mission["plan"]["milestones"].size(), 3u);
  const std::string added = mission["plan"]["milestones"][2].get<std::string>();
  EXPECT_EQ(records::ReadRecord(records::MilestonePath(*this, added, mission_id_))["name"],
            "Third");
}

}  // namespace
}  // namespace kestrom::testing
