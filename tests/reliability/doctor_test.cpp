// kestrom-lr doctor through the binary: each inconsistency an interrupted command, an older
// version or a person can leave is reported with its severity and fix, nothing changes without
// --fix, and after --fix the mission goes on where it was stuck.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/storage.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing::reliability {
namespace {

// Drives the doctor command against stores written by hand in a sandbox and checks its findings,
// exit codes and the files it leaves. Each row of the case table starts from a consistent plan,
// damages some record, document or index, and lists the findings that damage must give. The table
// test then takes the row through a report, a --fix, another report and a second --fix, with
// snapshots of all files around the runs that must change nothing. Separate tests cover a healthy
// store, re-indexing and rendering, a race on the session index and an unknown mission id.
const EnvOverrides kTestMode = {{"KESTROM_LR_TEST_MODE", "1"}};

// Keeps the usual eight final digits only for i in 0..9: ID(5) is mst_20260101_00000005, while
// ID(12) would have nine.
std::string ID(int i) { return "mst_20260101_0000000" + std::to_string(i); }

// A mission whose plan lists milestones 0..count-1, each with its record (index i, PENDING);
// approved plans also get their rendered documents.
void WritePlanned(const LrSandbox& env, int count, bool approved) {
  // The mission state and plan.approved come from the same flag, so the base store does not
  // contradict itself before a case damages it.
  Json mission = MissionRecord(env.Workspace(), approved ? "EXECUTING" : "PLANNING");
  Json ids = Json::array();
  for (int i = 0; i < count; ++i) ids.push_back(ID(i));
  mission["plan"] = Json::object(
      {{"approved", approved}, {"milestones", ids}, {"created_at", "2026-01-01T00:00:00Z"}});
  WriteRecord(MissionPath(env), mission);
  for (int i = 0; i < count; ++i) {
    Json m = MilestoneRecord(ID(i), i, "PENDING");
    // MilestoneRecord comes with sessions, which doctor counts as work. They are cleared so that a
    // planned milestone holds none unless the case adds it.
    m["sessions"] = Json::array();
    WriteRecord(MilestonePath(env, ID(i)), m);
    if (approved) {
      // The directory number is one-based and the name zero-based: index 1 gives M02-Milestone-1.
      // The literal zero limits this to nine milestones.
      WriteTextFile(WorkspaceLR(env) + "/milestones/M0" + std::to_string(i + 1) + "-Milestone-" +
                        std::to_string(i) + "/definition.md",
                    "# M" + std::to_string(i + 1) + "\n");
    }
  }
  if (approved) {
    // This short form is enough to count as the frozen copy, although milestones_def is empty
    // while the plan has entries: the healthy-store test expects no finding for it.
    WriteTextFile(WorkspaceLR(env) + "/milestones.json",
                  R"({"_readme": "frozen", "milestones_def": []})");
  }
}

inline constexpr const char* kUnnamed = "mis_20260101_0000bbbb";

std::string MissionDir(const LrSandbox& env, const std::string& id = kMissionID) {
  return records::MissionDir(env, id);
}

void MakeOld(const std::string& path);

// What a `mission create` killed before it named its mission in the session index leaves: the
// record and its creation event, while the index names the other mission.
void WriteUnnamedMission(const LrSandbox& env) {
  // Only kMissionID gets a session entry, which leaves the second mission as the one no session
  // names.
  WriteTextFile(env.StateDir() + "/session-missions.json",
                std::string("{\"lr-session\": \"") + kMissionID + "\"}");
  Json mission = MissionRecord(env.Workspace(), "PLANNING");
  // The record has to carry the id of the directory it is written to, or the store would hold a
  // second inconsistency.
  mission["mission_id"] = kUnnamed;
  WriteRecord(MissionPath(env, kUnnamed), mission);
  // Two minutes of age keep the record from looking like one that a running create has just
  // written. Only the record is aged; the event log below keeps its fresh time.
  MakeOld(MissionPath(env, kUnnamed));
  WriteTextFile(MissionDir(env, kUnnamed) + "/events.jsonl",
                Json::object({{"event_id", "evt_1"},
                              {"timestamp", kRecordTime},
                              {"mission_id", kUnnamed},
                              {"event_type", "mission.created"},
                              {"data", Json::object()}})
                        .dump() +
                    "\n");
}

// The milestone-index entry of every record file that has none, as the commands that create
// records write them.
void IndexRecords(const LrSandbox& env) {
  // A state directory that cannot be listed ends the helper without a failure, so the store then
  // simply has no index entries.
  auto missions = ListDir(env.StateDir());
  if (!missions) return;
  for (const auto& mission : *missions) {
    // The state directory also holds session-missions.json and the milestone index itself; the
    // prefix keeps the walk to mission directories.
    if (!mission.name.starts_with("mis_")) continue;
    auto files = ListDir(env.StateDir() + "/" + mission.name + "/milestones");
    if (!files) continue;
    for (const auto& file : *files) {
      // Temporaries start with a dot and end in a random suffix, so they fail this test and get no
      // entry.
      if (!file.name.starts_with("mst_") || !file.name.ends_with(".json")) continue;
      // The id is taken from the file name less the five characters of ".json", not from the
      // record. A record that does not parse, or that names another milestone, therefore still
      // gets the right entry.
      const std::string entry =
          env.StateDir() + "/milestone-index/" + file.name.substr(0, file.name.size() - 5);
      // An entry that exists is left as it is, even when it names the wrong mission.
      if (!PathExists(entry)) {
        WriteTextFile(entry, EncodeIndent(Json::object({{"mission_id", mission.name}})));
      }
    }
  }
}

// Reads the record, lets the callback change it in place and writes the whole record back, so
// fields the callback leaves alone keep their values.
void Edit(const std::string& path, const std::function<void(Json&)>& change) {
  Json record = ReadRecord(path);
  change(record);
  WriteRecord(path, record);
}

// Sets access and modification time 120 seconds back. A failed assertion returns only from this
// helper, so the calling setup would go on with a fresh file.
void MakeOld(const std::string& path) {
  const struct timeval times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Every file below dir with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Comparing two of these maps shows a file that was added, removed or given other bytes, but not
  // one whose modification time alone changed.
  std::map<std::string, std::string> files;
  WalkFiles(dir, [&](const std::string& path) { files[path] = ReadTextFile(path); });
  return files;
}

// Severity and fix are compared whole, the problem only as a substring, so a row can leave out
// text that varies, such as paths.
struct Expected {
  std::string severity;
  std::string problem;  // a part of the problem text
  std::string fix;      // "" when doctor cannot fix it
};

// Rows are filled by position in field order. A row that needs after_fix must therefore write out
// goes_on and new_after_fix first, which is why many have an empty list and a 0 before it.
struct Case {
  std::string name;
  std::function<void(const LrSandbox&)> setup;
  // Matched with doctor's output by position, so the rows must list findings in the order doctor
  // reports them.
  std::vector<Expected> findings;
  // A command that the inconsistency breaks and that works after --fix (empty: none).
  std::vector<std::string> goes_on;
  // Findings that the fix itself leaves (a journal kept aside is reported as such).
  std::size_t new_after_fix = 0;
  // Runs after the first --fix and before the second, for checks on files that the findings alone
  // do not show. It may be empty.
  std::function<void(const LrSandbox&)> after_fix;
  // Whether the records the setup wrote get the milestone-index entries the commands that
  // create records write (false: the setup leaves the index as the case needs it).
  bool index_records = true;
};

// Puts the command word in front and the mission id behind: remove-milestone --index 0 becomes
// mission remove-milestone --index 0 --mission-id with kMissionID.
std::vector<std::string> Mission(std::vector<std::string> args) {
  args.insert(args.begin(), "mission");
  args.insert(args.end(), {"--mission-id", kMissionID});
  return args;
}

std::vector<Case> Cases() {
  return {
      {"a completed milestone the mission never moved past",
       [](auto& env) {
         WritePlanned(env, 2, true);
         // Only the milestone's state changes; current_milestone_index stays 0. The fix must move
         // it to 1 before ID(1) can enter PLANNING.
         Edit(MilestonePath(env, ID(0)), [](Json& m) { m["state"] = "COMPLETED"; });
       },
       {{"error", "current_milestone_index 0 points at milestone " + ID(0) + ", which is COMPLETED",
         "move current_milestone_index past the completed milestones"}},
       {"milestone", "transition", "--milestone-id", ID(1), "--to", "PLANNING"}},
      {"a draft plan naming a deleted record",
       [](auto& env) {
         WritePlanned(env, 3, false);
         // Removing the middle record leaves indexes 0 and 2, so dropping the plan entry is not
         // enough: the last milestone also has to become 1.
         unlink(MilestonePath(env, ID(1)).c_str());
       },
       {{"error", "plan entry 1 names milestone " + ID(1) + ", which has no record",
         "drop the entry and re-index"}},
       Mission({"remove-milestone", "--index", "0"})},
      {"an orphan record with sessions and a duplicate index",
       [](auto& env) {
         WritePlanned(env, 3, false);
         // ID(2) moves from index 2 to 1, where ID(1) already is.
         Edit(MilestonePath(env, ID(2)), [](Json& m) { m["index"] = 1; });
         // Index 3 is free, so the orphan stays out of the duplicate finding. Its sessions are not
         // cleared, and they are the four that the problem text counts.
         Json orphan = MilestoneRecord(ID(5), 3, "PENDING");
         WriteRecord(MilestonePath(env, ID(5)), orphan);
       },
       {{"error", "milestone " + ID(5) + " is not in the plan and holds work (4 session(s))",
         "move it aside to $MISSION/set-aside"},
        {"error", "index 1 is held by milestones [" + ID(1) + " " + ID(2) + "]",
         "re-index in plan order"}},
       {},
       0,
       [](auto& env) {
         EXPECT_FALSE(PathExists(MilestonePath(env, ID(5))));
         // The record must arrive in set-aside with its work intact, not merely leave the
         // milestones directory.
         EXPECT_EQ(ReadRecord(MissionDir(env) + "/set-aside/" + ID(5) + ".json")["sessions"].size(),
                   4u);
       }},
      {"an empty orphan record",
       [](auto& env) {
         WritePlanned(env, 1, false);
         Json orphan = MilestoneRecord(ID(5), 1, "PENDING");
         // Without sessions the orphan holds no work, and that alone turns the expected fix from
         // moving it aside into removing it.
         orphan["sessions"] = Json::array();
         WriteRecord(MilestonePath(env, ID(5)), orphan);
       },
       {{"error", "milestone " + ID(5) + " is not in the plan", "remove the record"}},
       {},
       0,
       [](auto& env) {
         EXPECT_FALSE(PathExists(MilestonePath(env, ID(5))));
         EXPECT_FALSE(PathExists(MissionDir(env) + "/set-aside"));
       }},
      {"a completed milestone dropped from the plan by hand",
       [](auto& env) {
         WritePlanned(env, 2, true);
         // A state past PENDING and a summary each count as work. The sessions are empty, so the
         // problem text names only these two.
         Edit(MilestonePath(env, ID(1)), [](Json& m) {
           m["state"] = "COMPLETED";
           m["output_summary"] = "done";
         });
         Edit(MissionPath(env), [](Json& m) { m["plan"]["milestones"] = Json::array({ID(0)}); });
       },
       {{"error",
         "milestone " + ID(1) + " is not in the plan and holds work (state COMPLETED, a summary)",
         "move it aside to $MISSION/set-aside"}},
       {},
       0,
       [](auto& env) {
         EXPECT_EQ(ReadRecord(MissionDir(env) + "/set-aside/" + ID(1) + ".json")["output_summary"],
                   "done");
       }},
      {"a record `milestone create` made outside the plan",
       [](auto& env) {
         WritePlanned(env, 1, false);
         Json made = MilestoneRecord(ID(7), 1, "PENDING");
         made["sessions"] = Json::array();
         WriteRecord(MilestonePath(env, ID(7)), made);
         // This event is what sets the case apart from the empty orphan above. The record is just
         // as empty, but the log shows that a command made it, so doctor only warns and leaves it
         // in place.
         WriteTextFile(MissionDir(env) + "/events.jsonl",
                       Json::object({{"event_id", "evt_1"},
                                     {"timestamp", kRecordTime},
                                     {"mission_id", kMissionID},
                                     {"milestone_id", ID(7)},
                                     {"event_type", "milestone.created"},
                                     {"data", Json::object()}})
                               .dump() +
                           "\n");
       },
       {{"warning", "milestone " + ID(7) + " is not in the plan; `milestone create` made it", ""}},
       {},
       0,
       [](auto& env) { EXPECT_TRUE(PathExists(MilestonePath(env, ID(7)))); }},
      {"a frozen milestones.json a person edited",
       [](auto& env) {
         WritePlanned(env, 1, true);
         // An array with a name in it stands for the person's own text; the check below wants
         // these bytes back unchanged.
         WriteTextFile(WorkspaceLR(env) + "/milestones.json", "[{\"name\": \"mine\"}]");
       },
       {{"warning", "frozen milestones.json of the approved plan is not the frozen copy",
         "keep it as milestones.json.edited-<time> and render it again from the records"}},
       {},
       0,
       [](auto& env) {
         auto entries = ListDir(WorkspaceLR(env));
         ASSERT_TRUE(entries);
         std::vector<std::string> kept;
         for (const auto& e : *entries) {
           // The suffix holds a time the test cannot know, so the copy is found by its prefix, and
           // exactly one must exist.
           if (e.name.starts_with("milestones.json.edited-")) kept.push_back(e.name);
         }
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_EQ(ReadTextFile(WorkspaceLR(env) + "/" + kept[0]), "[{\"name\": \"mine\"}]");
         EXPECT_TRUE(
             Decode(ReadTextFile(WorkspaceLR(env) + "/milestones.json"))->contains("_readme"));
       }},
      {"a record whose milestone_id differs from its file name",
       [](auto& env) {
         WritePlanned(env, 2, false);
         // The file keeps its name and only the field inside changes. Doctor offers no fix for the
         // disagreement, so the finding must survive --fix.
         Edit(MilestonePath(env, ID(1)), [](Json& m) { m["milestone_id"] = ID(8); });
       },
       {{"error", "record names milestone " + ID(8) + ", not " + ID(1) + " as its file name does",
         ""}},
       {}},
      {"an empty mission an interrupted create left",
       [](auto& env) {
         WritePlanned(env, 1, false);
         WriteUnnamedMission(env);
       },
       {{"warning", "no session names this mission and it has no plan",
         "remove the empty mission"}},
       {},
       0,
       [](auto& env) { EXPECT_FALSE(PathExists(MissionDir(env, kUnnamed))); }},
      {"a mission no session names that holds a plan draft",
       [](auto& env) {
         WritePlanned(env, 1, false);
         WriteUnnamedMission(env);
         // The store is the same as in the case before except for this draft. Even an empty array
         // is more than a creation leaves, so the mission must stay.
         WriteTextFile(records::WorkspaceLrDir(env, kUnnamed) + "/milestones.json", "[]");
       },
       {{"warning", "it holds more than a creation, so it is kept", ""}},
       {},
       0,
       [](auto& env) { EXPECT_TRUE(PathExists(MissionPath(env, kUnnamed))); }},
      {"unknown states",
       [](auto& env) {
         WritePlanned(env, 1, false);
         Edit(MissionPath(env), [](Json& m) { m["state"] = "EXECUTNG"; });
         Edit(MilestonePath(env, ID(0)), [](Json& m) { m["state"] = "IMPLEMENTNG"; });
       },
       {{"error",
         "state \"EXECUTNG\" is not a mission state (PLANNING, EXECUTING, COMPLETED, FAILED)", ""},
        {"error", "milestone " + ID(0) + ": state \"IMPLEMENTNG\" is not a milestone state", ""}},
       {}},
      {"unknown verifier kinds and session phases",
       [](auto& env) {
         WritePlanned(env, 1, false);
         Edit(MilestonePath(env, ID(0)), [](Json& m) {
           // One milestone carries three separate misspellings or unsupported values: a verifier,
           // a result key and a session phase. Each must give its own finding, in that order.
           m["verifiers"] = Json::array({"test", "lint"});
           m["verification"]["results"]["tset"] =
               Json::object({{"passed", true}, {"last_run", kRecordTime}});
           m["sessions"] = Json::array({records::Session("implemnt", "task-1", kRecordTime)});
         });
       },
       {{"error", "verifier \"lint\" is not a supported kind (test, review, visual)", ""},
        {"error", "verification result \"tset\" is not a supported kind", ""},
        {"error", "session task-1 has phase \"implemnt\", which no command sends", ""}},
       {}},
      {"negative and impossible counters",
       [](auto& env) {
         WritePlanned(env, 1, false);
         // The plan has one milestone, so 5 lies beyond its end.
         Edit(MissionPath(env), [](Json& m) { m["current_milestone_index"] = 5; });
         Edit(MilestonePath(env, ID(0)), [](Json& m) {
           m["fix_attempts"] = -1;
           // The record's verify_round is 0, so a verdict from round 3 cannot have happened. None
           // of the three counters has a fix, and --fix must still exit 1.
           m["verification"]["results"]["test"] =
               Json::object({{"passed", true}, {"last_run", kRecordTime}, {"round", 3}});
         });
       },
       {{"error", "current_milestone_index 5 is outside the plan of 1 milestone(s)", ""},
        {"error", "fix_attempts -1 is negative", ""},
        {"error", "verdict \"test\" has round 3, outside 0..verify_round 0", ""}},
       {}},
      {"a milestone index with missing, wrong and stale entries",
       [](auto& env) {
         WritePlanned(env, 3, false);
         // The index is filled here, before the damage, and the row's last field stops the test
         // from filling it again, which would restore the entry removed next. ID(0) is then
         // missing and ID(1) wrong, which makes 2, and ID(9) has no record, which makes 1 stale.
         IndexRecords(env);
         unlink((env.StateDir() + "/milestone-index/" + ID(0)).c_str());
         WriteTextFile(env.StateDir() + "/milestone-index/" + ID(1),
                       R"({"mission_id": "mis_20250101_00000000"})");
         WriteTextFile(env.StateDir() + "/milestone-index/" + ID(9),
                       std::string(R"({"mission_id": ")") + kMissionID + "\"}");
       },
       {{"warning", "milestone index: 2 entries missing or wrong, 1 stale",
         "rebuild the milestone index"}},
       {},
       0,
       [](auto& env) {
         EXPECT_EQ(ReadRecord(env.StateDir() + "/milestone-index/" + ID(1))["mission_id"],
                   kMissionID);
         EXPECT_FALSE(PathExists(env.StateDir() + "/milestone-index/" + ID(9)));
       },
       false},
      {"an approved plan whose documents are gone",
       [](auto& env) {
         WritePlanned(env, 2, true);
         // This is the directory of the second milestone, index 1. The two missing documents are
         // separate findings, so --fix must count 2.
         unlink((WorkspaceLR(env) + "/milestones/M02-Milestone-1/definition.md").c_str());
         unlink((WorkspaceLR(env) + "/milestones.json").c_str());
       },
       {{"warning", "definition.md of milestone " + ID(1) + " is missing",
         "render it again from the record"},
        {"warning", "frozen milestones.json of the approved plan is missing",
         "render it again from the records"}},
       {}},
      {"an approved plan naming a deleted record",
       [](auto& env) {
         WritePlanned(env, 2, true);
         // The same damage as in the draft plan above, but an approved plan gets no fix: the entry
         // stays and the error is still reported.
         unlink(MilestonePath(env, ID(1)).c_str());
       },
       {{"error", "plan entry 1 names milestone " + ID(1) + ", which has no record", ""}},
       {}},
      {"a leftover journal",
       [](auto& env) {
         WritePlanned(env, 1, true);
         // The change is made in memory only. The record on disk keeps the old description until
         // the journal is rolled forward.
         Json renamed = ReadRecord(MilestonePath(env, ID(0)));
         renamed["description"] = "Changed";
         // The new content waits in its temporary; the journal names its rename.
         const std::string text = renamed.dump();
         const std::string temporary = "." + ID(0) + ".json.tmp-0123456789ab";
         WriteTextFile(env.StateDir() + "/" + kMissionID + "/milestones/" + temporary, text);
         // The temporary is old, yet the row expects a single finding: one that a journal names is
         // not also reported as left by an interrupted write.
         MakeOld(env.StateDir() + "/" + kMissionID + "/milestones/" + temporary);
         // Both fingerprints must match the bytes on disk: mission_before the present mission
         // record, after the waiting temporary. Deletions, documents and events are empty, so the
         // one rename is the whole change.
         Json change = Json::object(
             {{"version", 2},
              {"mission_id", kMissionID},
              {"mission_before", lr::state::Fingerprint(ReadTextFile(MissionPath(env)))},
              {"renames", Json::array({Json::object({{"path", "milestones/" + ID(0) + ".json"},
                                                     {"temporary", temporary},
                                                     {"after", lr::state::Fingerprint(text)}})})},
              {"deletions", Json::array()},
              {"documents", Json::array()},
              {"events", nullptr}});
         WriteTextFile(env.StateDir() + "/" + kMissionID + "/journal.json", EncodeIndent(change));
       },
       {{"error", "an interrupted change was never completed", "roll it forward"}},
       {},
       0,
       [](auto& env) {
         EXPECT_EQ(ReadRecord(MilestonePath(env, ID(0)))["description"], "Changed");
       }},
      {"an undecodable journal and a record that does not parse",
       [](auto& env) {
         WritePlanned(env, 1, false);
         // Of the two findings only the journal can be fixed. The report after --fix then has 2 -
         // 1 + 1 = 2: the broken record and the journal kept aside.
         WriteTextFile(env.StateDir() + "/" + kMissionID + "/journal.json", "{\"mission_id\"");
         WriteTextFile(MilestonePath(env, ID(0)), "{\"milestone_id\": ");
       },
       {{"error", "change journal does not decode", "keep it aside"},
        {"error", "does not parse: unmarshal milestone", ""}},
       {},
       1},
      {"a journal that cannot be read",
       [](auto& env) {
         WritePlanned(env, 1, false);
         // Writing a file below journal.json makes it a directory, so reading it fails for every
         // user, root included, which permission bits would not ensure.
         WriteTextFile(env.StateDir() + "/" + kMissionID + "/journal.json/x", "");
       },
       {{"error", "change journal cannot be read: read ", "keep it aside"}},
       {},
       1},
      {"old temporary files, a stale session entry and a lost workspace",
       [](auto& env) {
         WritePlanned(env, 1, false);
         Edit(MissionPath(env), [&](Json& m) { m["workspace"] = env.Root() + "/gone"; });
         const std::string old_tmp =
             env.StateDir() + "/" + kMissionID + "/.mission.json.tmp-0123456789ab";
         WriteTextFile(old_tmp, "{");
         MakeOld(old_tmp);
         // A young one may belong to a write in progress.
         WriteTextFile(env.StateDir() + "/" + kMissionID + "/milestones/.x.json.tmp-ba9876543210",
                       "{");
         // Only s2 is expected as a finding. Two of this row's three findings have a fix and none
         // is an error, so doctor exits 0 before and after --fix.
         WriteTextFile(env.StateDir() + "/session-missions.json",
                       R"({"s1": "mis_20260101_0000aaaa", "s2": "mis_20250101_00000000"})");
       },
       {{"warning", "temporary file of an interrupted write", "remove it"},
        {"warning", "workspace no longer exists", ""},
        {"warning", "session s2 names mission mis_20250101_00000000, which does not exist",
         "remove the entry"}},
       {}},
  };
}

class DoctorTest : public LrEnv {};

// want.fix with $MISSION standing for the mission's state directory.
std::string FixText(const LrSandbox& env, std::string fix) {
  // Replaces the first $MISSION only; 8 is its length. The path differs per sandbox, so the table
  // cannot hold it.
  if (auto at = fix.find("$MISSION"); at != std::string::npos) {
    fix.replace(at, 8, MissionDir(env));
  }
  return fix;
}

TEST_F(DoctorTest, AHealthyStoreHasNoFindings) {
  WritePlanned(*this, 2, true);
  IndexRecords(*this);
  RunResult r = Run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "No problems found\n");
  r = Run({"doctor", "--json"});
  // The exact bytes are compared, so a change of indentation, key order or final line feed fails
  // here.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"findings\": [],\n    \"fixed\": 0\n  },\n"
            "  \"success\": true\n}\n");
}

