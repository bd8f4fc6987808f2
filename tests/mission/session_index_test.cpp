// The session index as mission create keeps it, against the real binary: a creation that fails
// never takes over a session's entry, and an index that cannot be read or decoded is never
// silently replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/mission/mission_fixture.h"
#include "tests/support/suite_requirements.h"

namespace kestrom::testing {
namespace {

// Runs the real mission create and inspects session-missions.json, which maps a session id to the
// mission it created last. Each test first puts the index into a known state or makes one system
// call fail, then checks exit status, stderr and the files left behind. Trouble with the index
// costs a warning and not the creation, whereas a creation that fails leaves the index as it was.
// Faults are injected with strace, so those tests are skipped where processes cannot be traced.
class SessionIndexTest : public MissionTest {
 protected:
  std::string IndexPath() const { return StateDir() + "/session-missions.json"; }

  // Hands back the result without judging it, so each test checks exit status and stderr itself.
  RunResult Create(const std::string& session, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "mission", "create",        "--description", "d", "--lr-agent-session-id",
        session,   "--no-gitignore"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // Empty when strace cannot trace here, which the caller turns into a skip.
  std::optional<RunResult> CreateWithFault(const InjectedFault& fault, const std::string& session) {
    return RunWithFault(fault, {"mission", "create", "--description", "d", "--lr-agent-session-id",
                                session, "--no-gitignore"});
  }

  // The entries of the state directory other than missions.
  std::vector<std::string> IndexFiles() const {
    // Selects by prefix, so the index, copies kept aside and leftovers with the same beginning are
    // all listed. After sorting, the plain index comes first, because a name sorts before longer
    // names that begin with it. A missing directory gives an empty list.
    std::vector<std::string> names;
    if (DIR* dir = opendir(StateDir().c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.starts_with("session-missions")) names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SessionIndexTest, AFailedCreateLeavesTheSessionsEntryAlone) {
  const std::string good = CreateMission();
  const std::string index = ReadTextFile(IndexPath());

  // The workspace cannot be prepared: the mission is stored, but the session keeps its mission.
  WriteTextFile(Root() + "/plain", "a file");
  // Uses sess-1 on purpose, the session that CreateMission registered, so a wrong update would
  // replace an existing entry. The workspace lies below a regular file, which makes its creation
  // fail.
  const std::string err =
      RunFail({"mission", "create", "--description", "d", "--lr-agent-session-id", "sess-1",
               "--workspace", Root() + "/plain/ws"});
  // The message names /plain and not /plain/ws: creating the parents stops at the first component
  // that is not a directory.
  EXPECT_EQ(err, "init workspace LR docs: create workspace LR dir: mkdir " + Root() +
                     "/plain: not a directory");
  EXPECT_EQ(ReadTextFile(IndexPath()), index);
  EXPECT_EQ(ParseJson(index), ParseJson(R"({"sess-1": ")" + good + "\"}"));
}

// The event is part of the creation's change: once that is recorded, a failed append is tried
// again, and the creation, complete, registers its session.
TEST_F(SessionIndexTest, AnEventLogThatFailsOnceIsAppendedAgainAndTheSessionIsRegistered) {
  // sess-1 already belongs to this mission, so the later run has to replace an entry and not
  // merely add one.
  const std::string good = CreateMission();

  // Which open of the run is the event log's: counted on a trial run in a home of its own.
  const std::string trial_home = Root() + "/trial-home";
  ASSERT_EQ(mkdir(trial_home.c_str(), 0755), 0);
  const std::string trace = Root() + "/trace.txt";
  // Both runs share these arguments, since the position counted in the trial only fits a run that
  // makes the same opens up to the event log.
  const std::vector<std::string> create = {
      LrBinary(), "mission",       "create", "--description", "d", "--lr-agent-session-id",
      "sess-1",   "--no-gitignore"};
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=openat"};
  traced.insert(traced.end(), create.begin(), create.end());
  // Leak detection is switched off because LeakSanitizer does not work in a process that is being
  // traced.
  RunResult r = RunCommand(traced, std::nullopt, "",
                           {{"HOME", trial_home}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  // A failure without a readable trace means that strace could not start its work. With a trace
  // present, the command itself failed and the assertion below reports it.
  if (r.exit_code != 0 && !TryReadTextFile(trace)) {
    KESTROM_SKIP_WITHOUT_TOOL() << "strace cannot trace processes here: " << Describe(r);
  }
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  int nth = 0;
  int events_open = 0;
  for (const std::string& line : Lines(ReadTextFile(trace))) {
    if (line.find("openat(") == std::string::npos) continue;
    // Counts every openat line, failed opens included, because the injection counts calls and not
    // successes. If the event log is on the 40th such line, events_open is 40.
    ++nth;
    // O_APPEND tells the append from an open for reading, and only the first match is kept.
    if (events_open == 0 && line.find("/events.jsonl\"") != std::string::npos &&
        line.find("O_APPEND") != std::string::npos) {
      events_open = nth;
    }
  }
  ASSERT_GT(events_open, 0) << ReadTextFile(trace);

  // when= with a single number fails just that one call. Later opens go through, so a second
  // attempt at the event log can succeed.
  std::vector<std::string> injected = {
      "strace",
      "-f",
      "-qq",
      "-o",
      "/dev/null",
      "-e",
      "trace=openat",
      "-e",
      "inject=openat:error=EACCES:when=" + std::to_string(events_open)};
  injected.insert(injected.end(), create.begin(), create.end());
  // HOME is not overridden this time, so the run meets the index that already holds sess-1.
  r = RunCommand(injected, std::nullopt, "", {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(r.out, id, std::regex("Mission created: (mis_\\w+)"))) << r.out;
  const std::string created = id[1];
  EXPECT_NE(created, good);
  EXPECT_EQ(ParseJson(ReadTextFile(IndexPath()))["sess-1"], created);
  const std::string events = ReadTextFile(StateDir() + "/" + created + "/events.jsonl");
  // Exactly one line: the event was neither lost by the failed open nor written twice by the
  // retry.
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
  EXPECT_NE(events.find("\"mission.created\""), std::string::npos) << events;
}

TEST_F(SessionIndexTest, AnUndecodableIndexIsKeptAsideBeforeANewOneIsWritten) {
  const std::regex kept_name("session-missions\\.json\\.bad-[0-9]{8}T[0-9]{6}Z");
  // Valid JSON that is not an object, such as a list or null, counts as undecodable just like
  // cut-off text and an empty file.
  const struct {
    std::string label;
    std::string content;
  } cases[] = {
      {"truncated", "{\n  \"sess-0\": \"mis_20260101_00000000\""},
      {"a list", "[\"sess-0\"]"},
      {"null", "null"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the copy kept aside by the previous case; otherwise more than two files would be
    // found.
    RemoveAll(StateDir());
    WriteTextFile(IndexPath(), c.content);
    RunResult r = Create("sess-1");
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    const std::vector<std::string> files = IndexFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "session-missions.json");
    EXPECT_TRUE(std::regex_match(files[1], kept_name)) << files[1];
    const std::string kept = StateDir() + "/" + files[1];
    EXPECT_EQ(r.err, "Warning: session index " + IndexPath() + " could not be read; kept as " +
                         kept + "\n");
    EXPECT_EQ(ReadTextFile(kept), c.content);
    const Json index = ParseJson(ReadTextFile(IndexPath()));
    // The new index starts from nothing: sess-0 is not recovered from the truncated text and
    // survives only in the kept copy.
    EXPECT_EQ(index.size(), 1u);
    EXPECT_TRUE(index.contains("sess-1"));
  }
}

TEST_F(SessionIndexTest, AnIndexThatCannotBeReadOrKeptAsideIsNotUpdated) {
  const std::string first = CreateMission();
  const std::string index = ReadTextFile(IndexPath());
  // The faults hit three successive steps: opening the index, reading it, and renaming a broken
  // one out of the way.
  const struct {
    std::string label;
    InjectedFault fault;
    std::string content;  // written before the run; empty keeps the index as it is
    std::string cause;
  } cases[] = {
      {"open refused",
       {"openat", IndexPath(), "EACCES", 1},
       "",
       "open " + IndexPath() + ": permission denied"},
      {"read fails",
       {"read", IndexPath(), "EIO", 1},
       "",
       "read " + IndexPath() + ": input/output error"},
      {"undecodable and cannot be renamed",
       {"rename", IndexPath(), "EACCES", 1},
       "{broken",
       "rename " + IndexPath() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = c.content.empty() ? index : c.content;
    // Rewritten for every case, so that none depends on what the one before it left.
    WriteTextFile(IndexPath(), before);
    // sess-2 has no entry yet, so an update that should not happen would show as an added key.
    auto r = CreateWithFault(c.fault, "sess-2");
    if (!r) KESTROM_SKIP_WITHOUT_TOOL() << "strace cannot trace processes here";
    EXPECT_EQ(r->exit_code, 0) << Describe(*r);
    EXPECT_EQ(r->err, "Warning: session index " + IndexPath() + " could not be read: " + c.cause +
                          "; not updated\n");
    // The command's own work stands; the index is exactly as it was.
    EXPECT_TRUE(r->out.starts_with("Mission created: mis_")) << r->out;
    EXPECT_EQ(ReadTextFile(IndexPath()), before);
    // No copy kept aside and no temporary may remain next to the index.
    EXPECT_EQ(IndexFiles(), std::vector<std::string>{"session-missions.json"});
  }
  EXPECT_EQ(ParseJson(index), ParseJson(R"({"sess-1": ")" + first + "\"}"));
}

TEST_F(SessionIndexTest, NonStringValuesAreDroppedAndTheModeIsKept) {
  // Only "a" has a string value. The number and the object are dropped without a warning, so the
  // index ends with two entries, "a" and the new sess-1.
  WriteTextFile(IndexPath(), R"({"a": "mis_20260101_0000000a", "b": 5, "c": {"x": 1}})");
  ASSERT_EQ(chmod(IndexPath().c_str(), 0600), 0);
  RunResult r = Create("sess-1");
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  const Json index = ParseJson(ReadTextFile(IndexPath()));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index["a"], "mis_20260101_0000000a");
  EXPECT_TRUE(index.contains("sess-1"));
  struct stat st;
  ASSERT_EQ(stat(IndexPath().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrom::testing
