// The mission store on a temporary root: files, listings, bad records, events, session index.
#include "kestrom-lr/state/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::state {
namespace {

using ::kestrom::testing::ReadTextFile;
using ::kestrom::testing::TempDir;
using ::kestrom::testing::TryReadTextFile;
using ::kestrom::testing::WriteTextFile;

// The mission id is spelled out again in the expected mission file and event line below, so a
// change here means changing those literals too.
constexpr const char* kMission = "mis_20261220_aaaaaaaa";

// The test framework builds a new fixture for each test, so every test starts with its own
// temporary directory and a store rooted at "lr" inside it. Tests plant files directly under that
// root and then go through the store, or save through the store and read the raw bytes back. This
// pins the on-disk format as well as the calls.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("lr"))) {}

  // Puts a fixed identifier over the one NewMilestone gave, so file names and listing order are
  // known in advance. The mission stays kMission; a test that needs another one sets MissionID
  // afterwards.
  Milestone MakeMilestone(const std::string& id, long long index) const {
    Milestone m = NewMilestone(kMission, "Name " + id, "Desc", index, false);
    m.MilestoneID = id;
    return m;
  }

  // Takes a whole file name, extension included, unlike MilestonePath, which takes an identifier.
  // That lets tests plant names the listing has to ignore, such as "notes.txt" or
  // "mst_d.json.bak".
  std::string MilestoneFile(const std::string& file) const {
    return store_.MilestoneDir(kMission) + "/" + file;
  }

