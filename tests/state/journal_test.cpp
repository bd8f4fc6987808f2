// The journal of renames of mission changes: a leftover journal is completed once by the next
// command (a reader too), events are not appended twice, and a journal that fails a check (it
// does not decode, points outside its mission, names content that is not there, or the mission
// has moved on) is kept aside whole and never applied in part.
#include "kestrom-lr/state/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/utils.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing {
namespace {

using lr::state::StorageManager;
using reliability::kMissionID;

// Leaves a journal in a mission's directory, runs a kestrom-lr command, and checks the warning,
// the records, the event log and what became of the journal. The journal comes from a commit made
// to fail part way, from an approve-plan whose documents cannot be written, or from text written
// straight to its path. The fixture writes the mission and milestone records first, since both the
// commit and the commands load them. The helper below returns the names of journals that were set
// aside, or nothing when the directory cannot be opened.
std::vector<std::string> BadJournals(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(lr::state::kBadJournalPrefix, 0) == 0) found.push_back(name);
  }
  closedir(d);
  return found;
}

// Counts occurrences of needle, not lines: two on one line count as two. It equals a number of
// lines only for text that appears at most once in each, such as an event's id.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Reads the whole record, lets change modify it in memory and writes it back, so fields that
// change does not touch keep their values.
void Edit(const std::string& path, const std::function<void(Json&)>& change) {
  Json record = reliability::ReadRecord(path);
  change(record);
  reliability::WriteRecord(path, record);
}

class JournalTest : public LrEnv {
 protected:
  // Writes the records directly instead of running commands, so each test starts with one mission,
  // one milestone at index 0 and no journal.
  JournalTest() : store_(StorageManager::NewStorageManagerWithBaseDir(StateDir())) {
    reliability::WriteRecord(reliability::MissionPath(*this),
                             reliability::MissionRecord(Workspace()));
    reliability::WriteRecord(reliability::MilestonePath(*this, kMilestone),
                             reliability::MilestoneRecord(kMilestone, 0));
  }

  std::string MissionDir() const { return StateDir() + "/" + kMissionID; }
  std::string Journal() const { return MissionDir() + "/journal.json"; }

  // Puts the mission back in PLANNING with an unapproved plan whose workspace documents are a
  // plan and the given milestones.json; returns the workspace's LR directory of the mission.
  std::string DraftPlan(const std::string& milestones_json) {
    const std::string lr = Workspace() + "/.kestrom/lr/" + kMissionID;
    // Only the state and the plan are replaced; the rest of the mission record stays as the
    // constructor wrote it.
    Edit(reliability::MissionPath(*this), [](Json& m) {
      m["state"] = "PLANNING";
      m["plan"] = Json::object({{"approved", false}, {"milestones", nullptr}, {"created_at", ""}});
    });
    WriteTextFile(lr + "/mission-plan.md", "# Plan\n");
    WriteTextFile(lr + "/milestones.json", milestones_json);
    return lr;
  }

