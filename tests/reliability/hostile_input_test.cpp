// Hostile input at the command level: invalid UTF-8 in flags and files, huge and deeply nested
// JSON, record files that are directories or dangling symlinks, a read-only state directory and
// a full disk. Each ends in its error or warning, never in a crash or a half-written file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/storage.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing::reliability {
namespace {

constexpr const char* kMilestoneID = "mst_20260101_0000bbbb";
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A run that ended on its own, with status 0 or 1, as every refusal must.
void ExpectNoCrash(const RunResult& r) {
  EXPECT_FALSE(r.signaled) << Describe(r);
  EXPECT_FALSE(r.timed_out) << Describe(r);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << Describe(r);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 600);
}

// The names in a directory that begin with "." (temporary files of a write that failed).
std::vector<std::string> HiddenEntries(const std::string& dir) {
  std::vector<std::string> hidden;
  auto entries = ListDir(dir);
  if (!entries) return hidden;
  for (const auto& e : *entries) {
    if (!e.name.empty() && e.name[0] == '.') hidden.push_back(e.name);
  }
  return hidden;
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileInputTest : public LrEnv {
 protected:
  void WriteVerifyingMilestone() {
    WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
    WriteRecord(MilestonePath(*this, kMilestoneID), MilestoneRecord(kMilestoneID, 0));
  }

  // A PLANNING mission made by `mission create`, with a non-blank mission-plan.md.
  std::string CreatePlanningMission() {
    const RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id",
                             "sess", "--no-gitignore", "--json"});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    auto out = Decode(r.out);
    if (!out) return "";
    const std::string id = (*out)["data"]["mission_id"].get<std::string>();
    WriteTextFile(LrDir(id) + "/mission-plan.md", "# Plan\n\nBuild it in steps.\n");
    return id;
  }
  std::string LrDir(const std::string& mission_id) const {
    return Workspace() + "/.kestrom/lr/" + mission_id;
  }
  std::string MilestonesJson(const std::string& mission_id) const {
    return LrDir(mission_id) + "/milestones.json";
  }
  RunResult Approve(const std::string& mission_id) {
    return Run({"mission", "approve-plan", "--mission-id", mission_id});
  }
};

// ---- Invalid UTF-8 --------------------------------------------------------------------------

TEST_F(HostileInputTest, InvalidUtf8InFlagsIsStoredAsReplacementCharacters) {
  const RunResult r = Run({"mission", "create", "--description", "bad \xFF\xFE text",
                           "--lr-agent-session-id", "s\xC3", "--no-gitignore", "--json"});
  ExpectNoCrash(r);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto out = Decode(r.out);
  ASSERT_TRUE(out) << r.out;
  const std::string id = (*out)["data"]["mission_id"].get<std::string>();
  const Json mission = ReadRecord(MissionPath(*this, id));
  EXPECT_EQ(mission["description"], std::string("bad ") + kReplacement + kReplacement + " text");
  const Json index = ReadRecord(StateDir() + "/session-missions.json");
  EXPECT_EQ(index[std::string("s") + kReplacement], id) << index.dump();
  ExpectStateParses(*this);
}

TEST_F(HostileInputTest, InvalidUtf8InIdentifierAndTypeFlags) {
  WriteVerifyingMilestone();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string last_line;  // of stderr when failing, of stdout otherwise
  };
  const std::vector<Case> cases = {
      {{"milestone", "status", "--milestone-id", "mst_\xFF"},
       1,
       "could not find mission for milestone mst_\\xff"},
      {{"mission", "status", "--mission-id", "mis_\xFF\xFE"},
       1,
       "load mission: read mission file: open " + StateDir() +
           "/mis_\\xff\\xfe/mission.json: no such file or directory"},
      {{"milestone", "update-verification", "--milestone-id", kMilestoneID, "--type", "te\xFFst",
        "--result", "passed"},
       1,
       "invalid verification type \"te\\xffst\" (supported: test, review, visual)"},
      {{"milestone", "update-verification", "--milestone-id", kMilestoneID, "--type", "test",
        "--result", "pass\xC0"},
       1,
       "invalid --result \"pass\\xc0\" (use passed or failed)"},
      {{"mission", "list", "--state", "\xFF"}, 0, "Found 0 mission(s)"},
  };
  const std::string before = ReadTextFile(MilestonePath(*this, kMilestoneID));
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    ExpectNoCrash(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
    EXPECT_EQ(LastLine(c.exit_code == 0 ? r.out : r.err), c.last_line) << Describe(r);
  }
  EXPECT_EQ(ReadTextFile(MilestonePath(*this, kMilestoneID)), before);
}

