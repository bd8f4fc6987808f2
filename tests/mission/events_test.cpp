// mission events against the real binary: the log as stored, the filters, and damaged lines.
#include "common/fileio.h"
#include "common/text.h"
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

// Checks how the events command selects, prints and counts the records in a mission's log,
// including a log with damaged lines and one that was deleted. The tests create a mission through
// the binary, read its log file, append lines and write the whole file back before running the
// command, so real and hand-written events share one file. Event builds a single stored line, and
// Ids reduces a JSON reply to its event ids, so a filter's selection and order are compared in one
// step.
class EventsTest : public MissionTest {
 protected:
  // A mission whose log holds hand-written events at known times (appended after its own).
  std::string MissionWithLog(const std::vector<std::string>& lines) {
    const std::string mid = CreateMission();
    std::string log = ReadTextFile(EventsFile(mid));
    for (const auto& line : lines) log += line + "\n";
    WriteTextFile(EventsFile(mid), log);
    return mid;
  }

  // Joins the line as plain text, so the key order is fixed; the byte-for-byte check relies on
  // that. Arguments are not escaped, and data must already be JSON. An empty milestone leaves its
  // key out, and the caller adds the newline.
  static std::string Event(const std::string& id, const std::string& time, const std::string& mid,
                           const std::string& milestone, const std::string& type,
                           const std::string& data) {
    std::string text =
        R"({"event_id":")" + id + R"(","timestamp":")" + time + R"(","mission_id":")" + mid + "\"";
    if (!milestone.empty()) text += R"(,"milestone_id":")" + milestone + "\"";
    return text + R"(,"event_type":")" + type + R"(","data":)" + data + "}";
  }

  std::vector<std::string> Ids(const Json& data) {
    std::vector<std::string> ids;
    for (const auto& e : data["events"]) ids.push_back(e["event_id"].get<std::string>());
    return ids;
  }
};

TEST_F(EventsTest, FiltersKeepOrderAndCountWhatIsShown) {
  const std::string mid = CreateMission();
  // Creating the mission logs one event with a generated id, so the id is read back here to be
  // expected ahead of e1 in the unfiltered case.
  const std::string first = Events(mid).front()["event_id"].get<std::string>();
  std::string log = ReadTextFile(EventsFile(mid));
  const std::vector<std::string> added = {
      Event("e1", "2030-01-01T10:00:00Z", mid, "mst_a", "milestone.state_changed",
            R"({"from":"PENDING","reason":"","session_id":"s","to":"PLANNING"})"),
      Event("e2", "2030-01-01T11:00:00Z", mid, "mst_b", "milestone.state_changed",
            R"({"from":"VERIFYING","reason":"test failed","session_id":"s","to":"FIXING"})"),
      Event("e3", "2030-01-01T12:00:00Z", mid, "", "mission.state_changed",
            R"({"from":"EXECUTING","reason":"done","to":"COMPLETED"})"),
      Event("e4", "2030-01-01T13:00:00Z", mid, "mst_a", "milestone.state_changed",
            R"({"from":"PLANNING","reason":"","session_id":"s","to":"IMPLEMENTING"})"),
  };
  for (const auto& line : added) log += line + "\n";
  WriteTextFile(EventsFile(mid), log);

  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
  };
  // The since bound is inclusive: 11:00 keeps e2, which happened at exactly that time. The limit
  // keeps the newest events but leaves them oldest first, so 2 gives e3 and e4. In the combined
  // case the type leaves e1, e2 and e4, the time drops e1, and the limit drops e2. A milestone id
  // without events gives an empty list, not an error.
  const std::vector<Case> cases = {
      {{}, {first, "e1", "e2", "e3", "e4"}},
      {{"--milestone-id", "mst_a"}, {"e1", "e4"}},
      {{"--type", "milestone.state_changed"}, {"e1", "e2", "e4"}},
      {{"--since", "2030-01-01T11:00:00Z"}, {"e2", "e3", "e4"}},
      {{"--limit", "2"}, {"e3", "e4"}},
      {{"--type", "milestone.state_changed", "--since", "2030-01-01T10:30:00Z", "--limit", "1"},
       {"e4"}},
      {{"--limit", "10", "--milestone-id", "mst_none"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mission", "events", "--mission-id", mid, "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(Join(args, " "));
    Json data = ParseJson(RunOk(args))["data"];
    EXPECT_EQ(Ids(data), c.ids);
    // The count covers the events returned, not those stored: with a limit of 2 it is 2, though
    // the log holds five.
    EXPECT_EQ(data["count"], c.ids.size());
  }

  // Records as stored, byte for byte once re-encoded compactly.
  Json data =
      ParseJson(RunOk({"mission", "events", "--mission-id", mid, "--json", "--limit", "1"}));
  EXPECT_EQ(EncodeCompact(data["data"]["events"][0]), added.back());

  // An event without a milestone has no id column, and an empty reason leaves out the parentheses,
  // as for e4. The made-up milestone ids are not in a plan, so they are printed as they stand.
  EXPECT_EQ(RunOk({"mission", "events", "--mission-id", mid, "--since", "2030-01-01T11:00:00Z"}),
            "2030-01-01T11:00:00Z milestone.state_changed mst_b VERIFYING -> FIXING (test failed)\n"
            "2030-01-01T12:00:00Z mission.state_changed EXECUTING -> COMPLETED (done)\n"
            "2030-01-01T13:00:00Z milestone.state_changed mst_a PLANNING -> IMPLEMENTING\n");
  EXPECT_EQ(RunFail({"mission", "events", "--mission-id", mid, "--since", "yesterday"}),
            "invalid --since \"yesterday\": want an RFC 3339 time");
}

TEST_F(EventsTest, TextNamesMilestonesByTheirNumber) {
  const std::string mid = ApprovedMission(
      R"([{"name": "Core", "description": "core", "complexity": "low"},
          {"name": "CLI", "description": "cli", "complexity": "low"}])");
  const auto ids = PlanIds(mid);
  EnvOverrides test_mode = {{"KESTROM_LR_TEST_MODE", "1"}};
  RunOk({"mission", "transition", "--mission-id", mid, "--to", "EXECUTING"}, "", test_mode);
  RunOk({"milestone", "transition", "--milestone-id", ids[0], "--to", "PLANNING", "--reason", "go"},
        "", test_mode);
  const auto lines =
      Lines(RunOk({"mission", "events", "--mission-id", mid, "--type", "milestone.state_changed"}));
  ASSERT_EQ(lines.size(), 1u);
  // The time differs on each run, so it is cut off: 20 characters such as 2030-01-01T10:00:00Z
  // plus one space make 21.
  EXPECT_EQ(lines[0].substr(21), "milestone.state_changed M01 PENDING -> PLANNING (go)");
  const auto created = Lines(
      RunOk({"mission", "events", "--mission-id", mid, "--type", "milestone.created_from_plan"}));
  ASSERT_EQ(created.size(), 2u);
  // Creation events follow plan order, so the second is M02; they show the milestone's name in
  // place of a state change.
  EXPECT_EQ(created[1].substr(21), "milestone.created_from_plan M02 CLI");
}