  // The identifiers LoadAllMilestones gives; the visit of the same records tells whether the
  // directory exists (into *dir, when given) and must see the same identifiers.
  std::vector<std::string> LoadedIDs(std::string* warnings = nullptr,
                                     DirPresence* dir = nullptr) const {
    ::testing::internal::CaptureStderr();
    auto all = store_.LoadAllMilestones(kMission);
    // This capture must end before the next one starts, since the test framework allows only one
    // stderr capturer at a time. For the same reason a caller must not hold a capture of its own
    // around LoadedIDs.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings != nullptr) *warnings = err;
    // An EXPECT and not an ASSERT, because an ASSERT returns without a value and this function
    // returns a vector. The failure is recorded and the check below keeps the error case from
    // being dereferenced.
    EXPECT_TRUE(all.has_value()) << all.error().message();
    std::vector<std::string> ids;
    if (all) {
      for (const auto& m : *all) ids.push_back(m.MilestoneID);
    }
    std::vector<std::string> visited_ids;
    ::testing::internal::CaptureStderr();
    // The visit collects into a list of its own so that the two ways of reading can be compared.
    // Its warnings are captured and dropped; callers get only those of the first pass.
    auto visited = store_.VisitMilestones(
        kMission, [&](Milestone& m) { visited_ids.push_back(m.MilestoneID); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(visited.has_value()) << visited.error().message();
    EXPECT_EQ(visited_ids, ids);
    // When the visit fails, *dir keeps the caller's value. A caller should therefore start it at
    // the opposite of what it expects, so that an untouched value cannot pass.
    if (visited && dir != nullptr) *dir = *visited;
    return ids;
  }

  // Must stay declared before store_: members are built in declaration order, and the constructor
  // calls tmp_.Sub to get the store's root. In the other order store_ would be made from an
  // unbuilt TempDir.
  TempDir tmp_;
  StorageManager store_;
};

TEST_F(StoreTest, PathsAreJoinedAndCleaned) {
  // The doubled and the trailing slash are both there to be cleaned away: "/base//lr/" must act as
  // "/base/lr" in each path below.
  auto s = StorageManager::NewStorageManagerWithBaseDir("/base//lr/");
  EXPECT_EQ(s.MissionDir("mis_1"), "/base/lr/mis_1");
  EXPECT_EQ(s.MissionPath("mis_1"), "/base/lr/mis_1/mission.json");
  EXPECT_EQ(s.MilestoneDir("mis_1"), "/base/lr/mis_1/milestones");
  EXPECT_EQ(s.MilestonePath("mis_1", "mst_2"), "/base/lr/mis_1/milestones/mst_2.json");
  EXPECT_EQ(s.EventsPath("mis_1"), "/base/lr/mis_1/events.jsonl");
  EXPECT_EQ(s.SessionMissionsPath(), "/base/lr/session-missions.json");
}

TEST_F(StoreTest, DefaultRootFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. After that, old is
  // only compared with null, to tell an unset HOME from an empty one.
  const std::string saved = old != nullptr ? old : "";
  setenv("HOME", "/some/home", 1);
  // An EXPECT lets the test run on after a mismatch, so HOME is put back for the tests that follow
  // in the same process.
  EXPECT_EQ(StorageManager::NewStorageManager().BaseDir(), "/some/home/.kestrom/lr");
  if (old != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(StoreTest, MissionRoundTripWritesExactFile) {
  Mission m = NewMission("/w", "Build <it>", 86400);
  m.MissionID = kMission;
  // Fixed times make the file comparable byte for byte. The expected text also shows that
  // SaveMission writes updated_at as given and does not stamp it anew.
  m.CreatedAt = m.UpdatedAt = "2026-12-20T04:39:58Z";
  ASSERT_TRUE(store_.SaveMission(m).has_value());
  EXPECT_EQ(ReadTextFile(store_.MissionPath(kMission)), R"({
  "mission_id": "mis_20261220_aaaaaaaa",
  "workspace": "/w",
  "description": "Build \u003cit\u003e",
  "state": "PLANNING",
  "plan": null,
  "current_milestone_index": 0,
  "created_at": "2026-12-20T04:39:58Z",
  "updated_at": "2026-12-20T04:39:58Z",
  "timeout_seconds": 86400,
  "metadata": {}
})");
  struct stat st{};
  ASSERT_EQ(stat(store_.MissionPath(kMission).c_str(), &st), 0);
  // The first mask drops the file type bits; the second ignores write permission for group and
  // others on both sides. 0644 has neither bit, so the right side stays 0644: a file with mode
  // 0664 passes, while 0600 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  auto back = store_.LoadMission(kMission);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the encoded forms covers each field that is written to the file in one check, with
  // no need for an equality operator on Mission.
  EXPECT_EQ(EncodeIndent(ToJson(*back)), EncodeIndent(ToJson(m)));
  EXPECT_FALSE(back->Plan.has_value());

  // Saving again replaces the file and leaves nothing else in the mission directory.
  m.State = "EXECUTING";
  ASSERT_TRUE(store_.SaveMission(m).has_value());
  EXPECT_EQ(store_.LoadMission(kMission)->State, "EXECUTING");
  auto entries = ListDir(store_.MissionDir(kMission));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "mission.json");
}

TEST_F(StoreTest, FreshMilestoneKeepsEmptySessionsAndResults) {
  const Milestone m = MakeMilestone("mst_20261220_00000001", 0);
  ASSERT_TRUE(store_.SaveMilestone(m).has_value());
  const std::string text = ReadTextFile(store_.MilestonePath(kMission, m.MilestoneID));
  // The empty list must be written as [] and not be left out or null, because the reloaded record
  // is expected to hold a present but empty Sessions. The line feeds and two spaces in the search
  // text tie the match to a top-level key.
  EXPECT_NE(text.find("\n  \"sessions\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"verification\": {\n    \"results\": {}\n  },\n"), std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');

  auto back = store_.LoadMilestone(kMission, m.MilestoneID);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->Sessions.has_value());
  EXPECT_TRUE(back->Sessions->empty());
  ASSERT_TRUE(back->Verification.has_value());
  EXPECT_TRUE(back->Verification->Results.empty());
  // Encoding the loaded record gives back the file's exact bytes, so a load followed by a save
  // does not alter a fresh milestone.
  EXPECT_EQ(EncodeIndent(ToJson(*back)), text);
}

TEST_F(StoreTest, MissingFilesAreReadErrors) {
  auto mission = store_.LoadMission(kMission);
  ASSERT_FALSE(mission.has_value());
  EXPECT_EQ(mission.error().message(), "read mission file: open " + store_.MissionPath(kMission) +
                                           ": no such file or directory");
  auto milestone = store_.LoadMilestone(kMission, "mst_x");
  ASSERT_FALSE(milestone.has_value());
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The same idiom is used below wherever the tail of a message is not pinned.
  EXPECT_EQ(milestone.error().message().rfind("read milestone file: ", 0), 0u);
}

TEST_F(StoreTest, IdentifiersThatAreNotOnePathComponentAreRefused) {
  // A file the traversal would reach if the id were used as given.
  WriteTextFile(tmp_.Sub("mission.json"), "{\"mission_id\": \"outside\"}");
  WriteTextFile(tmp_.Sub("lr/x.json"), "{\"milestone_id\": \"outside\"}");

  // As a mission id, ".." would turn lr/../mission.json into the file planted above, while "" and
  // "." would land in the root itself. The last entry passes its length, since a plain literal
  // would end at the NUL byte and become the valid id "a".
  const std::vector<std::string> bad_ids = {"", ".", "..", "../x", "a/b", std::string("a\0b", 3)};
  for (const std::string& bad : bad_ids) {
    const std::string quoted = Quote(bad);
    auto mission = store_.LoadMission(bad);
    ASSERT_FALSE(mission.has_value()) << quoted;
    EXPECT_EQ(mission.error().message(), "read mission file: invalid mission id " + quoted);

    auto milestone = store_.LoadMilestone(kMission, bad);
    ASSERT_FALSE(milestone.has_value());
    EXPECT_EQ(milestone.error().message(), "read milestone file: invalid milestone id " + quoted);

    auto listed = store_.LoadAllMilestones(bad);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), "read milestone dir: invalid mission id " + quoted);

    auto deleted = store_.DeleteMilestone(kMission, bad);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "remove milestone file: invalid milestone id " + quoted);