TEST_F(HostileInputTest, InvalidUtf8InFilesIsReadAndWrittenAsValidJson) {
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  std::string record = EncodeIndent(MilestoneRecord(kMilestoneID, 0));
  const std::string name = "\"name\": \"Milestone 0\"";
  record.replace(record.find(name), name.size(), "\"name\": \"M\xFF\xFE\xC3\"");
  WriteTextFile(MilestonePath(*this, kMilestoneID), record);

  const RunResult r = Run({"milestone", "list", "--mission-id", kMissionID, "--json"});
  ExpectNoCrash(r);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto out = Decode(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ(out->dump().find('\xFF'), std::string::npos);
  EXPECT_EQ((*out)["data"]["milestones"][0]["name"],
            std::string("M") + kReplacement + kReplacement + kReplacement);

  const std::string mission_id = CreatePlanningMission();
  WriteTextFile(MilestonesJson(mission_id),
                "[{\"name\": \"Bad \xFF name\", \"description\": \"d\\ud800\xE2\x82\", "
                "\"complexity\": \"low\"}]");
  const RunResult approved = Approve(mission_id);
  ExpectNoCrash(approved);
  EXPECT_EQ(approved.exit_code, 0) << Describe(approved);
  ExpectStateParses(*this);
}

// ---- Size and depth -------------------------------------------------------------------------

TEST_F(HostileInputTest, MilestonesFileOfTheSizeLimitAndBeyond) {
  const std::string mission_id = CreatePlanningMission();
  const std::string definition =
      "{\"name\": \"Big\", \"description\": \"d\", \"complexity\": \"low\"}]";
  constexpr std::size_t kLimit = 64u << 20;

  // White space is still valid JSON: the one definition inside a file of exactly the limit is
  // approved.
  std::string padded = "[" + std::string(kLimit - 1 - definition.size(), ' ') + definition;
  ASSERT_EQ(padded.size(), kLimit);
  WriteTextFile(MilestonesJson(mission_id), padded);
  padded.clear();
  padded.shrink_to_fit();
  const RunResult ok = Approve(mission_id);
  ExpectNoCrash(ok);
  EXPECT_EQ(ok.exit_code, 0) << Describe(ok);

  const std::string other = CreatePlanningMission();
  WriteTextFile(MilestonesJson(other), std::string(kLimit, 'x'));
  const RunResult bad = Approve(other);
  ExpectNoCrash(bad);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(LastLine(bad.err).rfind(
                "parse " + MilestonesJson(other) + ": expected JSON array or object: ", 0),
            0u)
      << LastLine(bad.err).substr(0, 300);

  // One byte more is refused before it is read.
  const std::string third = CreatePlanningMission();
  WriteTextFile(MilestonesJson(third), std::string(kLimit + 1, ' '));
  const RunResult big = Approve(third);
  ExpectNoCrash(big);
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_EQ(LastLine(big.err), "read " + MilestonesJson(third) + ": " + MilestonesJson(third) +
                                   " is larger than 64 MiB");
  ExpectStateParses(*this);
}

TEST_F(HostileInputTest, DeepNestingIsRefusedInEveryFile) {
  const std::string deep = Nested(100000);
  const std::string depth_error = "nested deeper than";

  // milestones.json and the update-plan plan file.
  const std::string mission_id = CreatePlanningMission();
  WriteTextFile(MilestonesJson(mission_id), deep);
  RunResult r = Approve(mission_id);
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err).rfind("parse " + MilestonesJson(mission_id) + ": ", 0), 0u) << r.err;
  EXPECT_NE(LastLine(r.err).find(depth_error), std::string::npos) << r.err;

  const std::string plan_file = Root() + "/plan.json";
  WriteTextFile(plan_file, "{\"content\": \"x\", \"milestones_def\": " + deep + "}");
  r = Run({"mission", "update-plan", "--mission-id", mission_id, "--plan-file", plan_file});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err).rfind("parse plan file: ", 0), 0u) << r.err;
  EXPECT_NE(LastLine(r.err).find(depth_error), std::string::npos) << r.err;

  // A record file: the mission fails to load, a milestone is skipped with a warning.
  WriteVerifyingMilestone();
  Json mission = MissionRecord(Workspace());
  std::string mission_text = EncodeIndent(mission);
  mission_text.insert(mission_text.rfind('}'), ", \"deep\": " + deep);
  WriteTextFile(MissionPath(*this), mission_text);
  r = Run({"mission", "status", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err).rfind("load mission: unmarshal mission: ", 0), 0u) << r.err;

  WriteTextFile(MilestonePath(*this, kMilestoneID), deep);
  r = Run({"milestone", "list", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind(std::string("Warning: failed to load milestone ") + kMilestoneID +
                            ": unmarshal milestone: ",
                        0),
            0u)
      << r.err;

  // The session index: undecodable content is kept aside and a new index replaces it.
  WriteTextFile(StateDir() + "/session-missions.json", deep);
  r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "fresh",
           "--no-gitignore"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(r.err.starts_with("Warning: session index " + StateDir() +
                                "/session-missions.json could not be read; kept as "))
      << r.err;
  const Json index = ReadRecord(StateDir() + "/session-missions.json");
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("fresh"));
}

