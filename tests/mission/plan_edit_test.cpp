// mission add-milestone, remove-milestone, update-plan and show-plan against the real binary.
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

class PlanEditTest : public MissionTest {
 protected:
  // Adds a milestone through the command line and returns its id from the JSON reply. The
  // description "Description of <name>" goes in on stdin, which the "-" argument selects, and the
  // complexity is always medium. Extra flags, such as --depends-on, are appended at the end.
  std::string Add(const std::string& mid, const std::string& name,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "mission", "add-milestone", "--mission-id", mid,     "--name", name, "--description-file",
        "-",       "--complexity",  "medium",       "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Json out = ParseJson(RunOk(args, "Description of " + name));
    return out["data"]["milestone_id"].get<std::string>();
  }
};

// Follows additions from an empty plan up to four milestones, checking the stored record, the
// event and the reply, and ends with a refused dependency.
TEST_F(PlanEditTest, AddMilestoneAppendsToThePlan) {
  const std::string mid = CreateMission();
  // The inputs are deliberately untidy. The "M1: " label and the surrounding whitespace must be
  // stripped from the description, "M1 - " from the name, and "HIGH" must be stored in lower case.
  WriteTextFile(Root() + "/desc.txt", "  M1: Write the parser\n");
  WriteTextFile(Root() + "/criteria.json", R"(["parses", "", "fast"])");
  RunResult r = Run({"mission", "add-milestone", "--mission-id", mid, "--name", "M1 - Parser",
                     "--description-file", Root() + "/desc.txt", "--criteria-file",
                     Root() + "/criteria.json", "--complexity", "HIGH"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::string id = PlanIds(mid).at(0);
  EXPECT_EQ(r.out, "Milestone added at index 0: " + id + "\n");
  Json m = LoadMilestone(mid, id);
  EXPECT_EQ(m["name"], "Parser");
  EXPECT_EQ(m["description"], "Write the parser");
  EXPECT_EQ(m["complexity"], "high");
  EXPECT_EQ(m["max_fix_attempts"], 4);
  // The empty criterion is kept as given. The whole metadata object is compared, so this also
  // shows that no depends_on key is written when the flag is absent.
  EXPECT_EQ(m["metadata"], ParseJson(R"({"acceptance_criteria": ["parses", "", "fast"]})"));
  Json event = Events(mid).back();
  EXPECT_EQ(event["event_type"], "milestone.created_from_plan");
  // Unlike the stored metadata, the event spells out absent values: depends_on and verifiers
  // appear as null.
  EXPECT_EQ(event["data"], ParseJson(R"({"acceptance_criteria": ["parses", "", "fast"],
      "complexity": "high", "depends_on": null, "description": "Write the parser",
      "max_fix_attempts": 4, "name": "Parser", "verifiers": null})"));

  // B and C take indexes 1 and 2, which makes "0,2" a valid dependency list for D at index 3.
  Add(mid, "B");
  Add(mid, "C");
  Json out = ParseJson(
      RunOk({"mission", "add-milestone", "--mission-id", mid, "--name", "D", "--description-file",
             "-", "--complexity", "low", "--depends-on", "0,2", "--json"},
            "d"));
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(out, ParseJson(R"({"data": {"index": 3, "milestone_id": ")" + ids[3] +
                           R"("}, "success": true})"));
  EXPECT_EQ(LoadMilestone(mid, ids[3])["metadata"], ParseJson(R"({"depends_on": [0, 2]})"));

  // With four milestones in the plan, the new one would get index 4, so depending on 4 means
  // depending on itself. Only 0 to 3 would be accepted.
  EXPECT_EQ(RunFail({"mission", "add-milestone", "--mission-id", mid, "--name", "E",
                     "--description-file", "-", "--complexity", "low", "--depends-on", "4"},
                    "e"),
            "milestone[4].depends_on entry 4 is >= milestone's own index 4 (a milestone can only "
            "depend on prior milestones)");
  EXPECT_EQ(PlanIds(mid).size(), 4u);
}