  // The journal of a change that completes milestone 0, moves the mission on and writes its
  // plan document, left behind as a change is left whose renames fail: the command reports
  // success with a warning and leaves the rest to the next command. Returns the journal's text.
  std::string LeaveJournal() {
    auto mission = store_.LoadMission(kMissionID);
    auto milestone = store_.LoadMilestone(kMissionID, kMilestone);
    EXPECT_TRUE(mission && milestone);
    milestone->State = "COMPLETED";
    mission->CurrentMilestoneIndex = 1;
    lr::state::MissionChange change(kMissionID, Workspace());
    change.SaveMilestone(*milestone);
    change.SaveMission(*mission);
    change.SaveWorkspaceDoc(lr::state::DocumentKind::kMissionPlan, "mission-plan.md", kPlanText);
    lr::state::Event event{"evt_1_00000001", "2026-01-01T00:00:00Z",    kMissionID,
                           kMilestone,       "milestone.state_changed", {}};
    change.AppendEvent(event);
    // A directory in the way of the milestone's record stops the change after its journal.
    const std::string record = reliability::MilestonePath(*this, kMilestone);
    const std::string saved = ReadTextFile(record);
    EXPECT_EQ(unlink(record.c_str()), 0);
    EXPECT_EQ(mkdir(record.c_str(), 0755), 0);
    WriteTextFile(record + "/x", "");
    ::testing::internal::CaptureStderr();
    auto committed = lr::state::CommitMissionChange(store_, change);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().message());
    EXPECT_EQ(err.rfind("Warning: the change is recorded and will be completed by the next "
                        "command: save milestone: write milestone file: rename " +
                            record + ": ",
                        0),
              0u)
        << err;
    EXPECT_EQ(unlink((record + "/x").c_str()), 0);
    EXPECT_EQ(rmdir(record.c_str()), 0);
    WriteTextFile(record, saved);
    EXPECT_TRUE(PathExists(Journal()));
    return ReadTextFile(Journal());
  }

  // A temporary the journal names, by its entry: "renames" (0: the milestone, 1: the mission),
  // "documents" or "events".
  std::string Temporary(const Json& journal, const std::string& list, std::size_t i = 0) const {
    if (list == "events")
      return MissionDir() + "/" + journal["events"]["temporary"].get<std::string>();
    const Json& entry = journal[list][i];
    const std::string path = entry["path"].get<std::string>();
    const std::string dir = list == "documents"
                                ? Workspace() + "/.kestrom/lr/" + kMissionID + "/" + path
                                : MissionDir() + "/" + path;
    return dir.substr(0, dir.rfind('/') + 1) + entry["temporary"].get<std::string>();
  }

  static constexpr const char* kPlanText = "# Plan\n\nThe new plan.\n";
  static constexpr const char* kMilestone = "mst_20260101_0000bbbb";
  StorageManager store_;
};

TEST_F(JournalTest, AReaderCompletesALeftoverJournalOnceAndEventsAreNotRepeated) {
  const std::string journal = LeaveJournal();
  const std::string warning =
      std::string("Warning: completed an interrupted change to mission ") + kMissionID + "\n";

  // The output must already show the new index and state, so the journal has to be completed
  // before status reads the records.
  RunResult status = Run({"mission", "status", "--mission-id", kMissionID, "--json"});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err, warning);
  auto data = (*Decode(status.out))["data"];
  EXPECT_EQ(data["mission"]["current_milestone_index"], 1);
  EXPECT_EQ(data["milestones"][0]["state"], "COMPLETED");
  EXPECT_FALSE(PathExists(Journal()));

  // Applying is idempotent: the same journal again changes nothing and appends no second event.
  WriteTextFile(Journal(), journal);
  // The warning is printed again because a journal was there to complete, but the log already
  // holds the event and must still hold it once.
  status = Run({"milestone", "list", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err, warning);
  const std::string events = ReadTextFile(MissionDir() + "/events.jsonl");
  EXPECT_EQ(CountLines(events, "evt_1_00000001"), 1) << events;

  status = Run({"mission", "status", "--mission-id", kMissionID});
  EXPECT_EQ(status.err, "") << "only the command that completes a change reports it";
}

// Crafted journals: each is either kept aside whole, before anything of it is done, or (where
// what it names outside the mission is simply not there) completed without writing outside the
// mission. Either way the mission opens, once with a warning and then without one.
struct CraftedJournal {
  std::string name;
  // Changes the journal left by LeaveJournal (its decoded text) and the files around it;
  // returns the journal's new text, or "" when it made the journal itself.
  std::function<std::string(class CraftedJournalTest&, Json&)> craft;
  std::string reason;  // the end of the warning; empty: the journal is completed
};

void PrintTo(const CraftedJournal& c, std::ostream* os) { *os << c.name; }

