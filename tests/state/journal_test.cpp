// The redo journal of multi-file mission changes: a leftover journal is completed once by the
// next command (a reader too), events are not appended twice, and a journal that does not decode
// or points outside its mission is kept aside and never applied.
#include "kestrom-lr/state/journal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

  // The journal of a change that completes milestone 0 and moves the mission on, left behind as
  // a killed command would leave it: written, not applied.
  std::string LeaveJournal() {
    auto mission = store_.LoadMission(kMissionID);
    auto milestone = store_.LoadMilestone(kMissionID, kMilestone);
    EXPECT_TRUE(mission && milestone);
    // These two values are what the status test looks for after the journal has been completed.
    milestone->State = "COMPLETED";
    mission->CurrentMilestoneIndex = 1;
    lr::state::MissionChange change(kMissionID, Workspace());
    change.SaveMilestone(*milestone);
    change.SaveMission(*mission);
    // The id is fixed so that a test can count it in events.jsonl after one or more replays.
    lr::state::Event event{"evt_1_00000001", "2026-01-01T00:00:00Z",    kMissionID,
                           kMilestone,       "milestone.state_changed", {}};
    change.AppendEvent(event);
    // A directory in the way of mission.json stops the change after its journal.
    const std::string mission_path = reliability::MissionPath(*this);
    // Kept so that the mission's old text can be put back below; the new index then exists only in
    // the journal, and a later command can get it from nowhere else.
    const std::string saved = ReadTextFile(mission_path);
    EXPECT_EQ(unlink(mission_path.c_str()), 0);
    EXPECT_EQ(mkdir(mission_path.c_str(), 0755), 0);
    // A directory with a file in it can be neither removed by rmdir nor replaced by a rename.
    WriteTextFile(mission_path + "/x", "");
    EXPECT_FALSE(lr::state::CommitMissionChange(store_, change));
    // The file has to go before rmdir, and the directory before mission.json can be written again.
    EXPECT_EQ(unlink((mission_path + "/x").c_str()), 0);
    EXPECT_EQ(rmdir(mission_path.c_str()), 0);
    WriteTextFile(mission_path, saved);
    EXPECT_TRUE(PathExists(Journal()));
    // The text is returned because completing the journal removes the file; a test that wants a
    // second replay writes it back.
    return ReadTextFile(Journal());
  }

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

TEST_F(JournalTest, AJournalThatCannotBeAppliedSafelyIsKeptAside) {
  LeaveJournal();
  // Read after LeaveJournal has restored the file, so this is the record from before the change.
  // Every case must leave it byte for byte the same.
  const std::string mission_before = ReadTextFile(reliability::MissionPath(*this));
  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // the end of the warning
  };
  // The files entry is acceptable and would turn mission.json into {}. If entries were applied
  // before all paths were checked, the comparison with mission_before would fail.
  auto doc = [&](const std::string& path) {
    return R"({"mission_id": ")" + std::string(kMissionID) + R"(", "workspace": ")" + Workspace() +
           R"(", "files": [{"path": "mission.json", "content": "{}"}],
           "documents": [{"kind": "definition", "path": ")" +
           path + R"(", "content": "x", "milestone_id": ""}], "events": []})";
  };
  // The cases run from text that does not parse to well-formed journals with a wrong mission id,
  // record path or document path.
  const std::vector<Case> cases = {
      {"truncated", "{\"mission_id\": \"mis_", "unexpected end of JSON input"},
      {"another mission's",
       R"({"mission_id": "mis_other", "workspace": "/", "files": [], "documents": [], "events": []})",
       "journal of mission \"mis_other\""},
      {"a record outside the mission",
       R"({"mission_id": ")" + std::string(kMissionID) +
           R"(", "workspace": "/", "files": [{"path": "../mis_x/mission.json", "content": "{}"}],
           "documents": [], "events": []})",
       "unexpected record file \"../mis_x/mission.json\""},
      {"a document outside the workspace", doc("../../../outside.md"),
       "unexpected document path \"../../../outside.md\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so that the single file expected below belongs to this
    // one.
    for (const auto& old : BadJournals(MissionDir())) unlink((MissionDir() + "/" + old).c_str());
    WriteTextFile(Journal(), c.text);
    const RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
    ASSERT_EQ(status.exit_code, 0) << Describe(status);
    const auto kept = BadJournals(MissionDir());
    ASSERT_EQ(kept.size(), 1u);
    // The name of the kept file is taken from the directory listing, so the warning must point to
    // the file that is really there.
    const std::string prefix =
        std::string("Warning: kept the undecodable change journal of mission ") + kMissionID +
        " aside as " + MissionDir() + "/" + kept[0] + ": ";
    EXPECT_EQ(status.err.rfind(prefix, 0), 0u) << status.err;
    // One line break means one warning: the command must not also report a completed change.
    EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1) << status.err;
    EXPECT_NE(status.err.find(c.reason), std::string::npos) << status.err;
    EXPECT_EQ(ReadTextFile(MissionDir() + "/" + kept[0]), c.text);
    EXPECT_FALSE(PathExists(Journal()));
    EXPECT_EQ(ReadTextFile(reliability::MissionPath(*this)), mission_before);
    EXPECT_FALSE(PathExists(Root() + "/outside.md"));
  }
}

