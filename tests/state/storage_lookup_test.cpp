// The store's lookups by milestone and by session identifier take shortcuts (probing the file
// named after the milestone, the session index as a hint, skipping files whose bytes cannot
// hold the identifier). They must give what a plain scan of every record in mission order
// gives: the reference below is that scan, written out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorshift.h"

namespace kestrom::lr::state {
namespace {

using ::kestrom::testing::TempDir;
using ::kestrom::testing::WriteTextFile;

// The lookups as a plain scan of every record, in mission order.
Result<std::string> ReferenceMissionFor(const StorageManager& store, std::string_view id) {
  auto missions = store.ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  for (const auto& mission_id : *missions) {
    auto milestones = store.LoadAllMilestones(mission_id);
    if (!milestones) continue;
    for (const auto& m : *milestones) {
      if (m.MilestoneID == id) return mission_id;
    }
  }
  // Not found: a file named after the milestone that does not load is reported as such.
  if (ValidateID("milestone", id) && id.starts_with("mst_") && !id.ends_with("_context_tree")) {
    for (const auto& mission_id : *missions) {
      struct stat st;
      if (lstat(store.MilestonePath(mission_id, id).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        continue;
      }
      if (auto m = store.LoadMilestone(mission_id, id); !m) {
        return Wrap(m.error(), "load milestone");
      }
    }
  }
  return Failf("could not find mission for milestone {}", id);
}

Result<StorageManager::SessionOwner> ReferenceOwnerOf(const StorageManager& store,
                                                      std::string_view session_id) {
  auto missions = store.ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  for (const auto& mission_id : *missions) {
    auto milestones = store.LoadAllMilestones(mission_id);
    if (!milestones) continue;
    for (auto& m : *milestones) {
      if (!m.Sessions) continue;
      for (const auto& s : *m.Sessions) {
        if (s.SessionID == session_id) return StorageManager::SessionOwner{m, mission_id};
      }
    }
  }
  return StorageManager::SessionOwner{};
}

std::string Describe(const Result<std::string>& r) {
  return r ? "ok " + *r : "error " + r.error().message();
}

std::string Describe(const Result<StorageManager::SessionOwner>& r) {
  if (!r) return "error " + r.error().message();
  if (!r->milestone) return "none [" + r->mission_id + "]";
  return r->mission_id + " " + EncodeCompact(ToJson(*r->milestone));
}

// Runs f with stderr captured; returns what it wrote there.
template <typename F>
std::string Stderr(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

class LookupTest : public ::testing::Test {
 protected:
  LookupTest() : store_(StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("lr"))) {}

  Milestone Add(const std::string& mission_id, const std::string& milestone_id,
                const std::vector<std::string>& sessions, std::string description = "Desc") {
    Milestone m = NewMilestone(mission_id, "Name", std::move(description), 0, false);
    m.MilestoneID = milestone_id;
    for (auto& s : sessions) m.Sessions->push_back({"planning", s, "2026-12-20T00:00:00Z", {}});
    EXPECT_TRUE(store_.SaveMilestone(m).has_value());
    milestone_ids_.push_back(milestone_id);
    for (auto& s : sessions) session_ids_.push_back(s);
    return m;
  }

  void Index(const std::string& session, const std::string& mission_id) {
    ::testing::internal::CaptureStderr();
    store_.WriteSessionMission(session, mission_id);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  // Every known identifier, near misses and unknown ones: the shortcuts and the reference give
  // the same result and, when same_warnings, the same warnings. (The shortcuts decode fewer
  // files, so a damaged file that cannot hold the identifier goes unreported by them.)
  void ExpectSameAsReference(bool same_warnings, std::vector<std::string> extra_milestones = {},
                             std::vector<std::string> extra_sessions = {}) {
    std::vector<std::string> milestones = milestone_ids_;
    for (const auto& id : milestone_ids_) {
      milestones.push_back(id + "0");
      milestones.push_back(id.substr(0, id.size() - 1));
    }
    milestones.insert(milestones.end(), {"mst_20261220_ffffffff", "mst_x", "", "x", "../x",
                                         "mst_a_context_tree", "mst_\xff"});
    milestones.insert(milestones.end(), extra_milestones.begin(), extra_milestones.end());
    for (const auto& id : milestones) {
      std::string want, got;
      const std::string want_err =
          Stderr([&] { want = Describe(ReferenceMissionFor(store_, id)); });
      const std::string got_err =
          Stderr([&] { got = Describe(store_.FindMissionForMilestone(id)); });
      EXPECT_EQ(got, want) << "milestone " << id;
      if (same_warnings) {
        EXPECT_EQ(got_err, want_err) << "milestone " << id;
      }
    }

    std::vector<std::string> sessions = session_ids_;
    for (const auto& id : session_ids_) {
      sessions.push_back(id + "x");
      if (!id.empty()) sessions.push_back(id.substr(1));
    }
    sessions.insert(sessions.end(), {"unknown-session", "", "Desc", "planning", "\\", "\""});
    sessions.insert(sessions.end(), extra_sessions.begin(), extra_sessions.end());
    for (const auto& id : sessions) {
      std::string want, got;
      const std::string want_err = Stderr([&] { want = Describe(ReferenceOwnerOf(store_, id)); });
      const std::string got_err =
          Stderr([&] { got = Describe(store_.FindMilestoneBySessionID(id)); });
      EXPECT_EQ(got, want) << "session " << id;
      if (same_warnings) {
        EXPECT_EQ(got_err, want_err) << "session " << id;
      }
    }
  }

  TempDir tmp_;
  StorageManager store_;
  std::vector<std::string> milestone_ids_;
  std::vector<std::string> session_ids_;
};

// Each record's milestone-index entry names its mission; an entry that is missing, names
// another mission, one without the record, or is garbage costs a search and is repaired by it,
// and a deleted record takes its entry with it.
TEST_F(LookupTest, TheMilestoneIndexIsToleratedWhenWrongAndRepaired) {
  const std::string a = "mis_20261219_0000000a", b = "mis_20261220_0000000b";
  const std::string first = "mst_20261219_00000001", second = "mst_20261220_00000002";
  Add(a, first, {});
  Add(b, second, {});
  EXPECT_EQ(store_.IndexedMission(first), a);
  EXPECT_EQ(store_.IndexedMission(second), b);

  const std::string entry = store_.MilestoneIndexPath(second);
  const std::vector<std::pair<const char*, std::optional<std::string>>> damage = {
      {"missing", std::nullopt},
      {"another mission", R"({"mission_id": "mis_20261219_0000000a"})"},
      {"a mission that does not exist", R"({"mission_id": "mis_20261221_0000000c"})"},
      {"an invalid identifier", R"({"mission_id": "../x"})"},
      {"garbage", "\x01{"},
  };
  for (const auto& [what, text] : damage) {
    SCOPED_TRACE(what);
    if (text) {
      WriteTextFile(entry, *text);
    } else {
      ASSERT_TRUE(RemoveFile(entry).has_value());
    }
    auto found = store_.FindMissionForMilestone(second);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, b);
    EXPECT_EQ(store_.IndexedMission(second), b);
  }
  ExpectSameAsReference(true);

  ASSERT_TRUE(store_.DeleteMilestone(b, second).has_value());
  EXPECT_FALSE(PathExists(entry));
  // An entry the deletion could not take is passed over.
  WriteTextFile(entry, R"({"mission_id": "mis_20261220_0000000b"})");
  auto gone = store_.FindMissionForMilestone(second);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "could not find mission for milestone " + second);
}

TEST_F(LookupTest, EmptyAndMissingStoresAgree) {
  ExpectSameAsReference(true);
  ASSERT_TRUE(MkdirAll(store_.BaseDir()).has_value());
  ExpectSameAsReference(true);
}

// A store as the commands leave it, with identifiers and texts chosen to trip a byte-level
// filter: characters the encoder escapes, identifiers that are prefixes of others, session
// identifiers that also occur as other text, a session shared by two milestones, milestones
// dated before their mission, missions missing from the session index and stale index entries.
TEST_F(LookupTest, WellFormedStoresAgree) {
  const std::vector<std::string> missions = {"mis_20261218_0000000a", "mis_20261219_0000000b",
                                             "mis_20261219_0000000c", "mis_20261220_0000000d",
                                             "mis_20261222_0000000e"};
  for (const auto& mission_id : missions) {
    Mission mission = NewMission("/w", "Mission", 0);
    mission.MissionID = mission_id;
    ASSERT_TRUE(store_.SaveMission(mission).has_value());
  }
  Add(missions[0], "mst_20261218_00000001", {"task-1", "task-10"});
  Add(missions[0], "mst_20261219_00000002", {"a<b&c>d", "quote\"back\\slash"});
  Add(missions[1], "mst_20261219_00000003", {"ümlaut-\u2028-line", "tab\there"},
      "mentions task-7 and Desc");
  Add(missions[1], "mst_20261217_00000004", {"task-7"});  // dated before its mission
  Add(missions[2], "mst_20261219_00000005", {"shared", "task-1"});
  Add(missions[3], "mst_20261223_00000006", {"shared"});  // another mission shares it
  Add(missions[3], "mst_20261220_00000007", {""});
  Add(missions[4], "mst_x", {"slash/in/id", "\x01control"});
  Add(missions[4], "mst_20261222_00000008", {});

  Index("lr-1", missions[0]);
  Index("lr-2", missions[2]);
  Index("lr-3", missions[4]);
  Index("lr-stale", "mis_20261201_deadbeef");  // no such mission
  Index("lr-bad", "mis_../../elsewhere");      // never a path outside the store
  ExpectSameAsReference(true);

  // Index absent, or not JSON at all.
  ASSERT_TRUE(RemoveFile(store_.SessionMissionsPath()).has_value());
  ExpectSameAsReference(true);
  WriteTextFile(store_.SessionMissionsPath(), "{\"s\": \"mis_20261219_0000000");
  ExpectSameAsReference(true);
}

// Stores that the commands do not write, where the shortcuts must still agree: a record kept
// under another file name, a file named after one milestone holding another, escapes the
// encoder never writes, and damaged or empty files (whose warnings must match too).
TEST_F(LookupTest, HandEditedStoresAgree) {
  const std::string a = "mis_20261219_0000000a";
  const std::string b = "mis_20261220_0000000b";
  Add(a, "mst_20261219_00000001", {"s-1"});
  Add(b, "mst_20261220_00000002", {"s-2"});
  Index("lr", b);
  const std::string dir_a = store_.MilestoneDir(a);
  const std::string dir_b = store_.MilestoneDir(b);

  // Copied under another name: the record says mst_20261220_00000009.
  Milestone moved = NewMilestone(b, "Moved", "Desc", 1, false);
  moved.MilestoneID = "mst_20261220_00000009";
  moved.Sessions->push_back({"planning", "s-moved", "2026-12-20T00:00:00Z", {}});
  WriteTextFile(dir_b + "/mst_20261220_0000000z.json", EncodeIndent(ToJson(moved)));
  // A file named after an existing milestone of mission a, in mission b, holding another.
  WriteTextFile(dir_b + "/mst_20261219_00000001.json", EncodeIndent(ToJson(moved)));
  // The same record spelled with escapes the encoder never writes.
  WriteTextFile(dir_a + "/mst_20261219_00000003.json",
                R"({"milestone_id": "mst_20261219_0000000\u0033", "mission_id": "x",
                    "sessions": [{"session_id": "s\u002desc\/aped"},
                                 {"session_id": "\u00fcber"}, {"session_id": "\ud83d\ude00"},
                                 {"session_id": "lone\ud800"}]})");
  // Damaged and empty records, and one with invalid UTF-8 in a session identifier.
  WriteTextFile(dir_a + "/mst_20261219_00000004.json", "{\"milestone_id\": \"mst_2026");
  WriteTextFile(dir_a + "/mst_20261219_00000005.json", "{}");
  WriteTextFile(dir_a + "/mst_20261219_00000006.json",
                "{\"milestone_id\": \"mst_20261219_00000006\", \"sessions\": [{\"session_id\": "
                "\"bad\xff\"}], \"MILESTONE_ID\": 5}");
  WriteTextFile(dir_a + "/mst_20261219_00000007.json",
                "{\"Milestone_Id\": \"mst_20261219_00000007\", \"SESSIONS\": null}");