class CraftedJournalTest : public JournalTest,
                           public ::testing::WithParamInterface<CraftedJournal> {
 public:
  std::string Elsewhere() const { return Root() + "/elsewhere"; }
  std::string LR() const { return Workspace() + "/.kestrom/lr/" + kMissionID; }
  using JournalTest::Journal;
  using JournalTest::kMilestone;
  using JournalTest::MissionDir;
  using JournalTest::Temporary;
  RunResult Status() { return Run({"mission", "status", "--mission-id", kMissionID}); }
};

// The journal of the old form, with the content in it and the workspace it names.
std::string OldForm(const std::string& workspace) {
  return R"({"mission_id": ")" + std::string(kMissionID) + R"(", "workspace": ")" + workspace +
         R"(", "files": [{"path": "mission.json", "content": "{}"}], "documents": [{"kind":
         "mission-plan", "path": "mission-plan.md", "content": "x", "milestone_id": ""}],
         "events": []})";
}

// A document entry of the journal whose temporary holds text.
Json DocumentEntry(const std::string& kind, const std::string& path, const std::string& dir,
                   const std::string& text) {
  const std::string temporary = "." + path.substr(path.rfind('/') + 1) + ".tmp-0123456789ab";
  WriteTextFile(dir + "/" + path.substr(0, path.rfind('/') + 1) + temporary, text);
  return Json::object({{"kind", kind},
                       {"path", path},
                       {"temporary", temporary},
                       {"after", lr::state::Fingerprint(text)},
                       {"milestone_id", ""}});
}

