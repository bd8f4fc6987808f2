// mission approve-plan against the real binary: accepted shapes, validation, replacement,
// approval, definition.md, the frozen milestones.json and the events.
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileio.h"
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

// Runs the approve-plan command on freshly created missions and compares its output, exit code and
// everything it leaves on disk with exact expectations. A test writes the plan document and the
// milestones file with WritePlanDocs, runs the command, then reads back the mission record,
// milestone records, events and workspace files. PlanIds supplies the generated ids, which cannot
// be known beforehand. Where a run must have no effect, Take is called after the input files are
// written and ExpectUnchanged after the command, because the input milestones.json is itself part
// of the snapshot.
class ApprovePlanTest : public MissionTest {
 protected:
  // Everything a refused approval must leave untouched.
  struct Snapshot {
    // Kept as raw text, so even a rewrite that only moves a timestamp counts as a change.
    std::string mission;
    std::string events;
    // File names only, not contents: a record that is added or removed shows up here.
    std::vector<std::string> milestone_files;
    // Optional, so the absence of the file can be recorded and compared as well.
    std::optional<std::string> milestones_json;
  };
  Snapshot Take(const std::string& mid) {
    return {ReadTextFile(MissionFile(mid)), ReadTextFile(EventsFile(mid)),
            StoredMilestoneFiles(mid), TryReadTextFile(LrDir(mid) + "/milestones.json")};
  }
  // Takes a second snapshot and compares field by field with non-fatal checks, so one run reports
  // each part that differs.
  void ExpectUnchanged(const std::string& mid, const Snapshot& before) {
    Snapshot after = Take(mid);
    EXPECT_EQ(after.mission, before.mission);
    EXPECT_EQ(after.events, before.events);
    EXPECT_EQ(after.milestone_files, before.milestone_files);
    EXPECT_EQ(after.milestones_json, before.milestones_json);
  }
};

// Irregular on purpose: name and description carry an "M1" label, one criterion is blank, one
// verifier is padded, "NAME" is in capitals, the second complexity is blank and "extra" is not a
// known key. The tests below depend on these exact spellings and spaces.
constexpr char kTwoMilestones[] = R"({
  "milestones_def": [
    {"name": "M1: Set up the database schema", "description": "  M1 - Create the tables  ",
     "complexity": "HIGH", "acceptance_criteria": ["tables exist", " ", "indexes exist"],
     "verifiers": [" test ", "visual"], "extra": 1},
    {"NAME": "M2 — API", "Description": "Expose it", "complexity": "  ", "depends_on": [0]}
  ]
})";