TEST_F(EventsTest, DamagedLinesAreSkippedWithTheirLineNumber) {
  const std::string mid = CreateMission();
  std::string log = ReadTextFile(EventsFile(mid));
  log += "not json\n";
  log += Event("e2", "2030-01-01T10:00:00Z", mid, "", "mission.state_changed",
               R"({"from":"PLANNING","reason":"","to":"EXECUTING"})") +
         "\n";
  log += R"({"event_id":"e3","timestamp":"2030-01-01T1)";  // torn last write
  WriteTextFile(EventsFile(mid), log);

  RunResult r = Run({"mission", "events", "--mission-id", mid, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Warnings go to the error stream, so standard output remains parseable JSON, and the exit code
  // stays 0.
  EXPECT_EQ(r.err,
            "Warning: events.jsonl line 2 is not a valid event; skipped\n"
            "Warning: events.jsonl line 4 is not a valid event; skipped\n");
  Json data = ParseJson(r.out)["data"];
  // The two survivors are the creation event at index 0 and e2 at index 1.
  EXPECT_EQ(data["count"], 2);
  EXPECT_EQ(data["events"][1]["event_id"], "e2");
}

TEST_F(EventsTest, MissingMissionAndMissingLog) {
  // Only the start of the message is matched, so the underlying cause may be worded differently.
  EXPECT_NE(RunFail({"mission", "events", "--mission-id", "mis_20300101_00000000"})
                .find("load mission: "),
            std::string::npos);
  const std::string mid = CreateMission();
  (void)RemoveFile(EventsFile(mid));
  Json data = ParseJson(RunOk({"mission", "events", "--mission-id", mid, "--json"}))["data"];
  // A deleted log reads as an empty one while the mission itself still loads; the events value
  // must be an empty array, not null.
  EXPECT_EQ(data["count"], 0);
  EXPECT_EQ(data["events"], Json::array());
}

}  // namespace
}  // namespace kestrom::testing