TEST_F(DoctorTest, ReportsEachInconsistencyAndRepairsWhatItCan) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each row gets its own sandbox, so what one case leaves cannot show up as a finding in the
    // next.
    LrSandbox env;
    c.setup(env);
    // Must follow the setup: entries made earlier for a record the setup deletes would be stale
    // and add a finding the row does not list.
    if (c.index_records) IndexRecords(env);
    if (!c.goes_on.empty()) {
      // Shows that the damage really blocks the command; otherwise its success after --fix would
      // prove nothing.
      const RunResult stuck = env.Run(c.goes_on, "", kTestMode);
      EXPECT_NE(stuck.exit_code, 0) << "the inconsistency does not stop the mission";
    }

    // Taken after the blocked command, so that anything it wrote is not blamed on doctor.
    const auto before = Tree(env.Root());
    const RunResult report = env.Run({"doctor", "--json"});
    EXPECT_EQ(Tree(env.Root()), before) << "doctor without --fix changed files";
    auto doc = Decode(report.out);
    ASSERT_TRUE(doc) << Describe(report);
    const Json& findings = (*doc)["data"]["findings"];
    // Fatal, because the loop below indexes the findings by the row's positions.
    ASSERT_EQ(findings.size(), c.findings.size()) << report.out;
    bool errors = false, unfixable_errors = false;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      const Expected& want = c.findings[i];
      EXPECT_EQ(findings[i]["severity"], want.severity) << findings[i].dump();
      EXPECT_NE(findings[i]["problem"].get<std::string>().find(want.problem), std::string::npos)
          << findings[i].dump();
      EXPECT_EQ(findings[i]["fix"], FixText(env, want.fix)) << findings[i].dump();
      errors = errors || want.severity == "error";
      unfixable_errors = unfixable_errors || (want.severity == "error" && want.fix.empty());
    }
    // Warnings alone leave the exit code at 0; one error makes it 1. The plain text run below must
    // agree.
    EXPECT_EQ(report.exit_code, errors ? 1 : 0) << Describe(report);
    const RunResult text = env.Run({"doctor"});
    EXPECT_EQ(text.exit_code, report.exit_code);

    const RunResult fixed = env.Run({"doctor", "--fix", "--json"});
    // An error that was fixed no longer counts, so only one without a fix keeps the exit code at
    // 1.
    EXPECT_EQ(fixed.exit_code, unfixable_errors ? 1 : 0) << Describe(fixed);
    auto fixed_doc = Decode(fixed.out);
    ASSERT_TRUE(fixed_doc) << Describe(fixed);
    long long fixable = 0;
    for (const auto& want : c.findings) fixable += want.fix.empty() ? 0 : 1;
    EXPECT_EQ((*fixed_doc)["data"]["fixed"], fixable) << fixed.out;

    // What was fixed is gone; what could not be fixed is still reported.
    const RunResult again = env.Run({"doctor", "--json"});
    auto again_doc = Decode(again.out);
    ASSERT_TRUE(again_doc) << Describe(again);
    // What remains is the findings without a fix plus what the fix itself creates. The unreadable
    // journal gives 1 - 1 + 1 = 1, the orphan with a duplicate index 2 - 2 + 0 = 0.
    EXPECT_EQ((*again_doc)["data"]["findings"].size(),
              c.findings.size() - static_cast<std::size_t>(fixable) + c.new_after_fix)
        << again.out;
    if (c.after_fix) c.after_fix(env);

    // A second --fix finds nothing left to change.
    const auto fixed_once = Tree(env.Root());
    // A repair must be stable: a journal kept aside, for instance, is reported again but must not
    // be moved or counted a second time.
    const RunResult second = env.Run({"doctor", "--fix", "--json"});
    auto second_doc = Decode(second.out);
    ASSERT_TRUE(second_doc) << Describe(second);
    EXPECT_EQ((*second_doc)["data"]["fixed"], 0) << second.out;
    EXPECT_EQ(Tree(env.Root()), fixed_once) << "a second --fix changed files";

    if (!c.goes_on.empty()) {
      const RunResult goes_on = env.Run(c.goes_on, "", kTestMode);
      EXPECT_EQ(goes_on.exit_code, 0) << Describe(goes_on);
    }
  }
}