    Mission m = NewMission("/w", "d", 1);
    m.MissionID = bad;
    auto saved = store_.SaveMission(m);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "create mission dir: invalid mission id " + quoted);

    // MakeMilestone keeps the valid kMission, so only the milestone identifier is at fault and the
    // message must name that one.
    Milestone ms = MakeMilestone(bad, 0);
    auto saved_ms = store_.SaveMilestone(ms);
    ASSERT_FALSE(saved_ms.has_value());
    EXPECT_EQ(saved_ms.error().message(), "create milestone dir: invalid milestone id " + quoted);

    Event e;
    e.MissionID = bad;
    auto appended = store_.AppendEvent(e);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(), "create mission dir: invalid mission id " + quoted);
  }
  // The saves above were given the same identifiers, so unchanged content shows that ".." did not
  // write over the outside file.
  EXPECT_EQ(ReadTextFile(tmp_.Sub("mission.json")), "{\"mission_id\": \"outside\"}");
  EXPECT_TRUE(PathExists(tmp_.Sub("lr/x.json")));
  // A save or an append let through for "" or "." would have left its file directly in the root.
  EXPECT_FALSE(PathExists(tmp_.Sub("lr/mission.json")));
  EXPECT_FALSE(PathExists(tmp_.Sub("lr/events.jsonl")));
}

TEST_F(StoreTest, MissingStateDirectoryGivesEmptyListings) {
  // Nothing has been saved yet, and a store that was never used lists as empty, not as an error.
  auto missions = store_.ListMissions();
  ASSERT_TRUE(missions.has_value());
  EXPECT_TRUE(missions->empty());
  // Starts at the opposite of the expected value, so the check below fails if LoadedIDs never sets
  // it.
  DirPresence dir = DirPresence::kPresent;
  std::string warnings;
  EXPECT_TRUE(LoadedIDs(&warnings, &dir).empty());
  EXPECT_EQ(dir, DirPresence::kAbsent);
  EXPECT_EQ(warnings, "");

  // An existing but empty directory is not "missing".
  ASSERT_TRUE(MkdirAll(store_.MilestoneDir(kMission)).has_value());
  EXPECT_TRUE(LoadedIDs(&warnings, &dir).empty());
  EXPECT_EQ(dir, DirPresence::kPresent);
}

TEST_F(StoreTest, ListingKeepsOnlyMilestoneRecords) {
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_a", 0)).has_value());
  WriteTextFile(MilestoneFile("notes.txt"), "hello");
  // This name has both the "mst_" start and the ".json" end of a record, yet the listing must pass
  // over it. The other planted entries each miss on one point or more: the start, the end, or
  // being a regular file.
  WriteTextFile(MilestoneFile("mst_b_context_tree.json"), "not a record");
  WriteTextFile(MilestoneFile("x.json"), "{}");
  WriteTextFile(MilestoneFile("mst_d.json.bak"), "{}");
  ASSERT_TRUE(MkdirAll(MilestoneFile("mst_c.json")).has_value());
  std::string warnings;
  EXPECT_EQ(LoadedIDs(&warnings), std::vector<std::string>{"mst_a"});
  // No warnings means the entries were ruled out before their content was parsed: "not a record"
  // would otherwise have been reported as a failed load, and "{}" as an empty milestone.
  EXPECT_EQ(warnings, "");
}