TEST_F(ApprovePlanTest, ApprovesAndWritesEveryDocument) {
  const std::string mid = CreateMission();
  WritePlanDocs(mid, "# The plan\n", kTwoMilestones);
  RunResult r = Run({"mission", "approve-plan", "--mission-id", mid});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);

  // The order of the ids is the order of the definitions, so ids[0] belongs to M1 and ids[1] to M2
  // throughout this test.
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(r.out, "Plan approved: 2 milestone(s)\n  [0] " + ids[0] + "\n  [1] " + ids[1] + "\n");
  // The label "M1: " is removed before the length is measured. "Set up the database " is exactly
  // 20 characters including its trailing space, which is kept. The same warning is expected three
  // times in a row.
  const std::string truncation =
      "Warning: milestone[0].name exceeded 20 characters, truncated from \"Set up the database "
      "schema\" to \"Set up the database \"\n";
  // The unknown key "extra" is reported once, before the checks.
  EXPECT_EQ(r.err, "Warning: milestone[0]: unknown key \"extra\"\n" + truncation + truncation +
                       truncation +
                       "[approve-plan] milestone[0] \"M1: Set up the database schema\" "
                       "verifiers=[ test  visual]\n");

  Json mission = LoadMission(mid);
  // Approval marks the plan but leaves the mission in PLANNING; starting execution is a separate
  // transition.
  EXPECT_EQ(mission["state"], "PLANNING");
  EXPECT_EQ(mission["plan"]["approved"], true);
  // Both fields must carry the same timestamp. The JSON report later shows plan.created_at as
  // "approved_at".
  EXPECT_EQ(mission["plan"]["created_at"], mission["updated_at"]);
  EXPECT_EQ(mission["plan"]["workspace_path"], ".kestrom/lr/" + mid + "/mission-plan.md");

  Json first = LoadMilestone(mid, ids[0]);
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["name"], "Set up the database ");
  EXPECT_EQ(first["description"], "Create the tables");
  EXPECT_EQ(first["state"], "PENDING");
  EXPECT_EQ(first["critical"], false);
  EXPECT_EQ(first["complexity"], "high");
  // The number of fix attempts follows from the complexity: high gives 4, medium 3 and low 2.
  EXPECT_EQ(first["max_fix_attempts"], 4);
  // Stored trimmed, so the verification gate can match them.
  EXPECT_EQ(first["verifiers"], ParseJson(R"(["test", "visual"])"));
  // The record keeps the blank criterion as written; it is dropped only when definition.md is
  // rendered.
  EXPECT_EQ(first["metadata"],
            ParseJson(R"({"acceptance_criteria": ["tables exist", " ", "indexes exist"]})"));
  // Shows that keys match regardless of case and that the label may end in a dash. The blank
  // complexity becomes medium, whereas leaving the key out altogether is refused, as the malformed
  // cases show.
  Json second = LoadMilestone(mid, ids[1]);
  EXPECT_EQ(second["name"], "API");
  EXPECT_EQ(second["complexity"], "medium");
  EXPECT_EQ(second["max_fix_attempts"], 3);
  // A definition without verifiers stores no key at all, while the event for the same milestone
  // carries an explicit null.
  EXPECT_FALSE(second.contains("verifiers"));
  EXPECT_EQ(second["metadata"], ParseJson(R"({"depends_on": [0]})"));

  const std::string lr = LrDir(mid);
  // The directory is "M", the one-based position in two digits, then the name with hyphens for
  // spaces. The trailing space of the stored name leaves no hyphen in the path and does not appear
  // in the heading.
  EXPECT_EQ(ReadTextFile(lr + "/milestones/M01-Set-up-the-database/definition.md"),
            "# M1: Set up the database\n\nCreate the tables\n\n## Acceptance Criteria\n\n"
            "- tables exist\n- indexes exist\n\n");
  // depends_on holds zero-based indexes but the document shows one-based labels, so the stored 0
  // is printed as "M1".
  EXPECT_EQ(ReadTextFile(lr + "/milestones/M02-API/definition.md"),
            "# M2: API\n\nExpose it\n\n## Depends On\n\n- M1\n\n");
  // The frozen file holds the definitions as given, with labels, padding and "HIGH" intact, rather
  // than the normalised values. Only the structure is made regular: key names and order are fixed,
  // absent fields become null and "extra" is gone. The comparison is byte for byte, so indentation
  // and the final newline matter.
  EXPECT_EQ(ReadTextFile(lr + "/milestones.json"), R"({
  "_readme": "CLI-managed reference after `mission approve-plan`. Edits here have no effect on the state machine. To revise milestones, create a new mission.",
  "milestones_def": [
    {
      "name": "M1: Set up the database schema",
      "description": "  M1 - Create the tables  ",
      "acceptance_criteria": [
        "tables exist",
        " ",
        "indexes exist"
      ],
      "complexity": "HIGH",
      "depends_on": null,
      "verifiers": [
        " test ",
        "visual"
      ]
    },
    {
      "name": "M2 — API",
      "description": "Expose it",
      "acceptance_criteria": null,
      "complexity": "  ",
      "depends_on": [
        0
      ]
    }
  ]
}
)");

  auto events = Events(mid);
  // The approval accounts for the last four: one for each of the two milestones, one for the
  // replacement and one for the approval itself. Their order is checked below; the entry at index
  // 0 is not inspected.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1]["event_type"], "milestone.created_from_plan");
  EXPECT_EQ(events[1]["milestone_id"], ids[0]);
  EXPECT_EQ(events[1]["data"], ParseJson(R"({"acceptance_criteria": ["tables exist", " ",
      "indexes exist"], "complexity": "high", "depends_on": null, "description":
      "Create the tables", "max_fix_attempts": 4, "name": "Set up the database ",
      "verifiers": ["test", "visual"]})"));
  EXPECT_EQ(events[2]["milestone_id"], ids[1]);
  EXPECT_EQ(events[2]["data"], ParseJson(R"({"acceptance_criteria": null, "complexity": "medium",
      "depends_on": [0], "description": "Expose it", "max_fix_attempts": 3, "name": "API",
      "verifiers": null})"));
  EXPECT_EQ(events[3]["event_type"], "mission.milestones_replaced");
  // removed_ids is null rather than an empty list when there was nothing to replace; the
  // replacement test below shows the list form.
  EXPECT_EQ(events[3]["data"], ParseJson(R"({"new_count": 2, "removed_ids": null})"));
  EXPECT_EQ(events[4]["event_type"], "mission.plan_approved");
  EXPECT_EQ(events[4]["data"], ParseJson(R"({"definition_warnings": 0, "milestone_count": 2})"));
}