  ExpectSameAsReference(false,
                        {"mst_20261220_00000009", "mst_20261220_0000000z", "mst_20261219_00000003",
                         "mst_20261219_00000004", "mst_20261219_00000005", "mst_20261219_00000006",
                         "mst_20261219_00000007"},
                        {"s-moved", "s-esc/aped", "über", "\xF0\x9F\x98\x80", "lone\xEF\xBF\xBD",
                         "bad\xEF\xBF\xBD", "bad"});
}

// Many missions over many days, identifiers at random: every milestone and session is found
// where the reference finds it, with and without each mission in the index.
TEST_F(LookupTest, GeneratedStoresAgree) {
  ::kestrom::testing::XorShift64 rng(0x2545F4914F6CDD1DULL);
  auto next = [&rng] { return static_cast<unsigned>(rng.Next() >> 32); };
  for (int i = 0; i < 12; ++i) {
    const unsigned day = 10 + next() % 15;
    const std::string mission_id = fmt::format("mis_202612{:02d}_{:08x}", day, next());
    for (int j = 0; j < 4; ++j) {
      // Mostly the same day or later, sometimes earlier (a clock set back).
      const unsigned mday = next() % 5 == 0 ? day - 1 : day + next() % 3;
      std::vector<std::string> sessions;
      for (unsigned k = 0; k < next() % 3; ++k)
        sessions.push_back(fmt::format("t-{}", next() % 200));
      Add(mission_id, fmt::format("mst_202612{:02d}_{:08x}", mday, next()), sessions);
    }
    if (next() % 4 != 0) Index(fmt::format("lr-{}", i), mission_id);
  }
  ExpectSameAsReference(true);
}

}  // namespace
}  // namespace kestrom::lr::state