TEST_F(StoreTest, ListingIsInIdentifierOrderNotIndexOrder) {
  // Identifiers are chosen so that the order of saving and the index both disagree with the
  // expected order. The index 2 record comes first because its date part, 20261219, sorts before
  // 20261220.
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_20261220_ffffffff", 0)).has_value());
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_20261220_00000000", 1)).has_value());
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_20261219_99999999", 2)).has_value());
  EXPECT_EQ(LoadedIDs(), (std::vector<std::string>{"mst_20261219_99999999", "mst_20261220_00000000",
                                                   "mst_20261220_ffffffff"}));
}

TEST_F(StoreTest, BadRecordFilesFailToLoadAndAreSkippedWithAWarning) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "" when only the prefix is checked
  };
  // The brackets are balanced, so nesting depth is the only thing wrong with this input. The
  // parser has to give an error at 20000 levels instead of recursing until the stack runs out.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::vector<Case> cases = {
      {"empty", "", "unmarshal milestone: unexpected end of JSON input"},
      {"truncated", "{\n  \"milestone_id\": \"mst_t\",\n  \"index\"",
       "unmarshal milestone: unexpected end of JSON input"},
      {"not json", "milestone: yes", ""},
      {"array", "[]",
       "unmarshal milestone: json: cannot unmarshal array into value of type Milestone"},
      {"string", "\"mst_s\"",
       "unmarshal milestone: json: cannot unmarshal string into value of type Milestone"},
      {"index as string", R"({"milestone_id": "mst_i", "index": "1"})",
       R"(unmarshal milestone: json: cannot unmarshal string into field "index" of type int)"},
      {"sessions as object", R"({"milestone_id": "mst_o", "sessions": {"a": 1}})",
       R"(unmarshal milestone: json: cannot unmarshal object into field "sessions" of type array)"},
      {"too deep", R"({"milestone_id": "mst_d", "metadata": {"x": )" + deep + "}}", ""},
      {"trailing garbage", R"({"milestone_id": "mst_g"} {})", ""},
  };
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_a", 0)).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so there is just one bad record at a time next to the
    // good mst_a.
    WriteTextFile(MilestoneFile("mst_bad.json"), c.content);
    auto loaded = store_.LoadMilestone(kMission, "mst_bad");
    ASSERT_FALSE(loaded.has_value());
    const std::string& message = loaded.error().message();
    EXPECT_EQ(message.rfind("unmarshal milestone: ", 0), 0u) << message;
    if (!c.error.empty()) {
      EXPECT_EQ(message, c.error);
    }

    std::string warnings;
    EXPECT_EQ(LoadedIDs(&warnings), std::vector<std::string>{"mst_a"});
    // The listing's warning carries the very message that loading the record directly gives, and
    // the listing goes on to return mst_a. A change to an error text therefore shows up in both
    // places.
    EXPECT_EQ(warnings, "Warning: failed to load milestone mst_bad: " + message + "\n");
  }

  WriteTextFile(store_.MissionPath(kMission), R"({"mission_id": 1})");
  auto mission = store_.LoadMission(kMission);
  ASSERT_FALSE(mission.has_value());
  // For a number the message includes the value itself, "number 1", whereas the string, array and
  // object cases above name only the kind.
  EXPECT_EQ(
      mission.error().message(),
      R"(unmarshal mission: json: cannot unmarshal number 1 into field "mission_id" of type string)");
}

TEST_F(StoreTest, EmptyRecordsAreSkippedWithTheirFileName) {
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_a", 0)).has_value());
  // All three contents parse without error but leave the milestone identifier empty; the index in
  // the last one does not rescue it. With no identifier to report, the warning names the file
  // instead.
  for (const std::string content : {"{}", "null", R"({"milestone_id": "", "index": 3})"}) {
    SCOPED_TRACE(content);
    WriteTextFile(MilestoneFile("mst_empty.json"), content);
    std::string warnings;
    EXPECT_EQ(LoadedIDs(&warnings), std::vector<std::string>{"mst_a"});
    EXPECT_EQ(warnings, "Warning: skipping empty milestone from file mst_empty.json\n");
  }
}

TEST_F(StoreTest, WarningsStayOnOneLine) {
  // The two files take the two warning routes: "{" fails to parse, while "{}" loads as an empty
  // record. Both names hold a control character, which must come out as visible text, \n and \x1b,
  // so one warning cannot spread over lines or drive a terminal.
  WriteTextFile(MilestoneFile("mst_a\nb.json"), "{");
  WriteTextFile(MilestoneFile("mst_c\x1b[2J.json"), "{}");
  std::string warnings;
  EXPECT_TRUE(LoadedIDs(&warnings).empty());
  EXPECT_EQ(warnings,
            "Warning: failed to load milestone mst_a\\nb: unmarshal milestone: unexpected end of "
            "JSON input\n"
            "Warning: skipping empty milestone from file mst_c\\x1b[2J.json\n");
}