TEST_F(ApprovePlanTest, JsonReportAndRepeatedApprovalChangesNothing) {
  const std::string mid = CreateMission();
  WritePlanDocs(mid, "plan", R"([{"name": "A", "description": "a", "complexity": "low"}])");
  RunResult r = Run({"mission", "approve-plan", "--mission-id", mid, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  Json mission = LoadMission(mid);
  const std::string id = PlanIds(mid).at(0);
  // The exact text, including sorted keys and two-space indentation. Only the timestamp and the
  // two ids are filled in from the stored records.
  const std::string expected = R"({
  "data": {
    "approved": true,
    "approved_at": ")" + mission["plan"]["created_at"].get<std::string>() +
                               R"(",
    "milestone_count": 1,
    "milestone_ids": [
      ")" + id + R"("
    ],
    "mission_id": ")" + mid + R"("
  },
  "success": true
}
)";
  EXPECT_EQ(r.out, expected);

  // Edits to the workspace files after approval are not read again.
  WritePlanDocs(mid, "", "not json");
  // Taken after the files were spoiled, so the comparison also shows that the second run does not
  // put the frozen milestones.json back. On a draft mission either of these two files would be
  // refused.
  const Snapshot before = Take(mid);
  RunResult again = Run({"mission", "approve-plan", "--mission-id", mid, "--json"});
  ASSERT_EQ(again.exit_code, 0) << Describe(again);
  // The timestamp and ids must match the first run too, so the repeated report has to come from
  // the stored approval and not from a new one.
  EXPECT_EQ(again.out, expected);
  EXPECT_EQ(again.err, "");
  ExpectUnchanged(mid, before);
}