TEST_F(PlanEditTest, AddMilestoneRefusals) {
  const std::string mid = CreateMission();
  // Taken once and compared after the series of refusals, so a write by any one of them would
  // show.
  const std::string before = ReadTextFile(MissionFile(mid));
  // Both files are "-", but stdin can be read to its end only once. The description takes "desc"
  // and the criteria are left with empty input, hence the complaint about the end of the JSON.
  EXPECT_EQ(RunFail({"mission", "add-milestone", "--mission-id", mid, "--name", "A",
                     "--description-file", "-", "--criteria-file", "-", "--complexity", "low"},
                    "desc"),
            "parse criteria file (must be a JSON array of strings): unexpected end of JSON input");
  // Both texts are valid JSON of the wrong shape: an object, and an array of numbers. Only the
  // start of the message is compared, as the rest depends on the decoder.
  for (const std::string bad : {R"({"a": 1})", "[1, 2]"}) {
    WriteTextFile(Root() + "/criteria.json", bad);
    const std::string err = RunFail(
        {"mission", "add-milestone", "--mission-id", mid, "--name", "A", "--description-file", "-",
         "--criteria-file", Root() + "/criteria.json", "--complexity", "low"},
        "desc");
    EXPECT_EQ(err.rfind("parse criteria file (must be a JSON array of strings): ", 0), 0u) << err;
  }
  // A name made only of whitespace counts as missing. The message says milestone[0] because that
  // is the place the milestone would have taken in the empty plan.
  EXPECT_EQ(RunFail({"mission", "add-milestone", "--mission-id", mid, "--name", " ",
                     "--description-file", "-", "--complexity", "low"},
                    "desc"),
            "milestone[0].name is required (short UI label, ≤20 characters; use 'description' for "
            "the longer summary)");
  const std::string err =
      RunFail({"mission", "add-milestone", "--mission-id", mid, "--name", "A", "--description-file",
               Root() + "/absent", "--complexity", "low"});
  EXPECT_EQ(err.rfind("read description file: ", 0), 0u) << err;
  // None of the refusals above changed a byte of the mission file or left a milestone record
  // behind.
  EXPECT_EQ(ReadTextFile(MissionFile(mid)), before);
  EXPECT_EQ(StoredMilestoneFiles(mid), std::vector<std::string>{});

  // Here the arguments themselves are fine; the approved state of the plan alone causes the
  // refusal.
  const std::string approved =
      ApprovedMission(R"([{"name": "A", "description": "a", "complexity": "low"}])");
  EXPECT_EQ(RunFail({"mission", "add-milestone", "--mission-id", approved, "--name", "B",
                     "--description-file", "-", "--complexity", "low"},
                    "b"),
            "plan is already approved; create a new mission to revise the plan");
}

// Builds the dependencies C on A and B, and D on C. That gives one removal that must be refused,
// one that shifts later milestones, and one at the end of the list that shifts nothing.
TEST_F(PlanEditTest, RemoveMilestoneReindexesDependents) {
  const std::string mid = CreateMission();
  const std::string a = Add(mid, "A");
  const std::string b = Add(mid, "B");
  const std::string c = Add(mid, "C", {"--depends-on", "0,1"});
  const std::string d = Add(mid, "D", {"--depends-on", "2"});

  // B at index 1 is still needed by C at index 2. The message names the dependent by index and id,
  // and the plan stays whole.
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", mid, "--index", "1"}),
            "cannot remove milestone at index 1: milestone[2] (" + c +
                ") depends on it; remove the dependent first or rewrite its depends_on");
  EXPECT_EQ(PlanIds(mid), (std::vector<std::string>{a, b, c, d}));

  // Drops C's dependency on B by editing the stored record, so that the same removal can now go
  // through.
  EditMilestone(mid, c, [](Json& m) { m["metadata"]["depends_on"] = Json::array({0}); });
  // A sits before the removed place, so its index does not change and its file must stay identical
  // byte for byte.
  const std::string a_before = ReadTextFile(MissionDirOf(mid) + "/milestones/" + a + ".json");
  EXPECT_EQ(RunOk({"mission", "remove-milestone", "--mission-id", mid, "--index", "1"}),
            "Removed milestone at index 1: " + b + " (3 remaining)\n");
  EXPECT_EQ(PlanIds(mid), (std::vector<std::string>{a, c, d}));
  EXPECT_FALSE(TryReadTextFile(MissionDirOf(mid) + "/milestones/" + b + ".json"));
  EXPECT_EQ(ReadTextFile(MissionDirOf(mid) + "/milestones/" + a + ".json"), a_before);
  // With index 1 gone, C moves from 2 to 1 and D from 3 to 2. Dependencies follow the milestone
  // they point at: C's 0 lies below the gap and stays, while D's 2 meant C and becomes 1.
  EXPECT_EQ(LoadMilestone(mid, c)["index"], 1);
  EXPECT_EQ(LoadMilestone(mid, c)["metadata"]["depends_on"], Json::array({0}));
  EXPECT_EQ(LoadMilestone(mid, d)["index"], 2);
  EXPECT_EQ(LoadMilestone(mid, d)["metadata"]["depends_on"], Json::array({1}));

  // D is now the last one and nothing depends on it, so no other milestone needs a new index.
  Json out = ParseJson(
      RunOk({"mission", "remove-milestone", "--mission-id", mid, "--index", "2", "--json"}));
  EXPECT_EQ(out, ParseJson(R"({"data": {"remaining_count": 2, "removed_id": ")" + d +
                           R"("}, "success": true})"));
  EXPECT_EQ(PlanIds(mid), (std::vector<std::string>{a, c}));
}