TEST_F(StoreTest, OddButValidRecordsLoad) {
  // Invalid UTF-8 is read as U+FFFD rather than refused.
  WriteTextFile(MilestoneFile("mst_u.json"), "{\"milestone_id\": \"mst_u\", \"name\": \"a\xff\"}");
  auto odd = store_.LoadMilestone(kMission, "mst_u");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  // The three bytes are U+FFFD in UTF-8, so the single bad byte 0xFF grows into three and the name
  // is four bytes long.
  EXPECT_EQ(odd->Name, "a\xEF\xBF\xBD");

  // A large record is read whole.
  const std::string big(1 << 20, 'd');
  WriteTextFile(MilestoneFile("mst_h.json"),
                "{\"milestone_id\": \"mst_h\", \"description\": \"" + big + "\"}");
  auto huge = store_.LoadMilestone(kMission, "mst_h");
  ASSERT_TRUE(huge.has_value()) << huge.error().message();
  // The description alone is 1,048,576 bytes, so a read that stopped at a fixed buffer size would
  // give a shorter string or a parse error.
  EXPECT_EQ(huge->Description.size(), big.size());
  EXPECT_EQ(LoadedIDs(), (std::vector<std::string>{"mst_h", "mst_u"}));
}

TEST_F(StoreTest, ListMissionsKeepsMissionDirectoriesInOrder) {
  for (const char* dir : {"mis_b", "mis_a", "other", ".mis_hidden"}) {
    ASSERT_TRUE(MkdirAll(tmp_.Sub(std::string("lr/") + dir)).has_value());
  }
  // Has the right prefix but is a plain file, so the name alone is not enough to be listed. Among
  // the directories, "mis_b" is made before "mis_a" to show that the result is sorted.
  WriteTextFile(tmp_.Sub("lr/mis_file"), "");
  auto missions = store_.ListMissions();
  ASSERT_TRUE(missions.has_value());
  EXPECT_EQ(*missions, (std::vector<std::string>{"mis_a", "mis_b"}));
}

TEST_F(StoreTest, FindersScanEveryMission) {
  Milestone a = MakeMilestone("mst_a", 0);
  a.MissionID = "mis_1";
  // Sessions can be dereferenced without a check because NewMilestone gives a present, empty list.
  a.Sessions->push_back({"plan", "task-a", "2026-12-20T00:00:00Z", std::nullopt});
  Milestone b = MakeMilestone("mst_b", 0);
  b.MissionID = "mis_2";
  b.Sessions->push_back({"plan", "task-b0", "2026-12-20T00:00:00Z", std::nullopt});
  // The wanted session is the second one of the milestone in the second mission, so a search that
  // looked only at the first mission or the first session would miss it. No mission.json is saved
  // for either, so the finders must work from the milestone records alone.
  b.Sessions->push_back({"IMPLEMENTING", "task-b", "2026-12-20T00:00:00Z", std::nullopt});
  ASSERT_TRUE(store_.SaveMilestone(a).has_value());
  ASSERT_TRUE(store_.SaveMilestone(b).has_value());

  auto found = store_.FindMissionForMilestone("mst_b");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "mis_2");
  // The two finders report a miss differently. An unknown milestone is an error, while an unknown
  // session is a success with no milestone and an empty mission_id, so callers of the latter must
  // check milestone as well.
  auto missing = store_.FindMissionForMilestone("mst_z");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "could not find mission for milestone mst_z");

  auto owner = store_.FindMilestoneBySessionID("task-b");
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(owner->milestone.has_value());
  EXPECT_EQ(owner->milestone->MilestoneID, "mst_b");
  EXPECT_EQ(owner->mission_id, "mis_2");
  auto nobody = store_.FindMilestoneBySessionID("task-none");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->milestone.has_value());
  EXPECT_EQ(nobody->mission_id, "");
}