const std::vector<CraftedJournal>& CraftedJournals() {
  static const std::vector<CraftedJournal> cases = {
      {"Truncated", [](auto&, Json&) { return std::string("{\"mission_id\": \"mis_"); },
       "unexpected end of JSON input"},
      {"OfAnotherMission",
       [](auto&, Json& j) {
         j["mission_id"] = "mis_other";
         return j.dump();
       },
       "journal of mission \"mis_other\""},
      {"OfTheOldFormNamingAnotherWorkspace",
       [](CraftedJournalTest& t, Json&) { return OldForm(t.Elsewhere()); },
       "not a journal of version 2"},
      {"WithAWorkspaceOfItsOwn",
       [](CraftedJournalTest& t, Json& j) {
         // The documents go to the mission record's workspace, never to the journal's.
         j["workspace"] = t.Elsewhere();
         j["documents"].push_back(DocumentEntry(
             "frozen", "milestones.json", t.Elsewhere() + "/.kestrom/lr/" + kMissionID, "planted"));
         return j.dump();
       },
       ""},
      {"ARecordOutsideTheMission",
       [](auto&, Json& j) {
         j["renames"][0]["path"] = "../mis_x/mission.json";
         return j.dump();
       },
       "unexpected record file \"../mis_x/mission.json\""},
      {"ADocumentOutsideTheWorkspace",
       [](auto&, Json& j) {
         j["documents"][0]["path"] = "../../../outside.md";
         return j.dump();
       },
       "unexpected document path \"../../../outside.md\""},
      {"ADocumentAimedAtTheMissionRecord",
       [](CraftedJournalTest& t, Json& j) {
         j["documents"].push_back(DocumentEntry("frozen", "mission.json", t.LR(), "{}"));
         return j.dump();
       },
       "unexpected document path \"mission.json\""},
      {"ATemporaryInAnotherDirectory",
       [](auto&, Json& j) {
         j["renames"][1]["temporary"] = "../.mission.json.tmp-0123456789ab";
         return j.dump();
       },
       "unexpected temporary"},
      {"RecordContentThatDoesNotDecode",
       [](CraftedJournalTest& t, Json& j) {
         WriteTextFile(t.Temporary(j, "renames", 1), "{\"mission_id\": 7");
         j["renames"][1]["after"] = lr::state::Fingerprint("{\"mission_id\": 7");
         return j.dump();
       },
       "does not decode as this mission's record"},
      {"AMilestoneRecordUnderAnotherName",
       [](CraftedJournalTest& t, Json& j) {
         Json other = reliability::MilestoneRecord("mst_20260101_0000cccc", 0);
         const std::string text = other.dump();
         WriteTextFile(t.Temporary(j, "renames", 0), text);
         j["renames"][0]["after"] = lr::state::Fingerprint(text);
         return j.dump();
       },
       "does not decode as the record of milestone mst_20260101_0000bbbb"},
      {"ATemporaryThatIsNotWhatTheJournalNames",
       [](CraftedJournalTest& t, Json& j) {
         WriteTextFile(t.Temporary(j, "documents"), "other text");
         return j.dump();
       },
       "does not hold the content the journal names"},
      {"PutBackAfterTheMissionMovedOn",
       [](CraftedJournalTest& t, Json& j) {
         // Completed, then the mission changed, then the journal and its temporaries came back.
         std::vector<std::pair<std::string, std::string>> kept;
         for (const auto& [list, i] : std::vector<std::pair<std::string, std::size_t>>{
                  {"renames", 0}, {"renames", 1}, {"documents", 0}, {"events", 0}}) {
           kept.emplace_back(t.Temporary(j, list, i), ReadTextFile(t.Temporary(j, list, i)));
         }
         EXPECT_EQ(t.Status().exit_code, 0);
         Edit(reliability::MissionPath(t), [](Json& m) { m["state"] = "FAILED"; });
         for (const auto& [path, text] : kept) WriteTextFile(path, text);
         return j.dump();
       },
       "mission.json is not as the change found it: the mission has moved on"},
      {"KeptAfterAPartialApplyAndALaterEdit",
       [](CraftedJournalTest& t, Json& j) {
         // The milestone was renamed before the journal was copied; after the change was
         // completed the milestone was edited, and the copy came back.
         const std::string kept = t.Temporary(j, "renames", 0);
         EXPECT_EQ(rename(kept.c_str(),
                          reliability::MilestonePath(t, CraftedJournalTest::kMilestone).c_str()),
                   0);
         EXPECT_EQ(t.Status().exit_code, 0);
         Edit(reliability::MilestonePath(t, CraftedJournalTest::kMilestone),
              [](Json& m) { m["name"] = "Edited"; });
         return j.dump();
       },
       "milestones/mst_20260101_0000bbbb.json is not as the change left it: the mission has "
       "moved on"},
      {"ALink",
       [](CraftedJournalTest& t, Json& j) {
         WriteTextFile(t.Root() + "/target.json", j.dump());
         EXPECT_EQ(unlink(t.Journal().c_str()), 0);
         EXPECT_EQ(symlink((t.Root() + "/target.json").c_str(), t.Journal().c_str()), 0);
         return std::string();
       },
       "journal.json is not a regular file"},
      {"ADirectory",
       [](CraftedJournalTest& t, Json&) {
         EXPECT_EQ(unlink(t.Journal().c_str()), 0);
         EXPECT_EQ(mkdir(t.Journal().c_str(), 0755), 0);
         return std::string();
       },
       "journal.json is not a regular file"},
      {"AFifo",
       [](CraftedJournalTest& t, Json&) {
         EXPECT_EQ(unlink(t.Journal().c_str()), 0);
         EXPECT_EQ(mkfifo(t.Journal().c_str(), 0644), 0);
         return std::string();
       },
       "journal.json is not a regular file"},
  };
  return cases;
}