TEST_F(JournalTest, ADocumentThatCannotBeWrittenLeavesTheJournalForTheNextCommand) {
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
  // The needle stops at M0 so that it matches both M01-A and M02-B.
  EXPECT_EQ(CountLines(approve.err, "Warning: failed to write " + lr + "/milestones/M0"), 2)
      << approve.err;
  EXPECT_TRUE(PathExists(Journal())) << "the documents are still to be written";
  // The draft has no _readme, so finding it shows that milestones.json was rewritten although the
  // definition files failed.
  EXPECT_NE(ReadTextFile(lr + "/milestones.json").find("_readme"), std::string::npos);

  // Once the cause is gone, the next command writes them.
  ASSERT_EQ(unlink((lr + "/milestones").c_str()), 0);
  RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err, std::string("Warning: completed an interrupted change to mission ") +
                            kMissionID + "\n");
  // Directory names join the position, counted from 1, and the milestone's name: the first, A,
  // gives M01-A.
  EXPECT_TRUE(PathExists(lr + "/milestones/M01-A/definition.md"));
  EXPECT_TRUE(PathExists(lr + "/milestones/M02-B/definition.md"));
  EXPECT_FALSE(PathExists(Journal()));
  const std::string events = ReadTextFile(MissionDir() + "/events.jsonl");
  // The replay must not log the approval again, and the event keeps the count of 2 from the time
  // of approval although both files now exist.
  EXPECT_EQ(CountLines(events, "mission.plan_approved"), 1) << events;
  EXPECT_NE(events.find("\"definition_warnings\":2"), std::string::npos) << events;
}

TEST_F(JournalTest, ADocumentThatFailsAgainIsDroppedWithAWarning) {
  const std::string lr = DraftPlan(R"([{"name": "A", "description": "a", "complexity": "low"}])");
  WriteTextFile(lr + "/milestones", "in the way");
  ASSERT_EQ(Run({"mission", "approve-plan", "--mission-id", kMissionID}).exit_code, 0);

  // The obstacle is still there, so this is the second failed attempt: approve-plan kept the
  // journal after the first, while the replay gives the document up.
  const RunResult status = Run({"mission", "status", "--mission-id", kMissionID});
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  // A search limited to position 0 requires this warning to come first, ahead of the one about the
  // completed change.
  EXPECT_EQ(status.err.rfind("Warning: failed to write " + lr + "/milestones/M01-A/definition.md " +
                                 "while completing an interrupted change to mission " + kMissionID +
                                 ": create doc dir: ",
                             0),
            0u)
      << status.err;
  EXPECT_NE(status.err.find("Warning: completed an interrupted change to mission "),
            std::string::npos);
  EXPECT_FALSE(PathExists(Journal())) << "a document that keeps failing must not block the mission";
  // Dropping the document does not undo the approval.
  EXPECT_TRUE((*Decode(ReadTextFile(reliability::MissionPath(*this))))["plan"]["approved"]);
}

}  // namespace
}  // namespace kestrom::testing