TEST_F(StoreTest, DeleteLeavesFilesThatWereNotLoaded) {
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_a", 0)).has_value());
  ASSERT_TRUE(store_.SaveMilestone(MakeMilestone("mst_b", 1)).has_value());
  WriteTextFile(MilestoneFile("mst_bad.json"), "{");
  WriteTextFile(MilestoneFile("mst_empty.json"), "{}");
  WriteTextFile(MilestoneFile("x.json"), "{}");

  // Deleting a milestone that has no file counts as success, so a delete can be repeated.
  ASSERT_TRUE(store_.DeleteMilestone(kMission, "mst_never").has_value());

  ::testing::internal::CaptureStderr();
  // Only records that load are removed and returned. The broken and the empty one stay on disk and
  // draw warnings, which are captured here just to keep the test output quiet.
  auto deleted = store_.DeleteAllMilestones(kMission);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, (std::vector<std::string>{"mst_a", "mst_b"}));
  auto left = ListDir(store_.MilestoneDir(kMission));
  ASSERT_TRUE(left.has_value());
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mst_bad.json", "mst_empty.json", "x.json"}));

  // A mission with no directory gives an empty list, not an error.
  auto none = store_.DeleteAllMilestones("mis_none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, EventLogGrowsByOneLinePerEvent) {
  Event first{GenerateEventID(), "2026-12-20T04:39:58Z", kMission, "", "mission.created", {}};
  // The line feed in the data must be escaped when written; a raw one would split the event over
  // two lines and break both the cut at the first line feed and the final count of 2.
  first.Data["description"] = "line one\nline two";
  Event second{"evt_2", "2026-12-20T04:40:00Z", kMission, "mst_a", "milestone.state_changed", {}};
  // "to" is set before "from", yet the expected line has "from" first: data keys are written in
  // sorted order.
  second.Data["to"] = "PLANNING";
  second.Data["from"] = "PENDING";
  ASSERT_TRUE(store_.AppendEvent(first).has_value());
  ASSERT_TRUE(store_.AppendEvent(second).has_value());

  const std::string log = ReadTextFile(store_.EventsPath(kMission));
  const auto newline = log.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(log.substr(0, newline), EncodeCompact(ToJson(first)));
  EXPECT_EQ(log.substr(newline + 1),
            R"({"event_id":"evt_2","timestamp":"2026-12-20T04:40:00Z",)"
            R"("mission_id":"mis_20261220_aaaaaaaa","milestone_id":"mst_a",)"
            R"("event_type":"milestone.state_changed","data":{"from":"PENDING","to":"PLANNING"}})"
            "\n");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(StoreTest, AnEventAfterATornLastLineStartsOnALineOfItsOwn) {
  Event first{"evt_1", "t", kMission, "", "mission.created", {}};
  ASSERT_TRUE(store_.AppendEvent(first).has_value());
  // A write cut short: the last line has no line feed.
  const std::string torn = R"({"event_id":"evt_2","timest)";
  ASSERT_TRUE(AppendFile(store_.EventsPath(kMission), torn).has_value());
  Event third{"evt_3", "t", kMission, "", "mission.state_changed", {}};
  // AppendEvent has to notice that the file does not end in a line feed and write one first.
  // Otherwise evt_3 would be glued to the torn text and both would be lost to the reader.
  ASSERT_TRUE(store_.AppendEvent(third).has_value());

  EXPECT_EQ(
      ReadTextFile(store_.EventsPath(kMission)),
      EncodeCompact(ToJson(first)) + "\n" + torn + "\n" + EncodeCompact(ToJson(third)) + "\n");
  ::testing::internal::CaptureStderr();
  auto events = store_.LoadEvents(kMission);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(events.has_value());
  // Three lines are in the file but two events come back: the torn line is skipped with a warning
  // that gives its line number, and reading goes on to evt_3.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].event.EventID, "evt_3");
  EXPECT_EQ(err, "Warning: events.jsonl line 2 is not a valid event; skipped\n");
}

TEST_F(StoreTest, EventLogErrorsAreReported) {
  // A directory where the log belongs cannot be opened for appending.
  ASSERT_TRUE(MkdirAll(store_.EventsPath(kMission)).has_value());
  Event e{"evt_1", "t", kMission, "", "mission.created", {}};
  // MkdirAll above made the mission directory too, so the append gets past creating it and fails
  // at opening the log.
  auto appended = store_.AppendEvent(e);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message().rfind("open events file: open ", 0), 0u)
      << appended.error().message();
}