TEST_P(CraftedJournalTest, IsKeptAsideWholeOrCompletedInsideTheMissionAndTheMissionOpens) {
  const CraftedJournal& c = GetParam();
  const std::string mission_before = ReadTextFile(reliability::MissionPath(*this));
  const std::string milestone_before = ReadTextFile(reliability::MilestonePath(*this, kMilestone));
  Json journal = *Decode(LeaveJournal());
  const std::string text = c.craft(*this, journal);
  if (!text.empty()) WriteTextFile(Journal(), text);
  const std::string mission_crafted = ReadTextFile(reliability::MissionPath(*this));
  const std::string milestone_crafted = ReadTextFile(reliability::MilestonePath(*this, kMilestone));

  const RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  const auto kept = BadJournals(MissionDir());
  if (c.reason.empty()) {
    EXPECT_EQ(status.err, std::string("Warning: completed an interrupted change to mission ") +
                              kMissionID + "\n");
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(ReadTextFile(LR() + "/mission-plan.md"), kPlanText);
  } else {
    ASSERT_EQ(kept.size(), 1u) << status.err;
    const std::string prefix = std::string("Warning: kept the change journal of mission ") +
                               kMissionID + " aside as " + MissionDir() + "/" + kept[0] + ": ";
    EXPECT_EQ(status.err.rfind(prefix, 0), 0u) << status.err;
    EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1) << status.err;
    EXPECT_NE(status.err.find(c.reason), std::string::npos) << status.err;
    if (!text.empty()) {
      EXPECT_EQ(ReadTextFile(MissionDir() + "/" + kept[0]), text);
    }
    // Nothing of it was applied.
    EXPECT_EQ(ReadTextFile(reliability::MissionPath(*this)), mission_crafted);
    EXPECT_EQ(ReadTextFile(reliability::MilestonePath(*this, kMilestone)), milestone_crafted);
    if (mission_crafted == mission_before) {
      EXPECT_FALSE(PathExists(LR() + "/mission-plan.md"));
      EXPECT_EQ(milestone_crafted, milestone_before);
    }
  }
  EXPECT_FALSE(PathExists(Journal()));
  EXPECT_FALSE(PathExists(Root() + "/outside.md"));
  EXPECT_FALSE(PathExists(Elsewhere() + "/.kestrom/lr/" + kMissionID + "/milestones.json"));
  EXPECT_EQ(ReadTextFile(reliability::MissionPath(*this)).find("\"mission_id\": 7"),
            std::string::npos);

  // The mission goes on: the next command neither warns nor fails.
  const RunResult again = Run({"milestone", "list", "--mission-id", kMissionID});
  EXPECT_EQ(again.exit_code, 0) << Describe(again);
  EXPECT_EQ(again.err, "");
}

INSTANTIATE_TEST_SUITE_P(Journals, CraftedJournalTest, ::testing::ValuesIn(CraftedJournals()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(JournalTest, ADocumentThatCannotBeWrittenIsReportedAndTheRestOfTheChangeIsDone) {
  const std::string lr = DraftPlan(
      R"([{"name": "A", "description": "a", "complexity": "low"},
                    {"name": "B", "description": "b", "complexity": "low"}])");
  // A file where the milestone directories go: no definition.md can be written.
  WriteTextFile(lr + "/milestones", "in the way");

  RunResult approve = Run({"mission", "approve-plan", "--mission-id", kMissionID});
  ASSERT_EQ(approve.exit_code, 0) << Describe(approve);
  EXPECT_NE(approve.out.find("Warnings: 2 definition.md write failure(s) (mission still approved)"),
            std::string::npos)
      << approve.out;
  EXPECT_EQ(CountLines(approve.err, "Warning: failed to write " + lr + "/milestones/M0"), 2)
      << approve.err;
  EXPECT_FALSE(PathExists(Journal())) << "the journal names only what could be prepared";
  EXPECT_NE(ReadTextFile(lr + "/milestones.json").find("_readme"), std::string::npos);
  EXPECT_TRUE((*Decode(ReadTextFile(reliability::MissionPath(*this))))["plan"]["approved"]);
  const std::string events = ReadTextFile(MissionDir() + "/events.jsonl");
  EXPECT_EQ(CountLines(events, "mission.plan_approved"), 1) << events;
  EXPECT_NE(events.find("\"definition_warnings\":2"), std::string::npos) << events;

  // The next command opens the mission without a word; the documents are doctor's to render.
  ASSERT_EQ(unlink((lr + "/milestones").c_str()), 0);
  RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err, "");
  RunResult fix = Run({"doctor", "--fix"});
  EXPECT_TRUE(PathExists(lr + "/milestones/M01-A/definition.md")) << Describe(fix);
  EXPECT_TRUE(PathExists(lr + "/milestones/M02-B/definition.md")) << Describe(fix);
}