TEST_F(ApprovePlanTest, AcceptsEveryFileShape) {
  const std::string a = R"({"name": "A", "description": "a", "complexity": "low"})";
  const std::string b = R"({"name": "B", "description": "b", "complexity": "low"})";
  struct Case {
    std::string name;
    std::string file;
    // Expected names in plan order. In the "both keys" case only B is expected: "milestones_def"
    // wins and the "milestones" list is ignored, not merged.
    std::vector<std::string> names;
  } cases[] = {
      {"array", "\n [" + a + "," + b + "] \n", {"A", "B"}},
      {"milestones_def", R"({"milestones_def": [)" + a + "]}", {"A"}},
      {"milestones", R"({"milestones": [)" + b + "]}", {"B"}},
      {"both keys", R"({"milestones": [)" + a + R"(], "milestones_def": [)" + b + "]}", {"B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a mission of its own, because an approved one no longer reads its file.
    const std::string mid = ApprovedMission(c.file);
    std::vector<std::string> names;
    for (const auto& id : PlanIds(mid)) {
      names.push_back(LoadMilestone(mid, id)["name"].get<std::string>());
    }
    EXPECT_EQ(names, c.names);
  }

  // A frozen file is itself accepted, and freezing it again gives the same bytes.
  const std::string first = ApprovedMission(kTwoMilestones);
  const std::string frozen = ReadTextFile(LrDir(first) + "/milestones.json");
  const std::string second = ApprovedMission(frozen);
  // This works because freezing keeps the raw values: the label, padding and overlong name go
  // through the same normalisation again, and the "_readme" key does not get in the way.
  EXPECT_EQ(ReadTextFile(LrDir(second) + "/milestones.json"), frozen);
  EXPECT_EQ(PlanIds(second).size(), 2u);
}

TEST_F(ApprovePlanTest, MalformedMilestonesFileIsRefusedAndChangesNothing) {
  struct Case {
    std::string file;
    std::string error;  // after "<context> <path>: "
    // "parse" marks text that is not JSON or has the wrong shape or types; "validate", the
    // default, marks well-formed definitions whose values break a rule.
    std::string context = "validate";
  };
  // The fields of a valid definition without braces, so that a case can append one more field to
  // it.
  const std::string ok = R"("name": "A", "description": "a", "complexity": "low")";
  auto one = [](const std::string& body) { return "[{" + body + "}]"; };
  // Puts n valid definitions before the one under test, so its index is n. For example, at(1,
  // body) gives "[{ok},{body}]" and the error must name milestone[1]. The depends_on cases need
  // this, since index 0 has no earlier milestone to refer to.
  auto at = [&](int n, const std::string& body) {
    std::string defs;
    for (int i = 0; i < n; ++i) defs += "{" + ok + "},";
    return "[" + defs + "{" + body + "}]";
  };
  // Ordered roughly from shape errors to value errors. Notable edges: 0.0 and 1e0 are refused as
  // indexes although they are whole numbers, a blank verifier is an error while a blank acceptance
  // criterion is not, and a milestone may not depend on itself, so entry 2 at index 2 fails.
  const std::vector<Case> cases = {
      {" \n\t ", "milestones file is empty", "parse"},
      {R"({"other": []})", "expected top-level array or `milestones_def` / `milestones` key",
       "parse"},
      {"null", "expected top-level array or `milestones_def` / `milestones` key", "parse"},
      {R"("text")", "expected JSON array or object: json: cannot unmarshal string into object",
       "parse"},
      {"[1]", "json: cannot unmarshal number into milestone[0] of type object", "parse"},
      {one(R"("name": 5, "description": "a", "complexity": "low")"),
       "json: cannot unmarshal number into milestone[0].name of type string", "parse"},
      {at(1, ok + R"(, "depends_on": [0.0])"),
       "json: cannot unmarshal number into milestone[1].depends_on[0] of type integer", "parse"},
      {at(1, ok + R"(, "depends_on": [1e0])"),
       "json: cannot unmarshal number into milestone[1].depends_on[0] of type integer", "parse"},
      {at(1, ok + R"(, "depends_on": "0")"),
       "json: cannot unmarshal string into milestone[1].depends_on of type list of integers",
       "parse"},
      {one(ok + R"(, "verifiers": [true])"),
       "json: cannot unmarshal bool into milestone[0].verifiers[0] of type string", "parse"},
      {one(ok + R"(, "acceptance_criteria": "x")"),
       "json: cannot unmarshal string into milestone[0].acceptance_criteria of type list of "
       "strings",
       "parse"},
      {one(R"("name": "A", "description": "a")"), "milestone[0].complexity is required"},
      {at(2, R"("name": " \t ", "description": "a", "complexity": "low")"),
       "milestone[2].name is required (short UI label, ≤20 characters; use 'description' for the "
       "longer summary)"},
      {one(R"("name": "A", "description": "  ", "complexity": "low")"),
       "milestone[0].description is required"},
      {one(R"("name": "A", "description": "a", "complexity": "extreme")"),
       "parse milestone[0].complexity: invalid complexity \"extreme\" (use low, medium, or high)"},
      {one(ok + R"(, "verifiers": ["lint"])"),
       "milestone[0].verifiers[0]: unknown verifier \"lint\" (supported: test, review, visual)"},
      {one(ok + R"(, "verifiers": ["test", " "])"), "milestone[0].verifiers[1] is empty"},
      {at(2, ok + R"(, "depends_on": [2])"),
       "milestone[2].depends_on entry 2 is >= milestone's own index 2 (a milestone can only "
       "depend on prior milestones)"},
      {at(2, ok + R"(, "depends_on": [-1])"),
       "milestone[2].depends_on contains negative index -1 (must be 0-based and >= 0)"},
      {at(2, ok + R"(, "depends_on": [0, 0])"),
       "milestone[2].depends_on contains duplicate index 0"},
      {one(ok + R"(, "depends_on": [0])"),
       "milestone[0].depends_on entry 0 is >= milestone's own index 0 (a milestone can only "
       "depend on prior milestones)"},
      // The first failing definition decides.
      {"[{" + ok + R"(, "verifiers": ["x"]}, {"name": "B"}])",
       "milestone[0].verifiers[0]: unknown verifier \"x\" (supported: test, review, visual)"},
  };
  // One mission serves all cases. That only works because a refused approval leaves it an
  // unapproved draft; if one case were approved by mistake, the later ones would no longer read
  // their files.
  const std::string mid = CreateMission();
  const std::string path = LrDir(mid) + "/milestones.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WritePlanDocs(mid, "# plan", c.file);
    const Snapshot before = Take(mid);
    EXPECT_EQ(RunFail({"mission", "approve-plan", "--mission-id", mid}),
              c.context + " " + path + ": " + c.error);
    ExpectUnchanged(mid, before);
  }

  // Well-formed input without definitions gets its own message, with the path first and no "parse"
  // or "validate" in front. A null under "milestones_def" counts as an empty list, but a bare
  // top-level null is a shape error above.
  for (const std::string empty : {"[]", R"({"milestones_def": null})", "  [ ]\n"}) {
    WritePlanDocs(mid, "# plan", empty);
    EXPECT_EQ(RunFail({"mission", "approve-plan", "--mission-id", mid}),
              path + " contains no milestones; add at least one milestone definition");
  }
  WritePlanDocs(mid, "# plan", "[{");
  // Only the beginning is compared, because what follows is the JSON parser's own wording. rfind
  // with position 0 is a starts-with test and returns 0 on a match.
  EXPECT_EQ(
      RunFail({"mission", "approve-plan", "--mission-id", mid}).rfind("parse " + path + ": ", 0),
      0u);
}

TEST_F(ApprovePlanTest, PlanDocumentMustBePresentAndNotBlank) {
  const std::string mid = CreateMission();
  const std::string plan = LrDir(mid) + "/mission-plan.md";
  // No documents have been written yet, so the plan file is missing. The start and the hint are
  // checked separately, leaving out the system's error text between them.
  std::string err = RunFail({"mission", "approve-plan", "--mission-id", mid});
  EXPECT_EQ(err.rfind("read " + plan + ": ", 0), 0u) << err;
  EXPECT_NE(err.find(" (run `mission create` first, then write the plan with the Write tool)"),
            std::string::npos);

  // Both files are unacceptable here, and the error must be about the plan: the plan document is
  // checked before the milestones file.
  WritePlanDocs(mid, " \n\n\t", "[]");
  EXPECT_EQ(RunFail({"mission", "approve-plan", "--mission-id", mid}),
            plan +
                " is empty after trimming whitespace; write the mission plan into this file "
                "first");

  WriteTextFile(plan, "# plan");
  // With a usable plan in place, the missing milestones file becomes the first failure.
  unlink((LrDir(mid) + "/milestones.json").c_str());
  err = RunFail({"mission", "approve-plan", "--mission-id", mid});
  EXPECT_EQ(err.rfind("read " + LrDir(mid) + "/milestones.json: ", 0), 0u) << err;
}

TEST_F(ApprovePlanTest, NormalisesNamesDescriptionsAndComplexities) {
  const std::string twenty = "abcdefghijklmnopqrst";
  // One character over the limit but 42 bytes long. Cutting by bytes would keep only ten
  // characters; the expected result keeps 20, which is 40 bytes.
  const std::string wide21 = "ééééééééééééééééééééé";  // 21 two-byte characters
  const std::string wide20 = "éééééééééééééééééééé";
  // The five names cover the limit exactly met, the limit passed by one, a bare label, a
  // lower-case label with two digits, and "M2Storage", which has no separator after the number and
  // so is not a label. The description "M4 - Add login" loses its label even though it sits in
  // position 4 under the name "m12".
  const std::string mid = ApprovedMission(R"([
    {"name": ")" + twenty + R"(", "description": "d0", "complexity": "Low"},
    {"name": ")" + wide21 + R"(", "description": "d1", "complexity": " medium "},
    {"name": "M3:", "description": "Only a label for a name", "complexity": "high"},
    {"name": "m12: Parser", "description": "M4 - Add login", "complexity": "low"},
    {"name": "M2Storage", "description": "x", "complexity": "low"}
  ])");
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(LoadMilestone(mid, ids[0])["name"], twenty);
  EXPECT_EQ(LoadMilestone(mid, ids[0])["complexity"], "low");
  EXPECT_EQ(LoadMilestone(mid, ids[0])["max_fix_attempts"], 2);
  EXPECT_EQ(LoadMilestone(mid, ids[1])["name"], wide20);
  // "M3:" satisfies the required-name check as written, and only becomes empty once the label is
  // removed.
  EXPECT_EQ(LoadMilestone(mid, ids[2])["name"], "");
  EXPECT_EQ(LoadMilestone(mid, ids[3])["name"], "Parser");
  EXPECT_EQ(LoadMilestone(mid, ids[3])["description"], "Add login");
  EXPECT_EQ(LoadMilestone(mid, ids[4])["name"], "M2Storage");
  // An empty name is shown by the description.
  EXPECT_EQ(ReadTextFile(LrDir(mid) + "/milestones/M03-Only-a-label-for-a-n/definition.md"),
            "# M3: Only a label for a n\n\nOnly a label for a name\n\n");
}

