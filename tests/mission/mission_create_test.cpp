// mission create, status and list against the real binary.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class MissionCreateTest : public MissionTest {};

TEST_F(MissionCreateTest, CreatesRecordIndexEventAndWorkspaceDir) {
  // The blanks around both values show the difference in treatment: the session identifier is
  // trimmed to "sess-42" before it is stored, while the description is kept exactly as given.
  RunResult r = Run({"mission", "create", "--description", "  Add <login> & more ",
                     "--lr-agent-session-id", "  sess-42\t"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");

  // The identifier is generated, so it is cut out of the first output line, and the paths, record
  // and index are then checked against it.
  const std::string mid = Lines(r.out)[0].substr(std::string("Mission created: ").size());
  const std::string lr_dir = LrDir(mid);
  EXPECT_EQ(r.out, "Mission created: " + mid + "\nState: PLANNING\nWorkspace: " + Workspace() +
                       "\nWorkspace LR dir: " + lr_dir + "\n  mission-plan.md: " + lr_dir +
                       "/mission-plan.md\n  milestones.json: " + lr_dir +
                       "/milestones.json\n  .gitignore: appended .kestrom/lr/\n");

  Json m = LoadMission(mid);
  EXPECT_EQ(m["workspace"], Workspace());
  EXPECT_EQ(m["description"], "  Add <login> & more ");
  EXPECT_EQ(m["state"], "PLANNING");
  EXPECT_EQ(m["timeout_seconds"], 86400);
  EXPECT_EQ(m["metadata"], ParseJson(R"({"lr_agent_session_id": "sess-42"})"));
  // The plan object exists from the start, not approved and with null milestones. Its
  // workspace_path is relative to the workspace, unlike the absolute paths printed above.
  EXPECT_EQ(m["plan"], ParseJson(R"({"approved": false, "milestones": null, "created_at": "",
      "workspace_path": ".kestrom/lr/)" +
                                 mid + R"(/mission-plan.md"})"));

  EXPECT_EQ(ParseJson(ReadTextFile(StateDir() + "/session-missions.json")),
            ParseJson(R"({"sess-42": ")" + mid + "\"}"));
  auto events = Events(mid);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "mission.created");
  EXPECT_EQ(events[0]["data"], ParseJson(R"({"description": "  Add <login> & more "})"));
  EXPECT_FALSE(events[0].contains("milestone_id"));

  struct stat st;
  EXPECT_EQ(stat(lr_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The output names both documents, but the command creates just the directory for them; writing
  // them is left to the caller.
  EXPECT_FALSE(TryReadTextFile(lr_dir + "/mission-plan.md"));
  EXPECT_FALSE(TryReadTextFile(lr_dir + "/milestones.json"));
  EXPECT_EQ(ReadTextFile(Workspace() + "/.gitignore"), ".kestrom/lr/\n");
}

TEST_F(MissionCreateTest, JsonFormAndRelativeWorkspace) {
  // The workspace is resolved against the current directory and ".." is folded away, so
  // "sub/../proj" becomes "proj" under the sandbox workspace although this test creates no "sub".
  // The negative timeout is accepted and stored as it is.
  RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s",
                     "--workspace", "sub/../proj", "--timeout", "-5", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  Json out = ParseJson(r.out);
  const std::string proj = Workspace() + "/proj";
  const std::string mid = out["data"]["mission_id"].get<std::string>();
  const std::string lr_dir = proj + "/.kestrom/lr/" + mid;
  Json m = LoadMission(mid);
  // The whole document is compared, so an added or missing key fails too. The creation time cannot
  // be predicted and is taken from the stored record, which also proves that both agree.
  EXPECT_EQ(out, ParseJson(R"({"data": {"created_at": ")" + m["created_at"].get<std::string>() +
                           R"(", "description": "d", "gitignore_updated": true,
      "milestones_path": ")" +
                           lr_dir + R"(/milestones.json", "mission_id": ")" + mid +
                           R"(", "mission_plan_path": ")" + lr_dir + R"(/mission-plan.md",
      "state": "PLANNING", "workspace": ")" +
                           proj + R"(", "workspace_dir": ")" + lr_dir + R"("}, "success": true})"));
  EXPECT_EQ(m["timeout_seconds"], -5);
  EXPECT_EQ(ReadTextFile(proj + "/.gitignore"), ".kestrom/lr/\n");
}