TEST_F(JournalTest, ADocumentThatFailsWhileCompletingIsDroppedWithAWarning) {
  LeaveJournal();
  const std::string lr = Workspace() + "/.kestrom/lr/" + kMissionID;
  // A directory in the way of mission-plan.md: its rename fails.
  ASSERT_EQ(mkdir((lr + "/mission-plan.md").c_str(), 0755), 0);
  WriteTextFile(lr + "/mission-plan.md/x", "");

  const RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err.rfind("Warning: failed to write " + lr + "/mission-plan.md " +
                                 "while completing an interrupted change to mission " + kMissionID +
                                 ": write mission-plan.md: rename ",
                             0),
            0u)
      << status.err;
  EXPECT_NE(status.err.find("Warning: completed an interrupted change to mission "),
            std::string::npos);
  EXPECT_FALSE(PathExists(Journal())) << "a document that keeps failing must not block the mission";
  EXPECT_EQ((*Decode(ReadTextFile(reliability::MissionPath(*this))))["current_milestone_index"], 1);
}

TEST_F(JournalTest, TheJournalNamesFilesNotTheirContentAndItsTemporariesOutliveTheCleanup) {
  Edit(reliability::MilestonePath(*this, kMilestone),
       [](Json& m) { m["description"] = std::string(std::size_t{256} * 1024, 'd'); });
  const std::string journal = LeaveJournal();
  EXPECT_LT(journal.size(), 4096u) << "the journal grew with the records' content";
  // Temporaries older than the cleanup's age are still the pending change's content.
  const Json j = *Decode(journal);
  const std::string kept = Temporary(j, "renames", 0);
  const struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, kept.c_str(), old, 0), 0);
  // Whoever completes the change takes the lock, which cleans up stale temporaries first.
  const RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  EXPECT_EQ(status.err,
            std::string("Warning: completed an interrupted change to mission ") + kMissionID + "\n")
      << Describe(status);
  const Json milestone = reliability::ReadRecord(reliability::MilestonePath(*this, kMilestone));
  EXPECT_EQ(milestone["state"], "COMPLETED");
}

TEST_F(JournalTest, ADocumentsOldTemporaryLeftByAKilledChangeIsRemovedByTheNextOne) {
  const std::string lr = Workspace() + "/.kestrom/lr/" + kMissionID;
  const std::string left = lr + "/.mission-plan.md.tmp-0123456789ab";
  const std::string young = lr + "/.milestones.json.tmp-ba9876543210";
  WriteTextFile(left, "half a pl");
  WriteTextFile(young, "may be another command's");
  const struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, left.c_str(), old, 0), 0);

  auto mission = store_.LoadMission(kMissionID);
  ASSERT_TRUE(mission);
  lr::state::MissionChange change(kMissionID, Workspace());
  change.SaveMission(*mission);
  change.SaveWorkspaceDoc(lr::state::DocumentKind::kMissionPlan, "mission-plan.md", kPlanText);
  auto committed = lr::state::CommitMissionChange(store_, change);
  ASSERT_TRUE(committed && committed->empty());
  EXPECT_EQ(ReadTextFile(lr + "/mission-plan.md"), kPlanText);
  EXPECT_FALSE(PathExists(left));
  EXPECT_TRUE(PathExists(young));
  EXPECT_FALSE(PathExists(Journal()));
}

}  // namespace
}  // namespace kestrom::testing