TEST_F(HostileInputTest, NestingJustBelowTheLimitDoesNotOverflowTheStack) {
  // The decoder accepts up to its limit; everything after it (copies, encoding, sorting of
  // metadata values) must cope with what it accepted.
  WriteVerifyingMilestone();
  std::string mission_text = EncodeIndent(MissionRecord(Workspace()));
  const std::string metadata = "\"lr_agent_session_id\": \"lr-session\"";
  mission_text.replace(mission_text.find(metadata), metadata.size(),
                       metadata + ", \"deep\": " + Nested(kMaxJsonDepth - 3));
  WriteTextFile(MissionPath(*this), mission_text);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mission", "status", "--mission-id", kMissionID, "--json"},
           {"mission", "list", "--json"},
           {"mission", "transition", "--mission-id", kMissionID, "--to", "PAUSED", "--json"},
           {"context", "inspect", "--milestone-id", kMilestoneID, "--json"}}) {
    const RunResult r = Run(args);
    ExpectNoCrash(r);
  }
}

// ---- Odd file types -------------------------------------------------------------------------

TEST_F(HostileInputTest, RecordFileThatIsADirectory) {
  WriteVerifyingMilestone();
  ASSERT_EQ(unlink(MissionPath(*this).c_str()), 0);
  ASSERT_EQ(mkdir(MissionPath(*this).c_str(), 0755), 0);
  RunResult r = Run({"mission", "status", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "load mission: read mission file: read " + MissionPath(*this) + ": is a directory");

  // A directory named like a milestone record is not a record.
  ASSERT_EQ(unlink(MilestonePath(*this, kMilestoneID).c_str()), 0);
  ASSERT_EQ(mkdir(MilestonePath(*this, kMilestoneID).c_str(), 0755), 0);
  r = Run({"milestone", "status", "--milestone-id", kMilestoneID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err), std::string("could not find mission for milestone ") + kMilestoneID);

  // The session index as a directory cannot be read: it is left alone and not updated, which
  // costs only the index entry.
  const std::string index = StateDir() + "/session-missions.json";
  ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
  r = Run(
      {"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: session index " + index + " could not be read: read " + index +
                       ": is a directory; not updated\n");
  EXPECT_TRUE(IsDirectory(StateDir() + "/session-missions.json"));
  EXPECT_EQ(HiddenEntries(StateDir()), std::vector<std::string>{});
}

TEST_F(HostileInputTest, RecordFileThatIsADanglingSymlink) {
  WriteVerifyingMilestone();
  const std::string nowhere = Root() + "/nowhere.json";
  ASSERT_EQ(unlink(MissionPath(*this).c_str()), 0);
  ASSERT_EQ(symlink(nowhere.c_str(), MissionPath(*this).c_str()), 0);
  RunResult r = Run({"mission", "status", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  // Records are never links, so a link is refused whether or not its target exists.
  EXPECT_EQ(LastLine(r.err),
            "load mission: read mission file: " + MissionPath(*this) + " is a symbolic link");

  ASSERT_EQ(unlink(MilestonePath(*this, kMilestoneID).c_str()), 0);
  ASSERT_EQ(symlink(nowhere.c_str(), MilestonePath(*this, kMilestoneID).c_str()), 0);
  r = Run({"milestone", "list", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, std::string("Warning: failed to load milestone ") + kMilestoneID +
                       ": read milestone file: " + MilestonePath(*this, kMilestoneID) +
                       " is a symbolic link\n");

  // An index that is a link is not read through, nor written through: it is left as it is, the
  // mission is created all the same, and the link's target is never created.
  const std::string index = StateDir() + "/session-missions.json";
  ASSERT_EQ(symlink(nowhere.c_str(), index.c_str()), 0);
  r = Run(
      {"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: session index " + index + " could not be read: " + index +
                       " is a symbolic link; not updated\n");
  EXPECT_FALSE(PathExists(nowhere));
  struct stat st;
  EXPECT_TRUE(lstat(index.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

// Reading a device or a file without end would never finish or exhaust memory: each is refused
// before a byte is read, with an error naming the file.
TEST_F(HostileInputTest, DevicesLinksAndOversizedFilesAreRefusedUnread) {
  WriteVerifyingMilestone();
  const std::string record = MilestonePath(*this, kMilestoneID);
  ASSERT_EQ(unlink(record.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", record.c_str()), 0);
  RunResult r = Run({"milestone", "list", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, std::string("Warning: failed to load milestone ") + kMilestoneID +
                       ": read milestone file: " + record + " is a symbolic link\n");
  r = Run({"milestone", "status", "--milestone-id", kMilestoneID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "load milestone: read milestone file: " + record + " is a symbolic link");

  // A sparse file costs no disk, yet claims more than any record may hold.
  ASSERT_EQ(truncate(MissionPath(*this).c_str(), (64 << 20) + 1), 0);
  r = Run({"mission", "status", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "load mission: read mission file: " + MissionPath(*this) + " is larger than 64 MiB");

  // Workspace documents may be links, but only to regular files.
  const std::string mission_id = CreatePlanningMission();
  const std::string plan = LrDir(mission_id) + "/mission-plan.md";
  ASSERT_EQ(unlink(plan.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", plan.c_str()), 0);
  r = Approve(mission_id);
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err).rfind("read " + plan + ": " + plan + " is not a regular file", 0), 0u)
      << LastLine(r.err);
}

// ---- Links out of the workspace and the state directory -------------------------------------

TEST_F(HostileInputTest, LinksDoNotCarryWritesOutOfTheWorkspace) {
  const std::string outside = Root() + "/outside";
  ASSERT_TRUE(MkdirAll(outside).has_value());
  WriteTextFile(outside + "/ignore", "keep\n");

  // A .gitignore linked to a file elsewhere keeps that file as it was.
  ASSERT_EQ(symlink((outside + "/ignore").c_str(), (Workspace() + "/.gitignore").c_str()), 0);
  RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: failed to update .gitignore: " + Workspace() +
                       "/.gitignore resolves outside the workspace " + Workspace() + "\n");
  EXPECT_EQ(ReadTextFile(outside + "/ignore"), "keep\n");

  // A .kestrom linked elsewhere (here: to a directory not there yet) receives no document.
  ASSERT_EQ(unlink((Workspace() + "/.gitignore").c_str()), 0);
  std::error_code error;
  std::filesystem::remove_all(Workspace() + "/.kestrom", error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(symlink((outside + "/docs").c_str(), (Workspace() + "/.kestrom").c_str()), 0);
  r = Run(
      {"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(LastLine(r.err).find(" resolves outside the workspace " + Workspace()),
            std::string::npos)
      << Describe(r);
  EXPECT_FALSE(PathExists(outside + "/docs"));

  // A dangling link in place of the event log creates nothing where it points.
  WriteVerifyingMilestone();
  const std::string events = StateDir() + "/" + kMissionID + "/events.jsonl";
  unlink(events.c_str());
  ASSERT_EQ(symlink((outside + "/events.jsonl").c_str(), events.c_str()), 0);
  r = Run({"mission", "transition", "--mission-id", kMissionID, "--to", "FAILED"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_FALSE(PathExists(outside + "/events.jsonl")) << Describe(r);
}

// ---- Read-only state directory and full disk ------------------------------------------------

// Runs kestrom-lr so that the state directory cannot be written: as an unprivileged user when
// the tests run as root (permissions do not bind root), else after removing write permission.
class ReadOnlyStateTest : public HostileInputTest {
 protected:
  RunResult RunReadOnly(std::vector<std::string> args) {
    if (geteuid() != 0) return Run(std::move(args));
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     LrBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }
  void SetUp() override {
    if (geteuid() == 0 && RunCommand({"setpriv", "--reuid=65534", "true"}).exit_code != 0) {
      GTEST_SKIP() << "running as root without setpriv: cannot make a directory read-only";
    }
    // The unprivileged user must reach the sandbox.
    chmod(Root().c_str(), 0755);
  }
  void MakeReadOnly(const std::string& dir) {
    chmod(dir.c_str(), 0555);
    read_only_.push_back(dir);
  }
  void TearDown() override {
    for (const auto& dir : read_only_) chmod(dir.c_str(), 0755);
  }
  std::vector<std::string> read_only_;
};

TEST_F(ReadOnlyStateTest, WritesFailWithTheirErrorAndLeaveRecordsAlone) {
  WriteVerifyingMilestone();
  const std::string milestones_dir = StateDir() + "/" + kMissionID + "/milestones";
  const std::string before = ReadTextFile(MilestonePath(*this, kMilestoneID));
  MakeReadOnly(milestones_dir);
  MakeReadOnly(StateDir() + "/" + kMissionID);
  MakeReadOnly(StateDir());

  RunResult r = RunReadOnly({"milestone", "update-verification", "--milestone-id", kMilestoneID,
                             "--type", "test", "--result", "passed"});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err), "save milestone: write milestone file: open " +
                                 MilestonePath(*this, kMilestoneID) + ": permission denied");
  EXPECT_EQ(ReadTextFile(MilestonePath(*this, kMilestoneID)), before);
  EXPECT_EQ(HiddenEntries(milestones_dir), std::vector<std::string>{});

  // A workspace the command may write: only the state directory is read-only.
  const std::string workspace = Root() + "/open-workspace";
  ASSERT_EQ(mkdir(workspace.c_str(), 0777), 0);
  chmod(workspace.c_str(), 0777);
  r = RunReadOnly({"mission", "create", "--description", "d", "--lr-agent-session-id", "s",
                   "--no-gitignore", "--workspace", workspace});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      LastLine(r.err).rfind("save mission: create mission dir: mkdir " + StateDir() + "/mis_", 0),
      0u)
      << r.err;
  EXPECT_NE(LastLine(r.err).find(": permission denied"), std::string::npos) << r.err;

  // Reading still works.
  r = RunReadOnly({"milestone", "status", "--milestone-id", kMilestoneID, "--json"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

// Lowers this process's file-size limit (inherited by the commands it starts) with SIGXFSZ
// ignored, so a write past the limit fails with EFBIG the way a full disk fails with ENOSPC.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(HostileInputTest, FullDiskLeavesTheOldRecord) {
  WriteVerifyingMilestone();
  const std::string path = MilestonePath(*this, kMilestoneID);
  const std::string before = ReadTextFile(path);
  RunResult r;
  {
    ScopedFileSizeLimit limit(before.size());  // the new record is longer than the old one
    r = Run({"milestone", "update-verification", "--milestone-id", kMilestoneID, "--type", "test",
             "--result", "passed"});
  }
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "save milestone: write milestone file: write " + path + ": file too large");
  EXPECT_EQ(ReadTextFile(path), before);
  EXPECT_EQ(HiddenEntries(StateDir() + "/" + kMissionID + "/milestones"),
            std::vector<std::string>{});

  {
    ScopedFileSizeLimit limit(0);
    r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s",
             "--no-gitignore"});
  }
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      LastLine(r.err).rfind("save mission: write mission file: write " + StateDir() + "/mis_", 0),
      0u)
      << r.err;
  EXPECT_NE(LastLine(r.err).find("/mission.json: file too large"), std::string::npos) << r.err;
  EXPECT_FALSE(PathExists(StateDir() + "/session-missions.json"));
  ExpectStateParses(*this);
  auto missions = ListDir(StateDir());
  ASSERT_TRUE(missions);
  for (const auto& e : *missions) {
    if (e.name.rfind("mis_", 0) != 0 || e.name == kMissionID) continue;
    EXPECT_EQ(HiddenEntries(StateDir() + "/" + e.name), std::vector<std::string>{}) << e.name;
    EXPECT_FALSE(PathExists(StateDir() + "/" + e.name + "/mission.json"));
  }
}

// ---- Numbers at the edge of their range -------------------------------------------------------

TEST_F(HostileInputTest, IndexesAndTimeoutsAtTheEndOfTheirRange) {
  Json mission = MissionRecord(Workspace());
  mission["current_milestone_index"] = std::numeric_limits<long long>::max();
  mission["plan"] = Json::object({{"approved", true}, {"milestones", Json::array()}});
  WriteRecord(MissionPath(*this), mission);
  RunResult r = Run({"mission", "status", "--mission-id", kMissionID});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_NE(r.out.find("Current Milestone: 9223372036854775808/0\n"), std::string::npos) << r.out;

  // A wait too long for the clock is as good as endless: the command waits for the lock and
  // gets it once it is released, instead of timing out at once.
  WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  const auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir());
  for (const char* timeout : {"9223372036855", "9223372036854775807", "99999999999999999999999"}) {
    SCOPED_TRACE(timeout);
    auto held = lr::state::LockMission(store, kMissionID);
    ASSERT_TRUE(held && held->Held());
    std::thread release([&held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held->Release();
    });
    r = Run({"mission", "transition", "--mission-id", kMissionID, "--to", "FAILED"}, "",
            {{"KESTROM_LR_LOCK_TIMEOUT_MS", timeout}});
    release.join();
    ExpectNoCrash(r);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    WriteRecord(MissionPath(*this), MissionRecord(Workspace()));
  }
}

// ---- The home directory without $HOME --------------------------------------------------------

// Without $HOME the home directory is the user's /etc/passwd entry, read directly (a static
// program cannot use the system's user database modules), else the working directory.
TEST_F(ReadOnlyStateTest, HomeWithoutTheEnvironmentComesFromPasswdOrTheWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
  const std::string passwd = ReadTextFile("/etc/passwd");
  if (passwd.find(":x:54321:") != std::string::npos) GTEST_SKIP() << "uid 54321 has an entry";
  const std::string dir = Root() + "/cwd";
  ASSERT_TRUE(MkdirAll(dir).has_value());
  chmod(dir.c_str(), 0777);
  const std::vector<std::string> create = {
      "mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"};

  std::vector<std::string> argv = {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                   LrBinary()};
  argv.insert(argv.end(), create.begin(), create.end());
  RunResult r = RunCommand(argv, dir, "", {{"HOME", std::nullopt}});
  ExpectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  auto listed = ListDir(dir + "/.kestrom/lr");
  ASSERT_TRUE(listed.has_value()) << Describe(r);

  // nobody's entry names a home that does not exist: the store is looked for there.
  const std::size_t line = passwd.find(":65534:");
  if (line == std::string::npos) GTEST_SKIP() << "no passwd entry for uid 65534";
  const std::size_t start = passwd.rfind('\n', line) + 1;
  const std::string entry = passwd.substr(start, passwd.find('\n', line) - start);
  const std::string home = entry.substr(0, entry.rfind(':'));
  const std::string home_dir = home.substr(home.rfind(':') + 1);
  argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LrBinary()};
  argv.insert(argv.end(), create.begin(), create.end());
  r = RunCommand(argv, dir, "", {{"HOME", std::nullopt}});
  ExpectNoCrash(r);
  if (!IsDirectory(home_dir)) {
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_NE(r.err.find(home_dir + "/.kestrom/lr"), std::string::npos) << Describe(r);
  }
}

}  // namespace
}  // namespace kestrom::testing::reliability
