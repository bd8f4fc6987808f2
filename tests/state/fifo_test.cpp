// A FIFO planted where the store or a workspace document expects a file must not hang a command:
// with no process on the other end opening it would block forever, and with a writer that
// never closes so would reading it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "tests/support/lr_env.h"
#include "tests/support/process.h"

namespace kestrom::testing {
namespace {

class FifoTest : public LrEnv {
 protected:
  // Runs kestrom-lr with a short limit, so a hang fails the test instead of stalling it.
  RunResult RunBounded(std::vector<std::string> args) const {
    ProcessSpec proc;
    proc.argv = {LrBinary()};
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.cwd = Workspace();
    proc.env = BaseEnv();
    proc.env["KESTROM_LR_TEST_MODE"] = "1";
    proc.timeout = std::chrono::seconds(10);
    return RunProcess(proc);
  }

  std::string CreateMission() const {
    RunResult r = RunBounded({"mission", "create", "--description", "d", "--lr-agent-session-id",
                              "sess", "--no-gitignore", "--json"});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    auto out = Decode(r.out);
    if (!out) return "";
    return (*out)["data"]["mission_id"].get<std::string>();
  }

  static void MakeFifo(const std::string& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
  }

  // Makes a FIFO at path with this process as a writer that never writes nor closes until the
  // test ends: a reader that waited for the end of the data would wait forever.
  void MakeFifoWithWriter(const std::string& path) {
    MakeFifo(path);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    writers_.push_back(fd);
  }
  void TearDown() override {
    for (int fd : writers_) close(fd);
  }
  std::vector<int> writers_;
};

TEST_F(FifoTest, MilestoneRecordThatIsAFifoIsSkippedWithAWarning) {
  const std::string mission = CreateMission();
  ASSERT_FALSE(mission.empty());
  RunResult r = RunBounded({"milestone", "create", "--mission-id", mission, "--description", "real",
                            "--index", "0", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string id = (*Decode(r.out))["data"]["milestone_id"].get<std::string>();
  const std::string fifo = StateDir() + "/" + mission + "/milestones/mst_fifo.json";
  MakeFifoWithWriter(fifo);

  r = RunBounded({"milestone", "list", "--mission-id", mission, "--json"});
  ASSERT_FALSE(r.timed_out) << "milestone list hung on a FIFO";
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: failed to load milestone mst_fifo: read milestone file: " + fifo +
                       " is not a regular file\n");
  auto out = Decode(r.out);
  ASSERT_TRUE(out.has_value()) << r.out;
  EXPECT_EQ((*out)["data"]["count"], 1);
  EXPECT_EQ((*out)["data"]["milestones"][0]["milestone_id"], id);
}

TEST_F(FifoTest, EventLogThatIsAFifoDoesNotBlockTheCommand) {
  const std::string mission = CreateMission();
  ASSERT_FALSE(mission.empty());
  const std::string events = StateDir() + "/" + mission + "/events.jsonl";
  ASSERT_EQ(unlink(events.c_str()), 0);
  MakeFifo(events);

  // The event append is best effort here, so the command still succeeds.
  RunResult r = RunBounded({"milestone", "create", "--mission-id", mission, "--description", "real",
                            "--index", "0", "--json"});
  ASSERT_FALSE(r.timed_out) << "milestone create hung on a FIFO event log";
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

TEST_F(FifoTest, MissionPlanThatIsAFifoIsRefused) {
  const std::string mission = CreateMission();
  ASSERT_FALSE(mission.empty());
  const std::string plan = Workspace() + "/.kestrom/lr/" + mission + "/mission-plan.md";
  unlink(plan.c_str());
  MakeFifoWithWriter(plan);

  RunResult r = RunBounded({"mission", "approve-plan", "--mission-id", mission, "--json"});
  ASSERT_FALSE(r.timed_out) << "approve-plan hung on a FIFO plan document";
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("read " + plan + ": " + plan + " is not a regular file"), std::string::npos)
      << Describe(r);
}

TEST_F(FifoTest, MissionFileThatIsAFifoIsRefusedWhileHoldingTheLock) {
  const std::string mission = CreateMission();
  ASSERT_FALSE(mission.empty());
  const std::string path = StateDir() + "/" + mission + "/mission.json";
  ASSERT_EQ(unlink(path.c_str()), 0);
  MakeFifoWithWriter(path);

  // A writer: it reads the mission under the mission's lock.
  RunResult r = RunBounded({"mission", "transition", "--mission-id", mission, "--to", "FAILED"});
  ASSERT_FALSE(r.timed_out) << "mission transition hung on a FIFO mission file";
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find(path + " is not a regular file"), std::string::npos) << Describe(r);
}

TEST(FifoFileTest, ReadsAndWritesDoNotWaitForTheOtherEnd) {
  alarm(10);  // a wait would otherwise stall the test run
  TempDir dir;
  const std::string path = dir.Sub("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // No file to read, with or without a writer: refused rather than a wait.
  auto content = ReadFile(path);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message(), path + " is not a regular file");
  const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  content = ReadFile(path);
  close(writer);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message(), path + " is not a regular file");
  // No reader: a clear error rather than a wait.
  auto written = WriteFile(path, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "open " + path + ": no such device or address");
  EXPECT_FALSE(AppendFile(path, "x").has_value());
  alarm(0);
}

}  // namespace
}  // namespace kestrom::testing