TEST_F(ApprovePlanTest, ReplacementDeletesEveryStoredMilestoneFirst) {
  const std::string mid = CreateMission();
  RunOk({"mission", "add-milestone", "--mission-id", mid, "--name", "Draft", "--description-file",
         "-", "--complexity", "low"},
        "draft");
  const std::string draft = PlanIds(mid).at(0);
  // A file that is not a milestone record, placed among the records to show that the replacement
  // leaves it alone.
  WriteTextFile(MissionDirOf(mid) + "/milestones/notes.txt", "kept");

  WritePlanDocs(mid, "# plan", R"([{"name": "A", "description": "a", "complexity": "low"}])");
  RunOk({"mission", "approve-plan", "--mission-id", mid});
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 1u);
  // The draft's record is gone from disk, not merely dropped from the plan.
  EXPECT_EQ(StoredMilestoneFiles(mid), (std::vector<std::string>{ids[0] + ".json", "notes.txt"}));
  auto events = Events(mid);
  Json replaced;
  for (const auto& e : events) {
    if (e["event_type"] == "mission.milestones_replaced") replaced = e;
  }
  // If no replacement event was found, replaced is still null and this comparison fails.
  EXPECT_EQ(replaced["data"], ParseJson(R"({"new_count": 1, "removed_ids": [")" + draft + "\"]}"));
}