TEST_F(StoreTest, SessionIndexReplacesEntriesAndSurvivesGarbage) {
  store_.WriteSessionMission("sess-b", "mis_1");
  store_.WriteSessionMission("sess-a", "mis_2");
  // The second write for sess-b replaces its first value, and the file lists the keys in sorted
  // order, not in the order written.
  store_.WriteSessionMission("sess-b", "mis_3");
  EXPECT_EQ(ReadTextFile(store_.SessionMissionsPath()), R"({
  "sess-a": "mis_2",
  "sess-b": "mis_3"
})");

  // Non-string entries are dropped; the string ones are kept.
  WriteTextFile(store_.SessionMissionsPath(), R"({"s1": "mis_1", "s2": 5, "s3": null})");
  store_.WriteSessionMission("s0", "mis_0");
  EXPECT_EQ(ReadTextFile(store_.SessionMissionsPath()), R"({
  "s0": "mis_0",
  "s1": "mis_1"
})");

  // Whatever is not an object (null included) is kept aside under a name of its own before the
  // new index replaces it; within one second the names count on from "-2".
  const std::string path = store_.SessionMissionsPath();
  {
    // The kept file's name carries the current time to the second. Holding the clock still puts
    // all five rounds in the same second, which forces the numbered suffixes; with a running clock
    // a round could get a new stamp and no suffix.
    kestrom::testing::FixedClock clock(
        TimePoint(std::chrono::seconds(1798000000)));  // 2026-12-23T04:26:40Z
    const std::string bad = path + ".bad-20261223T042640Z";
    // The order of the rows matters: files kept by earlier rounds stay in place, so each round
    // takes the next number. An empty file counts as unreadable as well, and is kept like the
    // rest.
    const std::vector<std::pair<std::string, std::string>> kept = {{"not json", bad},
                                                                   {"[1, 2]", bad + "-2"},
                                                                   {"\"x\"", bad + "-3"},
                                                                   {"", bad + "-4"},
                                                                   {"null", bad + "-5"}};
    for (const auto& [garbage, name] : kept) {
      WriteTextFile(path, garbage);
      ::testing::internal::CaptureStderr();
      store_.WriteSessionMission("s9", "mis_9");
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "Warning: session index " + path + " could not be read; kept as " + name + "\n");
      EXPECT_EQ(ReadTextFile(name), garbage);
      // The new index starts from nothing and holds only the entry being written.
      EXPECT_EQ(ReadTextFile(path), "{\n  \"s9\": \"mis_9\"\n}");
    }
  }

  // Only the index and what was kept aside are in the root: no temporary files left behind.
  auto entries = ListDir(store_.BaseDir());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"session-missions.json",
                                             "session-missions.json.bad-20261223T042640Z",
                                             "session-missions.json.bad-20261223T042640Z-2",
                                             "session-missions.json.bad-20261223T042640Z-3",
                                             "session-missions.json.bad-20261223T042640Z-4",
                                             "session-missions.json.bad-20261223T042640Z-5"}));
}

TEST_F(StoreTest, SessionIndexWriteFailureIsAWarning) {
  WriteTextFile(tmp_.Sub("file"), "");
  // The parent of this root is a regular file, so the directory cannot be created, whatever the
  // user's permissions.
  auto blocked = StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("file/lr"));
  ::testing::internal::CaptureStderr();
  // The call returns no result, so the line on stderr is the only sign of failure and the caller
  // simply carries on.
  blocked.WriteSessionMission("s", "mis_1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Warning: failed to create dir for session-missions: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');

  // A root whose path holds a line feed still gives one warning line.
  auto odd = StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("file\nx/lr"));
  WriteTextFile(tmp_.Sub("file\nx"), "");
  ::testing::internal::CaptureStderr();
  odd.WriteSessionMission("s", "mis_1");
  const std::string odd_err = ::testing::internal::GetCapturedStderr();
  // The message names the path component that blocked the creation, not the full root, and shows
  // its line feed as the two characters \n.
  EXPECT_EQ(odd_err, "Warning: failed to create dir for session-missions: mkdir " + tmp_.path() +
                         "/file\\nx: not a directory\n");
}