TEST_F(PlanEditTest, RemoveMilestoneIndexChecks) {
  const std::string mid = CreateMission();
  // Five milestones occupy indexes 0 to 4, so 5 is the first value past the end.
  for (int i = 0; i < 5; ++i) Add(mid, "M" + std::to_string(i));
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", mid, "--index", "5"}),
            "--index 5 is out of range (have 5 milestones)");
  // The negative value is taken as the flag's argument and refused by the same range check, not
  // rejected as an unknown flag.
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", mid, "--index", "-1"}),
            "--index -1 is out of range (have 5 milestones)");
  // A missing flag gets a message of its own, so it cannot be mistaken for index 0 and remove the
  // first milestone.
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", mid}),
            "required flag(s) \"index\" not set");

  const std::string other = CreateMission();
  Json m = LoadMission(other);
  // A mission whose plan is null counts as having no milestones, so even index 0 is out of range.
  m["plan"] = nullptr;
  SaveMissionJson(other, m);
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", other, "--index", "0"}),
            "--index 0 is out of range (have 0 milestones)");

  const std::string ids0 = PlanIds(mid).at(0);
  // Stores the dependency as the string "1" in place of a number. A removal has to read the
  // dependencies of later milestones to find dependents and shift indexes, so it refuses when it
  // cannot understand one, even though index 0 itself is in order.
  EditMilestone(mid, PlanIds(mid).at(3),
                [](Json& j) { j["metadata"]["depends_on"] = Json::array({"1"}); });
  EXPECT_EQ(RunFail({"mission", "remove-milestone", "--mission-id", mid, "--index", "0"}),
            "milestone " + PlanIds(mid).at(3) +
                " has malformed depends_on metadata: depends_on[0] has unexpected type string "
                "(want number) (fix the milestone file before removing)");
  // The first milestone is still in place, so the refusal came before the plan was changed.
  EXPECT_EQ(PlanIds(mid).at(0), ids0);
}

// The smallest pair with a dependency: A leaves depends_on out and B points back at index 0, so
// both the absent and the present form are covered.
constexpr char kDefs[] = R"([{"name": "A", "description": "a", "complexity": "low"},
  {"name": "B", "description": "b", "complexity": "high", "depends_on": [0]}])";

TEST_F(PlanEditTest, UpdatePlanWritesBothDocumentsAndApproves) {
  const std::string mid = CreateMission();
  // One JSON document carries both parts: the plan text as a string and the definitions as a
  // nested array.
  const std::string file =
      R"({"content": "# Plan from stdin\n", "milestones_def": )" + std::string(kDefs) + "}";
  RunResult r = Run({"mission", "update-plan", "--mission-id", mid, "--plan-file", "-"}, file);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const auto ids = PlanIds(mid);
  ASSERT_EQ(ids.size(), 2u);
  // The ids are printed in plan order, with the index in front, matching the list stored in the
  // mission.
  EXPECT_EQ(r.out, "Mission plan updated: " + mid + "\nMilestones created: 2\n  [0] " + ids[0] +
                       "\n  [1] " + ids[1] + "\n");
  EXPECT_EQ(ReadTextFile(LrDir(mid) + "/mission-plan.md"), "# Plan from stdin\n");
  // update-plan does not stop at writing the documents; it approves the plan in the same run.
  EXPECT_EQ(LoadMission(mid)["plan"]["approved"], true);
  // The workspace file is not the input copied over. The definitions sit under a milestones_def
  // key, and fields the input left out, such as A's depends_on, are written as null.
  EXPECT_EQ(ParseJson(ReadTextFile(LrDir(mid) + "/milestones.json"))["milestones_def"],
            ParseJson(R"([{"name": "A", "description": "a", "acceptance_criteria": null,
                "complexity": "low", "depends_on": null}, {"name": "B", "description": "b",
                "acceptance_criteria": null, "complexity": "high", "depends_on": [0]}])"));
  EXPECT_EQ(EventTypes(mid).back(), "mission.plan_approved");

  // Without content the existing mission-plan.md is used.
  const std::string mid2 = CreateMission();
  WriteTextFile(LrDir(mid2) + "/mission-plan.md", "kept plan");
  // A content value that is not a string, here the number 7, is treated as if there were none and
  // is not refused.
  WriteTextFile(Root() + "/plan.json",
                R"({"content": 7, "milestones_def": )" + std::string(kDefs) + "}");
  Json out = ParseJson(RunOk({"mission", "update-plan", "--mission-id", mid2, "--plan-file",
                              Root() + "/plan.json", "--json"}));
  EXPECT_EQ(out, ParseJson(R"({"data": {"milestone_count": 2, "milestone_ids": [")" +
                           PlanIds(mid2)[0] + R"(", ")" + PlanIds(mid2)[1] +
                           R"("], "mission_id": ")" + mid2 + R"("}, "success": true})"));
  EXPECT_EQ(ReadTextFile(LrDir(mid2) + "/mission-plan.md"), "kept plan");
}