TEST_F(DoctorTest, RepairsRenderTheDocumentsAndReindexThePlan) {
  WritePlanned(*this, 3, false);
  // With the first record gone, ID(1) and ID(2) must move down from indexes 1 and 2 to 0 and 1, in
  // the plan as well as in their records.
  unlink(MilestonePath(*this, ID(0)).c_str());
  ASSERT_EQ(Run({"doctor", "--fix"}).exit_code, 0);
  const Json mission = ReadRecord(MissionPath(*this));
  EXPECT_EQ(mission["plan"]["milestones"], Json::array({ID(1), ID(2)}));
  EXPECT_EQ(ReadRecord(MilestonePath(*this, ID(1)))["index"], 0);
  EXPECT_EQ(ReadRecord(MilestonePath(*this, ID(2)))["index"], 1);

  LrSandbox approved;
  WritePlanned(approved, 1, true);
  // The criteria exist only in the record, so finding them in the new milestones.json proves that
  // it was rendered from there.
  Edit(MilestonePath(approved, ID(0)),
       [](Json& m) { m["metadata"]["acceptance_criteria"] = Json::array({"works"}); });
  unlink((WorkspaceLR(approved) + "/milestones.json").c_str());
  ASSERT_EQ(approved.Run({"doctor", "--fix", "--mission-id", kMissionID}).exit_code, 0);
  auto frozen = Decode(ReadTextFile(WorkspaceLR(approved) + "/milestones.json"));
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(frozen->contains("_readme"));
  EXPECT_EQ((*frozen)["milestones_def"][0]["name"], "Milestone 0");
  EXPECT_EQ((*frozen)["milestones_def"][0]["acceptance_criteria"], Json::array({"works"}));
}