TEST_F(MissionCreateTest, GitignoreEntryIsAddedOnlyWhenNoLineMatches) {
  // The two lengths sit on either side of the line limit. After a line of 65536 characters the
  // search stops, the entry behind it is not seen and a second one is appended; with 65535 the
  // search goes on, finds the entry and leaves the file unchanged.
  const std::string long_line(65536, 'a');
  const std::string almost_long(65535, 'a');
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // same as before when the entry is found
  } cases[] = {
      {"no trailing newline", "node_modules", "node_modules\n.kestrom/lr/\n"},
      {"trailing newline", "dist/\n", "dist/\n.kestrom/lr/\n"},
      {"empty file", "", ".kestrom/lr/\n"},
      {"entry with blanks and CR", "x\n  .kestrom/lr/ \r\ny\n", "x\n  .kestrom/lr/ \r\ny\n"},
      {"entry as last line without newline", "x\n.kestrom/lr/", "x\n.kestrom/lr/"},
      {"without slash", ".kestrom/lr\n", ".kestrom/lr\n.kestrom/lr/\n"},
      {"parent dir", ".kestrom/\n", ".kestrom/\n.kestrom/lr/\n"},
      {"wildcard", ".kestrom/*\n", ".kestrom/*\n.kestrom/lr/\n"},
      {"64 KiB line ends the search", long_line + "\n.kestrom/lr/\n",
       long_line + "\n.kestrom/lr/\n.kestrom/lr/\n"},
      {"line just under 64 KiB", almost_long + "\n.kestrom/lr/\n",
       almost_long + "\n.kestrom/lr/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array numbers the directory, so each case starts from its own
    // .gitignore. This needs c to be a reference into cases, as a copy would have an unrelated
    // address.
    const std::string ws = Root() + "/ws-" + std::to_string(&c - cases);
    WriteTextFile(ws + "/.gitignore", c.before);
    Json out = ParseJson(RunOk({"mission", "create", "--description", "d", "--lr-agent-session-id",
                                "s", "--workspace", ws, "--json"}));
    EXPECT_EQ(ReadTextFile(ws + "/.gitignore"), c.after);
    // The flag reports whether an entry was added, not whether one is present: it is false when
    // the entry was found.
    EXPECT_EQ(out["data"]["gitignore_updated"], c.before != c.after);
  }
}

TEST_F(MissionCreateTest, NoGitignoreFlagLeavesTheFileAlone) {
  // Without a .gitignore the flag must keep one from being created; the second half checks that an
  // existing file keeps its content, even without the entry.
  RunResult r = Run(
      {"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--no-gitignore"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out.find(".gitignore"), std::string::npos);
  EXPECT_FALSE(TryReadTextFile(Workspace() + "/.gitignore"));

  WriteTextFile(Workspace() + "/.gitignore", "keep");
  Json out = ParseJson(RunOk({"mission", "create", "--description", "d", "--lr-agent-session-id",
                              "s", "--no-gitignore", "--json"}));
  EXPECT_EQ(out["data"]["gitignore_updated"], false);
  EXPECT_EQ(ReadTextFile(Workspace() + "/.gitignore"), "keep");
}

TEST_F(MissionCreateTest, UnreadableGitignoreIsAWarningOnly) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }},
      {"symlink loop", [](const std::string& p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); }},
  };
  // Both kinds of path fail to open as a file for root as well, whom permission bits would not
  // stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = Root() + "/ws-" + c.name;
    // The directory has to exist before make puts the odd .gitignore into it.
    mkdir(ws.c_str(), 0755);
    c.make(ws + "/.gitignore");
    RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s",
                       "--workspace", ws, "--json"});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err.rfind("Warning: failed to update .gitignore: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    Json out = ParseJson(r.out);
    EXPECT_EQ(out["data"]["gitignore_updated"], false);
    // The mission record is stored all the same: a .gitignore problem does not undo or block the
    // creation.
    EXPECT_TRUE(TryReadTextFile(MissionFile(out["data"]["mission_id"].get<std::string>())));
  }
}