TEST_F(ApprovePlanTest, MissionThatIsNotPlanningKeepsItsMilestones) {
  const std::string mid = CreateMission();
  RunOk({"mission", "add-milestone", "--mission-id", mid, "--name", "Draft", "--description-file",
         "-", "--complexity", "low"},
        "draft");
  // The state is edited directly in the stored record, so the mission is EXECUTING with a plan
  // that was never approved. An approved plan would make the command report the earlier approval
  // instead.
  Json m = LoadMission(mid);
  m["state"] = "EXECUTING";
  SaveMissionJson(mid, m);
  // Both documents are valid, so the mission's state is the sole reason for the refusal.
  WritePlanDocs(mid, "# plan", R"([{"name": "A", "description": "a", "complexity": "low"}])");
  const Snapshot before = Take(mid);
  EXPECT_EQ(RunFail({"mission", "approve-plan", "--mission-id", mid}),
            "apply milestones: mission is in state EXECUTING; plan edits are only allowed while "
            "mission is PLANNING");
  ExpectUnchanged(mid, before);
}

TEST_F(ApprovePlanTest, UnwritableDefinitionIsReportedAndApprovalStands) {
  const std::string mid = CreateMission();
  WritePlanDocs(mid, "# plan", R"([{"name": "A", "description": "a", "complexity": "low"}])");
  // A plain file where the milestone directory should go makes the write fail.
  WriteTextFile(LrDir(mid) + "/milestones/M01-A", "in the way");
  RunResult r = Run({"mission", "approve-plan", "--mission-id", mid, "--json"});
  // The failed write is a warning, not an error: the exit code stays 0 and the approval is kept.
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string id = PlanIds(mid).at(0);
  const std::string doc = LrDir(mid) + "/milestones/M01-A/definition.md";
  Json out = ParseJson(r.out);
  ASSERT_EQ(out["data"]["warnings"].size(), 1u);
  const Json& w = out["data"]["warnings"][0];
  EXPECT_EQ(w["milestone_id"], id);
  EXPECT_EQ(w["path"], doc);
  // The system's error text is taken from the JSON report, which ties the two outputs together:
  // both must carry the same message.
  EXPECT_EQ(r.err, "Warning: failed to write " + doc + " for milestone " + id + ": " +
                       w["error"].get<std::string>() + "\n");
  EXPECT_EQ(LoadMission(mid)["plan"]["approved"], true);
  EXPECT_EQ(Events(mid).back()["data"]["definition_warnings"], 1);

  // A second mission is needed for the plain-text form, since the first is already approved.
  const std::string mid2 = CreateMission();
  WritePlanDocs(mid2, "# plan", R"([{"name": "A", "description": "a", "complexity": "low"}])");
  WriteTextFile(LrDir(mid2) + "/milestones/M01-A", "in the way");
  r = Run({"mission", "approve-plan", "--mission-id", mid2});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The "Warnings" line appears only when a write failed; a clean approval ends after the list of
  // ids.
  EXPECT_EQ(r.out, "Plan approved: 1 milestone(s)\n  [0] " + PlanIds(mid2).at(0) +
                       "\nWarnings: 1 definition.md write failure(s) (mission still approved)\n");
}