// The entry doctor found stale is re-read under the index lock: a `mission create` that pointed
// it at its new mission meanwhile keeps it.
TEST_F(DoctorTest, AnIndexEntryPointedAtALiveMissionMeanwhileIsKept) {
  WritePlanned(*this, 1, true);
  IndexRecords(*this);
  const std::string index = StateDir() + "/session-missions.json";
  WriteTextFile(index, std::string(R"({"lr-session": ")") + kMissionID +
                           R"(", "s2": "mis_20250101_00000000"})");
  const auto store = lr::state::StorageManager::NewStorageManagerWithBaseDir(StateDir());
  // Taken before doctor starts, so its repair of the index has to wait until the test releases the
  // lock.
  auto held = lr::state::LockSessionIndex(store);
  ASSERT_TRUE(held && held->Held());
  RunResult fixed;
  // Only the thread writes the result, and the test reads it only after the join.
  std::thread doctor([&] { fixed = Run({"doctor", "--fix", "--json"}); });
  // Once doctor waits in line for the index, the entry is pointed at a mission that exists.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The queue's appearance shows that doctor has reached the lock, with its finding already made.
  // The deadline keeps a doctor that never waits from hanging the test.
  while (!PathExists(StateDir() + "/.lock-queue") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not fatal on purpose of order: returning here would destroy a thread that is still joinable,
  // which ends the process, so the lock is released and the thread joined first.
  EXPECT_TRUE(PathExists(StateDir() + "/.lock-queue")) << "doctor never waited for the index";
  // Has to happen while the lock is still held. After the release doctor could re-read the old
  // entry and remove it.
  WriteTextFile(index, std::string(R"({"lr-session": ")") + kMissionID + R"(", "s2": ")" +
                           kMissionID + R"("})");
  held->Release();
  doctor.join();
  EXPECT_EQ(fixed.exit_code, 0) << Describe(fixed);
  auto doc = Decode(fixed.out);
  ASSERT_TRUE(doc) << Describe(fixed);
  // The stale entry was seen before the wait and is still reported, but nothing is repaired: one
  // finding, zero fixed.
  EXPECT_EQ((*doc)["data"]["findings"].size(), 1u) << fixed.out;
  EXPECT_EQ((*doc)["data"]["fixed"], 0) << fixed.out;
  EXPECT_EQ(ReadRecord(index)["s2"], kMissionID);
}

TEST_F(DoctorTest, AnUnknownMissionIsAnError) {
  // The id is well formed but has no mission, so the failure comes from the lookup in the state
  // directory.
  const RunResult r = Run({"doctor", "--mission-id", "mis_20990101_00000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err), "mission mis_20990101_00000000 not found in " + StateDir());
}

}  // namespace
}  // namespace kestrom::testing::reliability