// Each step of update-plan writes as it goes: a refusal leaves what the steps before it wrote, so
// after refused definitions or a refused approval both new documents are in the workspace.
TEST_F(PlanEditTest, BadPlanFilesStopAtTheirStep) {
  // One mission serves the whole table. That works because each case is refused, so the plan is
  // still unapproved when the next one starts.
  const std::string mid = CreateMission();
  const std::string plan_path = LrDir(mid) + "/mission-plan.md";
  const std::string defs_path = LrDir(mid) + "/milestones.json";
  // Well-formed as a definition but with an unknown verifier name, so it passes decoding, gets
  // written, and fails only when approval validates it.
  const std::string lint_def = R"([{"name": "A", "description": "a", "complexity": "low",
      "verifiers": ["lint"]}])";
  struct Case {
    std::string file;
    // Compared as a prefix, so an entry may stop where the decoder's own wording begins.
    std::string error;
    std::string plan;  // mission-plan.md afterwards
    std::string defs;  // milestones.json afterwards; "*" for the lint definition
  } cases[] = {
      {"[1]", "parse plan file: json: cannot unmarshal array into object", "old plan",
       "agent draft"},
      {"{", "parse plan file: ", "old plan", "agent draft"},
      {R"({"content": " \n ", "milestones_def": []})", "content is empty after trimming whitespace",
       "old plan", "agent draft"},
      // The plan text is written before the shape of the definitions is looked at.
      {R"({"content": "x", "milestones": ["mst_1"]})",
       "plan file must contain a `milestones_def` array; the legacy `milestones` ID-array shape "
       "was retired in 9.3 (write workspace milestones.json directly + run approve-plan)",
       "x", "agent draft"},
      {R"({"content": "new", "milestones_def": "x"})", "parse milestones_def: ", "new",
       "agent draft"},
      // Definitions that decode are written; approval then refuses them.
      {R"({"content": "new", "milestones_def": null})",
       "parse " + defs_path + ": expected top-level array or `milestones_def` / `milestones` key",
       "new", "null\n"},
      {R"({"content": "new", "milestones_def": []})",
       defs_path + " contains no milestones; add at least one milestone definition", "new", "[]\n"},
      {R"({"content": "new", "milestones_def": )" + lint_def + "}",
       "validate " + defs_path +
           ": milestone[0].verifiers[0]: unknown verifier \"lint\" (supported: test, review, "
           "visual)",
       "new", "*"},
  };
  // Taken once before the loop: no case may add an event, not even those that get as far as
  // approval.
  const std::string events_before = ReadTextFile(EventsFile(mid));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both documents are reset for each case, because the later cases overwrite one or both of
    // them.
    WriteTextFile(plan_path, "old plan");
    WriteTextFile(defs_path, "agent draft");
    const std::string mission_before = ReadTextFile(MissionFile(mid));
    const std::string err =
        RunFail({"mission", "update-plan", "--mission-id", mid, "--plan-file", "-"}, c.file);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(ReadTextFile(plan_path), c.plan);
    // The definitions were encoded anew when written, so the file is parsed and only the verifiers
    // are compared, not the exact text.
    if (c.defs == "*") {
      EXPECT_EQ(ParseJson(ReadTextFile(defs_path))[0]["verifiers"], ParseJson(R"(["lint"])"));
    } else {
      EXPECT_EQ(ReadTextFile(defs_path), c.defs);
    }
    // A case that stopped before the plan text was written must not have touched the mission
    // either. For the later cases the mission's bytes are not compared, only that the plan is
    // still unapproved.
    if (c.plan == "old plan") {
      EXPECT_EQ(ReadTextFile(MissionFile(mid)), mission_before);
    }
    EXPECT_EQ(LoadMission(mid)["plan"]["approved"], false);
    EXPECT_EQ(ReadTextFile(EventsFile(mid)), events_before);
    // Even where approval was reached, its validation refused the definitions before a milestone
    // record was stored.
    EXPECT_EQ(StoredMilestoneFiles(mid), std::vector<std::string>{});
  }

  // The agent fixes the definition in place and approves.
  WriteTextFile(defs_path, kDefs);
  // Approval uses the plan text already in the workspace. That is "new" from the last case, so the
  // table must end with a case that writes it.
  RunOk({"mission", "approve-plan", "--mission-id", mid});
  EXPECT_EQ(LoadMission(mid)["plan"]["approved"], true);
  EXPECT_EQ(ReadTextFile(plan_path), "new");
}