TEST_F(MissionCreateTest, LegacyDraftsDirectoryIsReportedButNotTouched) {
  // mkdir creates one level at a time, so the parent comes first.
  mkdir((Workspace() + "/.kestrom").c_str(), 0755);
  mkdir((Workspace() + "/.kestrom/lr-drafts").c_str(), 0755);
  RunResult r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "Warning: legacy " + Workspace() +
                       "/.kestrom/lr-drafts detected; new docs go under .kestrom/lr/. Clean it up "
                       "manually if no longer needed.\n");

  // A plain file of the same name is not a drafts directory and gives no warning.
  const std::string other = Root() + "/other";
  WriteTextFile(other + "/.kestrom/lr-drafts", "a file");
  r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--workspace",
           other});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
}

TEST_F(MissionCreateTest, BlankSessionIdWritesNothing) {
  // The identifier is checked after trimming, so blanks and a tab count as empty.
  EXPECT_EQ(RunFail({"mission", "create", "--description", "d", "--lr-agent-session-id", " \t "}),
            "--lr-agent-session-id must be a non-empty session ID");
  EXPECT_FALSE(TryReadTextFile(StateDir() + "/session-missions.json"));
  struct stat st;
  // The check comes before the first write: not even the state directory has been made.
  EXPECT_NE(stat(StateDir().c_str(), &st), 0);
}

TEST_F(MissionCreateTest, LaterMissionOfTheSameSessionReplacesTheIndexEntry) {
  // CreateMission uses "sess-1" each time, so both missions compete for one index key and the
  // later one takes it. The index is thus no full list of a session's missions.
  const std::string first = CreateMission();
  const std::string second = CreateMission();
  ASSERT_NE(first, second);
  EXPECT_EQ(ParseJson(ReadTextFile(StateDir() + "/session-missions.json")),
            ParseJson(R"({"sess-1": ")" + second + "\"}"));
}

TEST_F(MissionCreateTest, StatusShowsTheMissionAndItsMilestones) {
  const std::string mid = CreateMission();
  Json m = LoadMission(mid);
  // The first number counts from one and the second is the number of planned milestones, so a
  // mission with an empty plan shows 1/0 and, after one is added below, 1/1.
  const std::string head = "Mission: " + mid + "\nState: PLANNING\nDescription: Build the thing\n" +
                           "Workspace: " + Workspace() + "\nCurrent Milestone: 1/0\nCreated: " +
                           m["created_at"].get<std::string>() + "\n";
  // The stray positional argument is ignored and does not make the command fail.
  EXPECT_EQ(RunOk({"mission", "status", "--mission-id", mid, "extra"}), head);

  Json status = ParseJson(RunOk({"mission", "status", "--mission-id", mid, "--json"}));
  EXPECT_EQ(status["data"]["mission"], m);
  // A new mission has no milestones directory yet, which lists as an empty array; the end of this
  // test shows the other empty form.
  EXPECT_EQ(status["data"]["milestones"], Json::array());

  // A description file of "-" means standard input, here "first step". The text listing below
  // shows this description and not the name "One".
  RunOk({"mission", "add-milestone", "--mission-id", mid, "--name", "One", "--description-file",
         "-", "--complexity", "low"},
        "first step");
  const std::string id = PlanIds(mid).at(0);
  EXPECT_EQ(RunOk({"mission", "status", "--mission-id", mid}),
            "Mission: " + mid +
                "\nState: PLANNING\nDescription: Build the thing\nWorkspace: " + Workspace() +
                "\nCurrent Milestone: 1/1\nCreated: " + m["created_at"].get<std::string>() +
                "\n\nMilestones:\n  - " + id + ": PENDING (first step)\n");

  // A milestones directory holding no record lists as null.
  unlink((MissionDirOf(mid) + "/milestones/" + id + ".json").c_str());
  // The plan in the mission record still names the milestone; the listing follows the files in the
  // directory, not the plan.
  status = ParseJson(RunOk({"mission", "status", "--mission-id", mid, "--json"}));
  EXPECT_TRUE(status["data"]["milestones"].is_null());
}

