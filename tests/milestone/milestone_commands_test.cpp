// milestone create / status / list / update-plan and context inspect against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {
namespace {

using nlohmann::json;
namespace rec = records;

// The identifier from the first line "Milestone created: <id>".
std::string CreatedID(const std::string& out) {
  // Returns an empty string when the output starts differently. The prefix has 19 characters, so
  // for "Milestone created: mst_1\n" the line break is at 24 and 24 - 19 = 5 characters are taken.
  const std::string prefix = "Milestone created: ";
  if (!out.starts_with(prefix)) return "";
  return out.substr(prefix.size(), out.find('\n') - prefix.size());
}

// Parsed values compare without regard to key order or spacing, so a stored record can be set
// against command output directly.
json ReadJson(const std::string& path) { return ParseOut(ReadTextFile(path)); }

// ---- milestone create ----------------------------------------------------------------------

TEST_F(LrEnv, CreateTextWritesRecordAndEvent) {
  // The complexity is trimmed and lowercased before it is stored. The criteria are split like a
  // CSV row: the comma inside the quotes does not separate, which gives two entries, "parses a"
  // and "b, c".
  RunResult r = Run({"milestone", "create", "--mission-id", rec::kMissionID, "--description",
                     "Build the parser", "--index", "2", "--critical", "--complexity", " HIGH ",
                     "--acceptance-criteria", "parses a,\"b, c\"", "--name", "Parser"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  const std::string id = CreatedID(r.out);
  // An ASSERT, because the id becomes part of the record's path below.
  ASSERT_TRUE(id.starts_with("mst_")) << r.out;
  EXPECT_EQ(r.out, "Milestone created: " + id +
                       "\nState: PENDING\nComplexity: high\nFix Budget: 4 attempts\n"
                       "Acceptance Criteria:\n  - parses a\n  - b, c\n");

  json m = ReadJson(rec::MilestonePath(*this, id));
  EXPECT_EQ(m["mission_id"], rec::kMissionID);
  EXPECT_EQ(m["name"], "Parser");
  EXPECT_EQ(m["index"], 2);
  EXPECT_EQ(m["critical"], true);
  EXPECT_EQ(m["complexity"], "high");
  // No budget was given, so it follows from the complexity: high gives 4.
  EXPECT_EQ(m["max_fix_attempts"], 4);
  EXPECT_EQ(m["metadata"], json({{"acceptance_criteria", {"parses a", "b, c"}}}));

  const std::string events = ReadTextFile(StateDir() + "/" + rec::kMissionID + "/events.jsonl");
  // The log holds one JSON object per line. A single line break proves that one event was written,
  // and it also allows the whole file to be parsed as one document.
  ASSERT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
  json event = ParseOut(events);
  EXPECT_EQ(event["event_type"], "milestone.created");
  EXPECT_EQ(event["milestone_id"], id);
  // The comparison is exact: the event data carries neither the name nor the critical flag, though
  // both are in the record.
  EXPECT_EQ(event["data"], json({{"acceptance_criteria", {"parses a", "b, c"}},
                                 {"complexity", "high"},
                                 {"description", "Build the parser"},
                                 {"index", 2},
                                 {"max_fix_attempts", 4}}));
}

TEST_F(LrEnv, CreateJsonEnvelope) {
  // Complexity, budget and criteria are left out on purpose, so the envelope shows the defaults:
  // medium, 3 and an empty list.
  RunResult r = Run({"milestone", "create", "--mission-id", rec::kMissionID, "--description",
                     "Do <it> & more", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json envelope = ParseOut(r.out);
  ASSERT_EQ(envelope["success"], true);
  json data = envelope["data"];
  const std::string id = data.value("milestone_id", "");
  // The creation time cannot be known beforehand, so it is taken from the record. This also checks
  // that the output and the file agree on it.
  json stored = ReadJson(rec::MilestonePath(*this, id));
  EXPECT_EQ(data, json({{"milestone_id", id},
                        {"state", "PENDING"},
                        {"description", "Do <it> & more"},
                        {"complexity", "medium"},
                        {"max_fix_attempts", 3},
                        {"acceptance_criteria", json::array()},
                        {"created_at", stored["created_at"]}}));
  // Sorted keys and HTML-safe escaping in the raw text.
  EXPECT_NE(r.out.find("\"description\": \"Do \\u003cit\\u003e \\u0026 more\""), std::string::npos)
      << r.out;
  // Key order is lost in parsing, so it is checked by position in the raw text. A missing first
  // key would give npos, the largest value, and fail the comparison.
  EXPECT_LT(r.out.find("\"acceptance_criteria\""), r.out.find("\"complexity\""));
  EXPECT_LT(r.out.find("\"max_fix_attempts\""), r.out.find("\"milestone_id\""));
  // No criteria: the metadata stays empty, the event still lists [].
  EXPECT_EQ(stored["metadata"], json::object());
  // Parsing the whole log works because this test creates just one milestone.
  json event = ParseOut(ReadTextFile(StateDir() + "/" + rec::kMissionID + "/events.jsonl"));
  EXPECT_EQ(event["data"]["acceptance_criteria"], json::array());
}

// The name is trimmed, then a leading M with digits is removed if a separator such as a colon or
// dash follows, and the rest is cut to 20 characters. "M2Storage" has no separator and stays
// whole; "M3:" leaves nothing. The warning quotes the name after the prefix is gone, not the flag
// as typed.
TEST_F(LrEnv, CreateNameNormalisation) {
  struct Case {
    std::string flag;
    std::string stored;
    std::string warning;
  };
  const std::string title = "Implement the storage layer fully";  // 33 characters
  // The limit counts characters, not bytes. The umlaut name has 24 characters in 48 bytes and
  // keeps 20 characters, or 40 bytes; a cut at 20 bytes would keep only 10.
  const std::vector<Case> cases = {
      {"  M2: " + title + "  ", "Implement the storag",
       "Warning: --name exceeded 20 characters, truncated from \"" + title +
           "\" to \"Implement the storag\"\n"},
      {"m12 — Parser", "Parser", ""},
      {"M3:", "", ""},
      {"M2Storage", "M2Storage", ""},
      {"ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜ", "ÄÖÜäöüßÄÖÜäöüßÄÖÜäöü",
       "Warning: --name exceeded 20 characters, truncated from \"ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜ\" to "
       "\"ÄÖÜäöüßÄÖÜäöüßÄÖÜäöü\"\n"},
      {"exactly twenty chars", "exactly twenty chars", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    RunResult r = Run({"milestone", "create", "--mission-id", rec::kMissionID, "--description", "d",
                       "--name", c.flag});
    // Truncation is only a warning, so the command still succeeds.
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, c.warning);
    // The cases share one mission, so each record is found through the id its own run printed.
    EXPECT_EQ(ReadJson(rec::MilestonePath(*this, CreatedID(r.out)))["name"], c.stored);
  }
}

// A budget of 0 counts as not given and falls back to the complexity: low 2, medium 3, high 4. A
// positive value wins over the complexity, so 1 with high stays 1. An empty complexity is treated
// as medium.
TEST_F(LrEnv, CreateFixBudget) {
  struct Case {
    std::vector<std::string> flags;
    long long budget;
  };
  const std::vector<Case> cases = {
      {{"--max-fix-attempts", "0", "--complexity", "high"}, 4},
      {{"--max-fix-attempts", "7"}, 7},
      {{"--max-fix-attempts", "1", "--complexity", "high"}, 1},
      {{"--complexity", "low"}, 2},
      {{"--complexity", ""}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"milestone",     "create", "--mission-id", rec::kMissionID,
                                     "--description", "d",      "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    json data = ParseOut(r.out)["data"];
    EXPECT_EQ(data["max_fix_attempts"], c.budget);
    // The printed and the stored budget are checked separately, as the record is what later
    // commands read.
    EXPECT_EQ(ReadJson(rec::MilestonePath(*this, data["milestone_id"]))["max_fix_attempts"],
              c.budget);
  }
}

// Zero is accepted as a budget but a negative number is not. The complexity message quotes the
// value as typed, before trimming and lowercasing, with the tab shown as an escape.
TEST_F(LrEnv, CreateRefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--max-fix-attempts", "-1"}, "--max-fix-attempts must be >= 0"},
      {{"--complexity", "huge"}, "invalid complexity \"huge\" (use low, medium, or high)"},
      {{"--complexity", " Huge\t"}, "invalid complexity \" Huge\\t\" (use low, medium, or high)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"milestone",     "create",        "--mission-id",
                                     rec::kMissionID, "--description", "d"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    ExpectCommandError(Run(args), c.error);
    // The same message is expected with --json, so an error is not wrapped in an envelope.
    args.push_back("--json");
    ExpectCommandError(Run(args), c.error);
  }
  // A mission identifier that would leave the state directory is refused.
  ExpectCommandError(
      Run({"milestone", "create", "--mission-id", "../escape", "--description", "d"}),
      "save milestone: create milestone dir: invalid mission id \"../escape\"");
  // The search runs after all refusals and covers the whole test root. The trailing star in the
  // pattern also catches events.jsonl, so a stray event would be found as well as a record.
  EXPECT_EQ(RunCommand({"find", Root(), "-name", "*.json*"}).out, "");
}

// ---- milestone status -----------------------------------------------------------------------

TEST_F(LrEnv, StatusTextShowsVerificationAndSessions) {
  rec::WriteMission(*this, rec::Mission(Workspace()));
  json m = rec::Milestone("VERIFYING", 1);
  // Verifiers are printed in the order of this list. A null result, as for visual, prints as "not
  // executed".
  m["verifiers"] = {"test", "review", "visual"};
  m["verification"]["results"] = {{"test", rec::Verdict(true, true)},
                                  {"review", rec::Verdict(false, true)},
                                  {"visual", nullptr}};
  m["fix_attempts"] = 1;
  m["verify_round"] = 2;
  // Create would store neither this spelling nor a budget of 0. Status has to tidy them itself
  // when it prints: the complexity becomes high, the budget is derived from it, and the line reads
  // 1/4.
  m["complexity"] = " High ";
  m["max_fix_attempts"] = 0;
  m["critical"] = true;
  // Both entries have the same session id, so sessions are listed by entry and not merged by id. A
  // null end time prints as "running".
  m["sessions"] = {
      {{"phase", "plan"},
       {"session_id", "task-1"},
       {"started_at", "2025-01-01T09:00:00Z"},
       {"ended_at", "2025-01-01T09:30:00Z"}},
      {{"phase", "verify-test"},
       {"session_id", "task-1"},
       {"started_at", "2025-01-01T10:00:00Z"},
       {"ended_at", nullptr}},
  };
  rec::WriteMilestone(*this, m);
  RunResult r = Run({"milestone", "status", "--milestone-id", rec::kMilestoneID});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string("Milestone: ") + rec::kMilestoneID +
                       " (index 1)\n"
                       "State: VERIFYING\n"
                       "Description: Implement the storage layer\n"
                       "Critical: true\n"
                       "Complexity: high\n"
                       "\nVerification:\n"
                       "  test: ✓ PASSED (2025-01-01T10:00:00Z)\n"
                       "  review: ✗ FAILED (2025-01-01T10:00:00Z)\n"
                       "  visual: not executed\n"
                       "\n"
                       "Fix Attempts: 1/4\n"
                       "Verify Round: 2\n"
                       "\nSessions:\n"
                       "  plan: task-1 (2025-01-01T09:00:00Z - 2025-01-01T09:30:00Z)\n"
                       "  verify-test: task-1 (2025-01-01T10:00:00Z - running)\n");
}

TEST_F(LrEnv, StatusTextVerificationVariants) {
  rec::WriteMission(*this, rec::Mission(Workspace()));
  // The text before and after the verification lines is the same in both variants, so only the
  // part between them changes.
  const std::string tail = "\nFix Attempts: 0/3\nVerify Round: 0\n";
  const std::string head = std::string("Milestone: ") + rec::kMilestoneID +
                           " (index 0)\nState: VERIFYING\nDescription: Implement the storage "
                           "layer\nCritical: false\nComplexity: medium\n\nVerification:\n";
  // No verification block: the heading is followed directly by the empty line.
  json m = rec::Milestone("VERIFYING");
  // This removes the whole block, not just its results, which is the form of a record without any
  // verification data.
  m.erase("verification");
  rec::WriteMilestone(*this, m);
  RunResult r = Run({"milestone", "status", "--milestone-id", rec::kMilestoneID});
  EXPECT_EQ(r.out, head + tail);

  // Default verifiers; a record that passed but never ran shows as not run.
  m["verification"] = {{"results", {{"test", rec::Verdict(true, false)}}}};
  rec::WriteMilestone(*this, m);
  r = Run({"milestone", "status", "--milestone-id", rec::kMilestoneID});
  // The two wordings differ in meaning: "NOT RUN" is a result that exists but is marked as not
  // executed, even though it says passed, while "not executed" means that there is no result.
  EXPECT_EQ(r.out, head + "  test: ⊗ NOT RUN\n  review: not executed\n" + tail);
}

TEST_F(LrEnv, StatusJsonIsTheStoredRecord) {
  // The record is made by the command itself, so status is compared with what create really
  // stores.
  RunResult created = Run({"milestone", "create", "--mission-id", rec::kMissionID, "--description",
                           "d", "--acceptance-criteria", "x"});
  const std::string id = CreatedID(created.out);
  RunResult r = Run({"milestone", "status", "--milestone-id", id, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json envelope = ParseOut(r.out);
  EXPECT_EQ(envelope, json({{"success", true}, {"data", ReadJson(rec::MilestonePath(*this, id))}}));
  // Record fields in declaration order inside "data".
  EXPECT_LT(r.out.find("\"milestone_id\""), r.out.find("\"mission_id\""));
  // This is the check that tells declaration order from sorted order: sorted, created_at would
  // come before sessions. The pair above stands the same way in both.
  EXPECT_LT(r.out.find("\"sessions\""), r.out.find("\"created_at\""));
}

TEST_F(LrEnv, StatusOfUnknownOrUndecodableMilestone) {
  ExpectCommandError(Run({"milestone", "status", "--milestone-id", "mst_20250101_ffffffff"}),
                     "could not find mission for milestone mst_20250101_ffffffff");
  // An empty id goes through the same lookup and leaves the message ending in a space.
  ExpectCommandError(Run({"milestone", "status", "--milestone-id", "", "--json"}),
                     "could not find mission for milestone ");

  rec::WriteMission(*this, rec::Mission(Workspace()));
  json m = rec::Milestone("PENDING");
  // The index must be an integer, so a string there makes the record impossible to decode although
  // the file is valid JSON.
  m["index"] = "first";
  rec::WriteMilestone(*this, m);
  RunResult r = Run({"milestone", "status", "--milestone-id", rec::kMilestoneID});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  // Only the start of the warning is compared; the decoding error follows in the same stream and
  // is checked below.
  EXPECT_TRUE(r.err.starts_with(std::string("Warning: failed to load milestone ") +
                                rec::kMilestoneID + ": "))
      << r.err;
  // The record is there but does not load: the error says so instead of "could not find".
  EXPECT_NE(r.err.find("Error: load milestone: unmarshal milestone: json: cannot unmarshal "
                       "string into field \"index\" of type int\n"),
            std::string::npos)
      << r.err;
}

// ---- milestone list -------------------------------------------------------------------------

TEST_F(LrEnv, ListTextAndStateFilter) {
  // The record with the lower id has the higher index. The expected text therefore shows that the
  // list is ordered by id and not by index.
  json a = rec::Milestone("PLANNING", 1, "mst_20250101_00000001");
  json b = rec::Milestone("PENDING", 0, "mst_20250101_00000002");
  b["description"] = "Second";
  b["critical"] = true;
  rec::WriteMilestone(*this, a);
  rec::WriteMilestone(*this, b);

  RunResult r = Run({"milestone", "list", "--mission-id", rec::kMissionID});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string("Found 2 milestone(s) for mission ") + rec::kMissionID +
                       "\n"
                       "\nmst_20250101_00000001 (index 1)\n"
                       "  State: PLANNING\n"
                       "  Description: Implement the storage layer\n"
                       "  Critical: false\n"
                       "\nmst_20250101_00000002 (index 0)\n"
                       "  State: PENDING\n"
                       "  Description: Second\n"
                       "  Critical: true\n");

  // The count in the heading is taken after filtering, so it drops from 2 to 1.
  r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--state", "PENDING"});
  EXPECT_EQ(r.out, std::string("Found 1 milestone(s) for mission ") + rec::kMissionID +
                       "\n\nmst_20250101_00000002 (index 0)\n  State: PENDING\n"
                       "  Description: Second\n  Critical: true\n");
  // The filter is case-sensitive: "planning" matches nothing, and the command prints a count of 0
  // instead of refusing the value.
  r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--state", "planning"});
  EXPECT_EQ(r.out, std::string("Found 0 milestone(s) for mission ") + rec::kMissionID + "\n");

  r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--state", "PLANNING", "--json"});
  json data = ParseOut(r.out)["data"];
  EXPECT_EQ(data["count"], 1);
  ASSERT_EQ(data["milestones"].size(), 1u);
  // JSON output gives the full stored record, not the four fields of the text form.
  EXPECT_EQ(data["milestones"][0], ReadJson(rec::MilestonePath(*this, "mst_20250101_00000001")));
}

TEST_F(LrEnv, ListJsonEmptyForms) {
  // No milestones directory at all: [].
  RunResult r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The raw text is compared here, which fixes the indentation and the final line break as well as
  // the difference between [] and null.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"count\": 0,\n    \"milestones\": []\n  },\n"
            "  \"success\": true\n}\n");

  // A directory holding no milestone records: null.
  WriteTextFile(StateDir() + "/" + rec::kMissionID + "/milestones/notes.txt", "x");
  // The text file is there only to make the directory exist; it is not taken for a milestone and
  // causes no count.
  r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"count\": 0,\n    \"milestones\": null\n  },\n"
            "  \"success\": true\n}\n");

  // The filter removed everything: null.
  rec::WriteMilestone(*this, rec::Milestone("PENDING"));
  r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--state", "FAILED", "--json"});
  json data = ParseOut(r.out)["data"];
  // Parsed values still tell null from an empty list, so a caller has to accept both forms when
  // the count is 0.
  EXPECT_EQ(data, json({{"count", 0}, {"milestones", nullptr}}));
}

TEST_F(LrEnv, ListSkipsUndecodableRecordsAndRefusesEscapingIds) {
  json good = rec::Milestone("PENDING", 0, "mst_20250101_00000001");
  json bad = rec::Milestone("PENDING", 1, "mst_20250101_00000002");
  // A string where a number belongs spoils this one record. The other must still be listed, with
  // exit status 0 and a warning that names the bad one.
  bad["fix_attempts"] = "two";
  rec::WriteMilestone(*this, good);
  rec::WriteMilestone(*this, bad);
  RunResult r = Run({"milestone", "list", "--mission-id", rec::kMissionID, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(r.err.starts_with("Warning: failed to load milestone mst_20250101_00000002: "))
      << r.err;
  EXPECT_EQ(ParseOut(r.out)["data"]["count"], 1);

  // A mission without milestones gives an empty list, but an id that climbs out of the state
  // directory must be an error and not look like an empty mission.
  ExpectCommandError(Run({"milestone", "list", "--mission-id", "../..", "--json"}),
                     "load milestones: read milestone dir: invalid mission id \"../..\"");
}

// A warning shows a file's real name: only what could break the line or reorder the terminal's
// display is escaped.
TEST_F(LrEnv, WarningsEscapeControlCharactersOnly) {
  const struct {
    // This is used as the file name, so the name on disk holds the raw bytes; shown is the same
    // name as the warning must print it.
    std::string id;
    std::string shown;
  } cases[] = {
      {"mst_a\u00a0b", "mst_a\u00a0b"},
      {"mst_zero\u200bwidth", "mst_zero\u200bwidth"},
      {"mst_caf\u00e9\u00ad", "mst_caf\u00e9\u00ad"},
      {"mst_line\nfeed\ttab", "mst_line\\nfeed\\ttab"},
      {"mst_esc\x1b[2J\x7f", "mst_esc\\x1b[2J\\x7f"},
      {"mst_c1\u0085\u009b", "mst_c1\\u0085\\u009b"},
      {"mst_sep\u2028\u2029", "mst_sep\\u2028\\u2029"},
      {"mst_bidi\u202a\u202e\u2066\u2069", "mst_bidi\\u202a\\u202e\\u2066\\u2069"},
      {"mst_bad\xff", "mst_bad\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string dir = StateDir() + "/" + rec::kMissionID + "/milestones";
    // The directory is cleared each time, so the only warning comes from the file of the current
    // case.
    RemoveAll(dir);
    WriteTextFile(dir + "/" + c.id + ".json", "{");
    RunResult r = Run({"milestone", "list", "--mission-id", rec::kMissionID});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    // The cut-off JSON gives a fixed error text, so the whole stream can be compared. An unescaped
    // line break in the name would split the warning and fail here.
    EXPECT_EQ(r.err, "Warning: failed to load milestone " + c.shown +
                         ": unmarshal milestone: unexpected end of JSON input\n");
  }
}

// ---- milestone update-plan ------------------------------------------------------------------

class UpdatePlanTest : public LrEnv {
 protected:
  void SetUp() override {
    rec::WriteMission(*this, rec::Mission(Workspace()));
    // The state matters: update-plan refuses a milestone that is already IMPLEMENTING.
    json m = rec::Milestone("PLANNING");
    m["name"] = "Auth: login/logout";
    rec::WriteMilestone(*this, m);
    WriteTextFile(Root() + "/plan.md", "# Plan\n\n1. Do it\n");
  }
  std::string PlanDoc() const {
    // The folder name is built from index and name. Index 0 gives M01, and in "Auth: login/logout"
    // the colon, the space and the slash each become a dash, so the slash cannot open another
    // directory level.
    return Workspace() + "/.kestrom/lr/" + rec::kMissionID +
           "/milestones/M01-Auth--login-logout/plan.md";
  }
};

TEST_F(UpdatePlanTest, RecordsApprovedPlanAndMirrorsIt) {
  RunResult r = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID, "--plan-file",
                     Root() + "/plan.md", "--files", "a.cpp,b.h"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string("Milestone plan updated: ") + rec::kMilestoneID + "\n");
  EXPECT_EQ(r.err, "");
  json m = ReadJson(rec::MilestonePath(*this));
  EXPECT_EQ(m["plan"]["content"], "# Plan\n\n1. Do it\n");
  EXPECT_EQ(m["plan"]["approved"], true);
  EXPECT_EQ(m["plan"]["files_to_change"], json({"a.cpp", "b.h"}));
  // Both fields carry the same time, so a plan update also counts as a change of the record.
  EXPECT_EQ(m["updated_at"], m["plan"]["created_at"]);
  // The workspace copy must match the plan file byte for byte, without a heading or other
  // additions.
  EXPECT_EQ(TryReadTextFile(PlanDoc()), "# Plan\n\n1. Do it\n");

  // The recorded plan opens the way to IMPLEMENTING.
  r = Run({"gate", "check", "--milestone-id", rec::kMilestoneID, "--transition",
           "PLANNING -> IMPLEMENTING"});
  // Status 0 means that the gate accepts the transition with the plan just recorded.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
}

TEST_F(UpdatePlanTest, JsonDataWithoutFilesFlag) {
  RunResult r = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID, "--plan-file",
                     Root() + "/plan.md", "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  json stored = ReadJson(rec::MilestonePath(*this));
  EXPECT_EQ(ParseOut(r.out),
            json({{"success", true},
                  {"data", {{"milestone_id", rec::kMilestoneID}, {"plan", stored["plan"]}}}}));
  // Without --files the list is stored as [] and not as null.
  EXPECT_EQ(stored["plan"]["files_to_change"], json::array());
}

TEST_F(UpdatePlanTest, RefusalsLeaveTheRecordAlone) {
  json m = rec::Milestone("IMPLEMENTING");
  rec::WriteMilestone(*this, m);
  // The raw text is kept, not the parsed record, so even a changed timestamp or layout would show
  // up as a write.
  const std::string before = ReadTextFile(rec::MilestonePath(*this));
  ExpectCommandError(Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID,
                          "--plan-file", Root() + "/plan.md"}),
                     "cannot update plan while milestone is in IMPLEMENTING state");
  EXPECT_EQ(ReadTextFile(rec::MilestonePath(*this)), before);

  // The record goes back to PLANNING so that the state check passes and the missing plan file is
  // the only reason to refuse.
  rec::WriteMilestone(*this, rec::Milestone("PLANNING"));
  const std::string planning = ReadTextFile(rec::MilestonePath(*this));
  RunResult r = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID, "--plan-file",
                     Root() + "/missing.md", "--json"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  // Only the start is compared, as the rest is the reason given for the failed read.
  EXPECT_TRUE(r.err.starts_with("Error: read plan file: ")) << r.err;
  EXPECT_EQ(ReadTextFile(rec::MilestonePath(*this)), planning);
  // The workspace copy must not exist either, so the plan file is read before anything is written.
  EXPECT_FALSE(TryReadTextFile(PlanDoc()).has_value());

  // The plan file is valid here, which leaves the unknown id as the cause of the error.
  ExpectCommandError(Run({"milestone", "update-plan", "--milestone-id", "mst_x", "--plan-file",
                          Root() + "/plan.md"}),
                     "could not find mission for milestone mst_x");
}

TEST_F(UpdatePlanTest, WorkspaceDocFailureIsOnlyAWarning) {
  // A file where the workspace's .kestrom directory belongs.
  WriteTextFile(Workspace() + "/.kestrom", "not a directory");
  RunResult r = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID, "--plan-file",
                     Root() + "/plan.md"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // The command still reports success, because the record in the state directory is what counts
  // and the workspace file is only a copy of it.
  EXPECT_EQ(r.out, std::string("Milestone plan updated: ") + rec::kMilestoneID + "\n");
  EXPECT_TRUE(r.err.starts_with("Warning: failed to save plan doc: create doc dir: ")) << r.err;
  // One line break means one warning, with no second error after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ReadJson(rec::MilestonePath(*this))["plan"]["approved"], true);
}

TEST_F(UpdatePlanTest, MissingMissionFailsAfterTheSave) {
  // The milestone stays in place and only the mission record goes, so the milestone lookup still
  // works and the later loading of the mission fails.
  RemoveAll(StateDir() + "/" + rec::kMissionID + "/mission.json");
  RunResult r = Run({"milestone", "update-plan", "--milestone-id", rec::kMilestoneID, "--plan-file",
                     Root() + "/plan.md"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_TRUE(r.err.starts_with("Error: load mission: read mission file: ")) << r.err;
  // The plan was saved before the mission was loaded, so status 1 here does not mean that nothing
  // changed. Moving the save after the load would alter this behaviour.
  EXPECT_EQ(ReadJson(rec::MilestonePath(*this))["plan"]["approved"], true);
}

// ---- context inspect ------------------------------------------------------------------------

TEST_F(LrEnv, ContextInspectBothForms) {
  rec::WriteMission(*this, rec::Mission(Workspace()));
  json m = rec::Milestone("IMPLEMENTING", 3);
  // The phase is printed exactly as stored, whether lower or upper case. An open session shows
  // "active" in this command, where milestone status says "running".
  m["sessions"] = {{{"phase", "plan"},
                    {"session_id", "task-9"},
                    {"started_at", "2025-01-01T09:00:00Z"},
                    {"ended_at", nullptr}},
                   {{"phase", "IMPLEMENTING"},
                    {"session_id", "task-9"},
                    {"started_at", "2025-01-01T10:00:00Z"},
                    {"ended_at", "2025-01-01T11:00:00Z"}}};
  rec::WriteMilestone(*this, m);

  RunResult r = Run({"context", "inspect", "--milestone-id", rec::kMilestoneID});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string("Mission: ") + rec::kMissionID +
                       "\n  Description: Build the thing\n"
                       "\nMilestone: " +
                       rec::kMilestoneID +
                       " (index 3)\n"
                       "  State: IMPLEMENTING\n"
                       "  Description: Implement the storage layer\n"
                       "\nSessions:\n"
                       "  plan: task-9 (2025-01-01T09:00:00Z - active)\n"
                       "  IMPLEMENTING: task-9 (2025-01-01T10:00:00Z - 2025-01-01T11:00:00Z)\n");

  r = Run({"context", "inspect", "--milestone-id", rec::kMilestoneID, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The sessions are passed through unchanged: the open one keeps its null end time, and the word
  // "active" belongs to the text form only.
  EXPECT_EQ(ParseOut(r.out), json({{"success", true},
                                   {"data",
                                    {{"mission_id", rec::kMissionID},
                                     {"mission_description", "Build the thing"},
                                     {"milestone_id", rec::kMilestoneID},
                                     {"milestone_state", "IMPLEMENTING"},
                                     {"milestone_index", 3},
                                     {"sessions", m["sessions"]}}}}));
  EXPECT_LT(r.out.find("\"milestone_id\""), r.out.find("\"milestone_index\""));
  // Sorted order puts every milestone key before the mission keys, since "mil" comes before "mis";
  // output that began with the mission fields would fail here.
  EXPECT_LT(r.out.find("\"milestone_state\""), r.out.find("\"mission_description\""));
}

TEST_F(LrEnv, ContextInspectWithoutSessionsOrMission) {
  json m = rec::Milestone("PENDING");
  // Null is a different stored form from an empty list, and both output forms have to cope with
  // it.
  m["sessions"] = nullptr;
  rec::WriteMilestone(*this, m);
  // The milestone is found but its mission record is missing.
  RunResult r = Run({"context", "inspect", "--milestone-id", rec::kMilestoneID});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // The error concerns loading the mission, not finding it: the milestone's directory is enough
  // for the lookup, while the description needs the mission record.
  EXPECT_TRUE(r.err.starts_with("Error: load mission: ")) << r.err;

  rec::WriteMission(*this, rec::Mission(Workspace()));
  r = Run({"context", "inspect", "--milestone-id", rec::kMilestoneID});
  // Without sessions the heading is left out too, and the text ends after the description.
  EXPECT_EQ(r.out, std::string("Mission: ") + rec::kMissionID +
                       "\n  Description: Build the thing\n\nMilestone: " + rec::kMilestoneID +
                       " (index 0)\n  State: PENDING\n  Description: Implement the storage "
                       "layer\n");
  r = Run({"context", "inspect", "--milestone-id", rec::kMilestoneID, "--json"});
  // JSON output keeps the stored null and does not turn it into an empty list.
  EXPECT_EQ(ParseOut(r.out)["data"]["sessions"], nullptr);

  ExpectCommandError(Run({"context", "inspect", "--milestone-id", "nope", "--json"}),
                     "could not find mission for milestone nope");
}

}  // namespace
}  // namespace kestrom::testing