// Repeating the command on an approved plan has two outcomes, depending on whether the plan file
// carries new content.
TEST_F(PlanEditTest, UpdatePlanOnAnApprovedPlanKeepsTheFrozenFile) {
  const std::string mid = ApprovedMission(kDefs);
  const std::string frozen = ReadTextFile(LrDir(mid) + "/milestones.json");
  const std::string mission_before = ReadTextFile(MissionFile(mid));
  const auto ids = PlanIds(mid);

  // Leaves content out and offers a different definition, Z, which must be ignored.
  const std::string retry = R"({"milestones_def": [{"name": "Z", "description": "z",
      "complexity": "low"}]})";
  RunResult r = Run({"mission", "update-plan", "--mission-id", mid, "--plan-file", "-"}, retry);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The reply describes the plan as approved, with the ids of A and B and a count of 2, although
  // one definition was sent.
  EXPECT_EQ(r.out, "Mission plan updated: " + mid + "\nMilestones created: 2\n  [0] " + ids[0] +
                       "\n  [1] " + ids[1] + "\n");
  // Neither the definitions file nor the mission file is rewritten by the repeated command.
  EXPECT_EQ(ReadTextFile(LrDir(mid) + "/milestones.json"), frozen);
  EXPECT_EQ(ReadTextFile(MissionFile(mid)), mission_before);

  // New plan text cannot be dropped silently, so the same command with content is refused.
  EXPECT_EQ(RunFail({"mission", "update-plan", "--mission-id", mid, "--plan-file", "-"},
                    R"({"content": "new", "milestones_def": []})"),
            "plan is already approved; create a new mission to revise the plan");
}

TEST_F(PlanEditTest, ShowPlan) {
  const std::string mid = CreateMission();
  // This name is nothing but a milestone label, which gives the listing below no usable title for
  // it.
  const std::string b = Add(mid, "M9:");
  const std::string a = Add(mid, "Alpha");
  // Listed by index, whatever the identifier order.
  EditMilestone(mid, b, [](Json& m) { m["index"] = 5; });
  // Alpha keeps index 1 and is listed before the milestone moved to 5, although it was added
  // later. Alpha is shown by its name, the other by its description, because "M9:" has no text
  // after the label.
  EXPECT_EQ(RunOk({"mission", "show-plan", "--mission-id", mid}),
            "Mission: " + mid + "\nPlan approved: false\nPlan file: .kestrom/lr/" + mid +
                "/mission-plan.md (Read this file for plan content)\nMilestones (2):\n  [1] " + a +
                " — Alpha [PENDING]\n  [5] " + b + " — Description of M9: [PENDING]\n");

  Json out = ParseJson(RunOk({"mission", "show-plan", "--mission-id", mid, "--json"}));
  EXPECT_EQ(out["data"]["mission_id"], mid);
  // The JSON form passes on the plan as it is stored in the mission file.
  EXPECT_EQ(out["data"]["plan"], LoadMission(mid)["plan"]);
  ASSERT_EQ(out["data"]["milestones"].size(), 2u);

  Json m = LoadMission(mid);
  // A mission without a plan can still be shown. The text form says so in one line, and the JSON
  // form gives a null plan; neither is an error.
  m["plan"] = nullptr;
  SaveMissionJson(mid, m);
  EXPECT_EQ(RunOk({"mission", "show-plan", "--mission-id", mid}),
            "Mission: " + mid + "\nPlan: not initialised\n");
  out = ParseJson(RunOk({"mission", "show-plan", "--mission-id", mid, "--json"}));
  EXPECT_TRUE(out["data"]["plan"].is_null());
}

}  // namespace
}  // namespace kestrom::testing