TEST(WorkspacePaths, MilestoneDirectoryNames) {
  struct Case {
    // The index counts from zero but the directory number from one, padded to at least two digits:
    // 0 gives M01, 11 gives M12 and 99 gives M100.
    long long index;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {0, "Auth: login/logout flow", "M01-Auth--login-logout-flow"},
      {11, "milestone 12", "M12-milestone-12"},
      {0, " /:\\ ", "M01-"},
      {99, "x", "M100-x"},
      {4, "a.b,c!", "M05-a.b,c!"},
      {0, "123456789012345678901234567890123", "M01-123456789012345678901234567890"},
      {0, "Ünïcödé name", "M01-Ünïcödé-name"},
      {0, "trailing---", "M01-trailing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceMilestoneDir("/ws", "mis_1", c.index, c.name),
              "/ws/.kestrom/lr/mis_1/milestones/" + c.want)
        << c.name;
  }
  EXPECT_EQ(WorkspaceLRDir("/ws/", "mis_1"), "/ws/.kestrom/lr/mis_1");
  // 30 code points are kept whole, never a cut character.
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "é";
  // Each "é" takes two bytes in UTF-8, so the 31 letters fill 62 bytes and the first 30 are 60
  // bytes. A limit counted in bytes would keep only 15 letters.
  EXPECT_EQ(sanitizeDirName(wide), wide.substr(0, 60));
}

TEST(WorkspacePaths, SaveWorkspaceDoc) {
  TempDir tmp;
  const std::string dir = tmp.Sub("ws/.kestrom/lr/mis_1/milestones/M01-x");
  const std::string ws = tmp.Sub("ws");
  // The first text is longer than the second on purpose: if the old content were not fully
  // replaced, its tail would still follow "second". This call also has to create the whole
  // directory chain, which does not exist yet.
  ASSERT_TRUE(SaveWorkspaceDoc(ws, dir, "plan.md", "first version, longer").has_value());
  ASSERT_TRUE(SaveWorkspaceDoc(ws, dir, "plan.md", "second").has_value());
  EXPECT_EQ(ReadTextFile(dir + "/plan.md"), "second");

  WriteTextFile(tmp.Sub("blocker"), "");
  // The workspace is the temporary root here, so the target lies inside it and the failure comes
  // from "blocker" being a file where a directory is needed.
  auto no_dir = SaveWorkspaceDoc(tmp.path(), tmp.Sub("blocker/sub"), "plan.md", "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message().rfind("create doc dir: ", 0), 0u);
  // A directory already holds the document's name, so the directory step succeeds and the error
  // comes from writing the file.
  ASSERT_TRUE(MkdirAll(dir + "/summary.md").has_value());
  auto no_file = SaveWorkspaceDoc(ws, dir, "summary.md", "x");
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().message().rfind("write doc file: ", 0), 0u);
}

// A document is replaced whole: a hard link to it elsewhere keeps the old text, and the
// document keeps its permission bits.
TEST(WorkspacePaths, DocumentsAreReplacedNotWrittenThrough) {
  TempDir tmp;
  const std::string ws = tmp.Sub("ws");
  const std::string dir = ws + "/.kestrom/lr/mis_1/milestones/M01-x";
  ASSERT_TRUE(MkdirAll(dir).has_value());
  WriteTextFile(tmp.Sub("elsewhere.md"), "the user's own file\n");
  ASSERT_EQ(link(tmp.Sub("elsewhere.md").c_str(), (dir + "/definition.md").c_str()), 0);
  // Both names share one inode at this point, so the mode is set for elsewhere.md too. 0600 is
  // chosen to differ from the 0644 seen on mission files, so that a newly made file with default
  // bits would be noticed.
  ASSERT_EQ(chmod((dir + "/definition.md").c_str(), 0600), 0);

  ASSERT_TRUE(SaveWorkspaceDoc(ws, dir, "definition.md", "# Rendered\n").has_value());
  EXPECT_EQ(ReadTextFile(dir + "/definition.md"), "# Rendered\n");
  EXPECT_EQ(ReadTextFile(tmp.Sub("elsewhere.md")), "the user's own file\n");
  struct stat st{};
  ASSERT_EQ(stat((dir + "/definition.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One link means the document is now a separate inode. Writing in place would have left the
  // count at 2 and changed the user's file.
  EXPECT_EQ(st.st_nlink, 1u);

  ASSERT_TRUE(
      WriteWorkspaceFile(ws, ws + "/.kestrom/lr/mis_1/mission-plan.md", "plan").has_value());
  // Still no write where the path resolves outside the workspace.
  ASSERT_EQ(symlink(tmp.Sub("elsewhere.md").c_str(), (dir + "/plan.md").c_str()), 0);
  // The link itself sits inside the workspace, but its target is beside ws, not under it. The call
  // has to refuse, and the target's text must stay as it was.
  EXPECT_FALSE(SaveWorkspaceDoc(ws, dir, "plan.md", "x").has_value());
  EXPECT_EQ(ReadTextFile(tmp.Sub("elsewhere.md")), "the user's own file\n");
}

}  // namespace
}  // namespace kestrom::lr::state