TEST_F(ApprovePlanTest, UnknownMissionFails) {
  const std::string err = RunFail({"mission", "approve-plan", "--mission-id", "mis_x"});
  EXPECT_EQ(err.rfind("load mission: ", 0), 0u) << err;
}

// A description of 11.5 MiB of "<" is a 12 MB milestones.json, under the input limit, but each
// "<" is stored as "\u003c": the record would be 72 MB, over what a load reads. approve-plan and
// add-milestone refuse it, naming the record, its size, the limit and the field, and the plan
// stays a draft that can be revised.
TEST_F(ApprovePlanTest, ARecordTooLargeToReadBackIsRefused) {
  const std::string mid = CreateMission();
  // 23 << 19 is 12,058,624 bytes. At six bytes for each escaped "<" that is 72,351,744, and the
  // two quotes make the 72,351,746 in the message. The other fields account for the remaining 470
  // bytes of the record, so adding a field or changing the name "Big" shifts the expected total.
  const std::string description((std::size_t{23} << 19), '<');
  WritePlanDocs(
      mid, "# Plan\n",
      R"([{"name": "Big", "complexity": "low", "description": ")" + description + R"("}])");
  const Snapshot before = Take(mid);
  // Shared by both commands, which must fail alike. Only the last line of stderr is examined, and
  // the failure output is cut to 2000 characters in case stderr contains the huge text.
  auto expect_refusal = [&](const RunResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
    const std::string error = LastLine(r.err);
    EXPECT_NE(error.find(": the record would be 72352216 bytes, over the read limit of 67108864 "
                         "bytes; shorten its "
                         "\"description\" (72351746 bytes)"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("marshal milestone: milestone mst_"), std::string::npos) << error;
  };
  expect_refusal(Run({"mission", "approve-plan", "--mission-id", mid}));
  ExpectUnchanged(mid, before);

  const std::string file = Root() + "/description.txt";
  WriteTextFile(file, description);
  expect_refusal(Run({"mission", "add-milestone", "--mission-id", mid, "--name", "Big",
                      "--description-file", file, "--complexity", "low"}));
  // The first snapshot still applies, as neither refused command may have changed anything.
  ExpectUnchanged(mid, before);
  EXPECT_EQ(LoadMission(mid)["plan"]["approved"], false);

  // The draft can still be revised and approved.
  WritePlanDocs(mid, "# Plan\n",
                R"([{"name": "Small", "complexity": "low", "description": "fits"}])");
  // Succeeds only if the refusals left the mission an editable draft with no partly stored
  // milestone in the way.
  RunOk({"mission", "approve-plan", "--mission-id", mid});
  EXPECT_EQ(LoadMission(mid)["plan"]["approved"], true);
}

}  // namespace
}  // namespace kestrom::testing