TEST_F(MissionCreateTest, StatusOfAnUnknownMissionFails) {
  // The identifier has the usual form but no record, so the failure comes from reading the file,
  // and the message names each step down to it.
  const std::string err = RunFail({"mission", "status", "--mission-id", "mis_20260101_00000000"});
  EXPECT_EQ(err.rfind("load mission: read mission file: ", 0), 0u) << err;
}

TEST_F(MissionCreateTest, ListFiltersByExactStateAndWorkspace) {
  Json empty = ParseJson(RunOk({"mission", "list", "--json"}));
  // With no missions the list is null, not an empty array, while the count is still 0.
  EXPECT_EQ(empty, ParseJson(R"({"data": {"count": 0, "missions": null}, "success": true})"));
  EXPECT_EQ(RunOk({"mission", "list"}), "Found 0 mission(s)\n");

  const std::string a = CreateMission();
  const std::string other_ws = Root() + "/elsewhere";
  const std::string b = CreateMission({"--workspace", other_ws});
  Json ma = LoadMission(a);
  // The state is changed directly in the record, which gives the filter two missions in different
  // states without running a plan.
  ma["state"] = "EXECUTING";
  SaveMissionJson(a, ma);
  // An unreadable mission is left out silently.
  WriteTextFile(StateDir() + "/mis_20000101_deadbeef/mission.json", "{broken");

  Json all = ParseJson(RunOk({"mission", "list", "--json"}));
  EXPECT_EQ(all["data"]["count"], 2);
  EXPECT_EQ(all["data"]["missions"].size(), 2u);

  Json executing = ParseJson(RunOk({"mission", "list", "--state", "EXECUTING", "--json"}));
  ASSERT_EQ(executing["data"]["count"], 1);
  EXPECT_EQ(executing["data"]["missions"][0], LoadMission(a));
  // The state is matched with its case: "executing" finds nothing although one mission is
  // EXECUTING.
  EXPECT_EQ(
      ParseJson(RunOk({"mission", "list", "--state", "executing", "--json"}))["data"]["count"], 0);

  Json by_ws = ParseJson(RunOk({"mission", "list", "--workspace", other_ws, "--json"}));
  ASSERT_EQ(by_ws["data"]["count"], 1);
  EXPECT_EQ(by_ws["data"]["missions"][0]["mission_id"], b);
  // The filter is compared as text with the stored absolute path. The first mission lives in the
  // current directory, yet "." does not match it.
  EXPECT_EQ(ParseJson(RunOk({"mission", "list", "--workspace", ".", "--json"}))["data"]["count"],
            0);

  Json mb = LoadMission(b);
  EXPECT_EQ(RunOk({"mission", "list", "--workspace", other_ws}),
            "Found 1 mission(s)\n\n" + b + "\n  State: PLANNING\n  Description: Build the thing\n" +
                "  Workspace: " + other_ws + "\n  Created: " + mb["created_at"].get<std::string>() +
                "\n");
}

// Records are replaced through a new file, which takes the mode of the one it replaces; new
// records get 0644 (before the umask).
TEST_F(MissionCreateTest, ReplacedRecordsKeepTheirPermissionBits) {
  const std::string mid = CreateMission();
  ASSERT_EQ(chmod(MissionFile(mid).c_str(), 0600), 0);
  // The command inherits the umask, so it is fixed here to make the mode of a new file
  // predictable: 0644 stays 0644 under 022, whereas 077 would leave 0600. It is put back right
  // after the run.
  const mode_t old_umask = umask(022);
  RunOk({"mission", "add-milestone", "--mission-id", mid, "--name", "One", "--description-file",
         "-", "--complexity", "low"},
        "first step");
  umask(old_umask);
  auto mode = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type, which st_mode also holds, and keeps the permission and special
    // bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(MissionFile(mid)), 0600u);
  const std::string milestone = MissionDirOf(mid) + "/milestones/" + PlanIds(mid).at(0) + ".json";
  EXPECT_EQ(mode(milestone), 0644u);

  // The added milestone is PENDING, so its record is edited to PLANNING before the plan is
  // updated. The mode is set after the edit, so that the command is the next one to write the
  // file.
  EditMilestone(mid, PlanIds(mid).at(0), [](Json& m) { m["state"] = "PLANNING"; });
  ASSERT_EQ(chmod(milestone.c_str(), 0640), 0);
  ASSERT_EQ(chmod(MissionFile(mid).c_str(), 0), 0);
  WriteTextFile(Root() + "/plan.md", "1. Do it\n");
  RunOk({"milestone", "update-plan", "--milestone-id", PlanIds(mid).at(0), "--plan-file",
         Root() + "/plan.md"});
  EXPECT_EQ(mode(milestone), 0640u);
  // The new content proves that the milestone record really was written again, without which the
  // kept mode would show nothing.
  EXPECT_EQ(LoadMilestone(mid, PlanIds(mid).at(0))["plan"]["content"], "1. Do it\n");
  // A mode of 0 is a mode like others and must not be taken for a missing one and turned into
  // 0644.
  EXPECT_EQ(mode(MissionFile(mid)), 0u);
}

// The state directory is under $HOME when it is set and not empty, else under the home the user
// database gives, and only without either under the current directory.
TEST_F(MissionCreateTest, HomeDirectoryComesFromHomeThenTheUserDatabaseThenTheCurrentDir) {
  // The trial run tells whether setpriv exists and may switch users here; it is skipped when the
  // test is not run by root.
  if (geteuid() != 0 || RunCommand({"setpriv", "--reuid=65534", "true"}).exit_code != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as users with and without a home entry";
  }
  const std::string cwd = Root() + "/open";
  ASSERT_EQ(mkdir(cwd.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so chmod is needed to make the directory writable for the
  // other users. The sandbox root must also be open to them, or they could not reach it.
  ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  // Each user gets a separate workspace under the shared directory, so one run does not meet files
  // owned by another. Clearing the groups keeps root's supplementary groups from lending access.
  auto create_as = [&](const std::string& uid, std::optional<std::string> home) {
    return RunCommand({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", LrBinary(),
                       "mission", "create", "--description", "d", "--lr-agent-session-id", "s",
                       "--no-gitignore", "--workspace", cwd + "/ws-" + uid},
                      cwd, "", {{"HOME", home}});
  };
  // nobody's user database home is /nonexistent, which nobody cannot create.
  std::string nobody_home;
  // getpwuid returns storage that a later call may overwrite, so the path is copied at once.
  if (const passwd* pw = getpwuid(65534); pw != nullptr) nobody_home = pw->pw_dir;
  // The checks below rely on a failing mkdir of this directory, which needs it to be named in the
  // database and absent on disk.
  if (nobody_home.empty() || PathExists(nobody_home)) {
    GTEST_SKIP() << "uid 65534 has no absent home in the user database here";
  }
  // An unset HOME and an empty one must lead to the same place.
  for (const std::optional<std::string>& home :
       std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    RunResult r = create_as("65534", home);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    // The failed path shows which home was chosen. The current directory is writable, so falling
    // back to it would have succeeded; a database home that cannot be created is therefore an
    // error, not a reason to try the next choice.
    EXPECT_EQ(LastLine(r.err),
              "save mission: create mission dir: mkdir " + nobody_home + ": permission denied");
  }
  // A set HOME wins over the user database.
  RunResult r = create_as("65534", cwd + "/home");
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // The given home did not exist before, so its missing parents are created along with the state
  // directory.
  EXPECT_TRUE(IsDirectory(cwd + "/home/.kestrom/lr"));

  // A user the database does not know, without HOME: the current directory.
  uid_t unknown = 54321;
  while (getpwuid(unknown) != nullptr) ++unknown;
  // The loop has stepped past known users, so neither source gives a home and the last choice
  // applies.
  r = create_as(std::to_string(unknown), std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(IsDirectory(cwd + "/.kestrom/lr"));
}

}  // namespace
}  // namespace kestrom::testing
