// mission validate-plan against the real binary: every problem of a plan in one run, changing
// nothing, and the unknown-key warnings that approve-plan now also prints.
#include "common/fileio.h"
#include "common/text.h"
#include "tests/mission/mission_fixture.h"

namespace kestrom::testing {
namespace {

// Writes mission-plan.md and milestones.json into a mission's directory, runs validate-plan on
// them and compares its report with what approve-plan and next make of the same plan. The JSON
// report exits with 0 even for an invalid plan, so its valid field has to be read; text mode exits
// with 1 instead. Errors make a plan invalid, while warnings leave it usable.
class ValidatePlanTest : public MissionTest {};

// Five different mistakes, one of each kind, spread over three definitions.
constexpr char kFiveMistakes[] = R"([
  {"name": "Core", "description": "core", "complexity": "low", "dependencies": [0]},
  {"name": "CLI", "description": "  ", "complexity": "extreme",
   "verifiers": ["test", "lint"], "depends_on": [1]},
  {"name": "Docs", "description": "docs", "complexity": "low", "depends_on": "0",
   "verifier": ["review"]}
])";

TEST_F(ValidatePlanTest, ReportsEveryProblemInOneRunAndChangesNothing) {
  const std::string mid = CreateMission();
  WritePlanDocs(mid, "# Plan\n", kFiveMistakes);
  // Taken before the first run and compared after both output modes, to show that validation only
  // reads.
  const std::string mission_before = ReadTextFile(MissionFile(mid));
  const std::string events_before = ReadTextFile(EventsFile(mid));

  RunResult r = Run({"mission", "validate-plan", "--mission-id", mid, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  Json data = ParseJson(r.out)["data"];
  EXPECT_EQ(data["valid"], false);
  EXPECT_EQ(data["approved"], false);
  // Errors come in milestone order, with indexes from 0. "test" is a known verifier, so the entry
  // points at verifiers[1], and depends_on [1] fails because 1 >= 1, the milestone's own index. A
  // description of two spaces counts as missing.
  EXPECT_EQ(data["errors"], ParseJson(R"j([
    {"index": 1, "name": "CLI", "field": "description",
     "message": "milestone[1].description is required"},
    {"index": 1, "name": "CLI", "field": "complexity",
     "message": "parse milestone[1].complexity: invalid complexity \"extreme\" (use low, medium, or high)"},
    {"index": 1, "name": "CLI", "field": "verifiers[1]",
     "message": "milestone[1].verifiers[1]: unknown verifier \"lint\" (supported: test, review, visual)"},
    {"index": 1, "name": "CLI", "field": "depends_on[0]",
     "message": "milestone[1].depends_on entry 1 is >= milestone's own index 1 (a milestone can only depend on prior milestones)"},
    {"index": 2, "name": "Docs", "field": "depends_on",
     "message": "json: cannot unmarshal string into milestone[2].depends_on of type list of integers"}
  ])j"));
  // A misspelled key is only a warning and its value is not checked: "dependencies": [0] on
  // milestone 0 would be an error under the name depends_on.
  EXPECT_EQ(data["warnings"], ParseJson(R"j([
    {"index": 0, "name": "Core", "field": "dependencies",
     "message": "unknown key \"dependencies\" (did you mean \"depends_on\"?)"},
    {"index": 2, "name": "Docs", "field": "verifier",
     "message": "unknown key \"verifier\" (did you mean \"verifiers\"?)"}
  ])j"));

  // Text mode: one line per problem, then exit status 1.
  r = Run({"mission", "validate-plan", "--mission-id", mid});
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = Lines(r.out);
  // Five errors, two warnings and the summary make eight lines, so the first warning is lines[5]
  // and the summary lines[7]. ASSERT keeps the indexing below within bounds.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0],
            "error: milestone[1] \"CLI\" description: milestone[1].description is required");
  EXPECT_EQ(lines[5],
            "warning: milestone[0] \"Core\" dependencies: unknown key \"dependencies\" (did you "
            "mean \"depends_on\"?)");
  EXPECT_EQ(lines[7], "Plan is invalid: 3 milestone(s), 5 error(s), 2 warning(s)");
  EXPECT_EQ(LastLine(r.err), "plan is invalid");

  EXPECT_EQ(ReadTextFile(MissionFile(mid)), mission_before);
  EXPECT_EQ(ReadTextFile(EventsFile(mid)), events_before);
  // Validation creates no milestone records either.
  EXPECT_EQ(StoredMilestoneFiles(mid), std::vector<std::string>{});

  // The first error is the one approval refuses with.
  EXPECT_EQ(RunFail({"mission", "approve-plan", "--mission-id", mid}),
            "parse " + LrDir(mid) +
                "/milestones.json: json: cannot unmarshal string into milestone[2].depends_on of "
                "type list of integers");
}

TEST_F(ValidatePlanTest, FileLevelProblemsHaveNoMilestone) {
  struct Case {
    const char* name;
    // Without a value the file is not written at all, which is a different case from a blank one.
    std::optional<std::string> plan;
    std::optional<std::string> milestones;
    std::vector<std::string> messages;  // after the directory prefix
  };
  // DIR stands for the mission's directory, which is known only once the mission exists. A missing
  // plan file does not hide the problem with milestones.json: both are reported in one run.
  const std::vector<Case> cases = {
      {"both missing",
       std::nullopt,
       std::nullopt,
       {"read DIR/mission-plan.md: open DIR/mission-plan.md: no such file or directory (run "
        "`mission create` first, then write the plan with the Write tool)",
        "read DIR/milestones.json: open DIR/milestones.json: no such file or directory"}},
      {"blank plan, empty list",
       "  \n",
       "[]",
       {"DIR/mission-plan.md is empty after trimming whitespace; write the mission plan into this "
        "file first",
        "DIR/milestones.json contains no milestones; add at least one milestone definition"}},
      {"malformed",
       "# Plan",
       "{\"x\": 1}",
       {"parse DIR/milestones.json: expected top-level array or `milestones_def` / `milestones` "
        "key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mission for each case, so files written by an earlier case cannot supply what this one
    // leaves out.
    const std::string mid = CreateMission();
    const std::string dir = LrDir(mid);
    if (c.plan) WriteTextFile(dir + "/mission-plan.md", *c.plan);
    if (c.milestones) WriteTextFile(dir + "/milestones.json", *c.milestones);
    Json data =
        ParseJson(RunOk({"mission", "validate-plan", "--mission-id", mid, "--json"}))["data"];
    EXPECT_EQ(data["valid"], false);
    // ASSERT, because the loop below indexes the errors by the expected count.
    ASSERT_EQ(data["errors"].size(), c.messages.size()) << data.dump();
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      std::string want = c.messages[i];
      // A message can contain DIR more than once, as in "read DIR/mission-plan.md: open
      // DIR/mission-plan.md". The search starts again from the beginning after each replacement,
      // so it relies on dir itself not containing DIR.
      for (auto at = want.find("DIR"); at != std::string::npos; at = want.find("DIR")) {
        want.replace(at, 3, dir);
      }
      Json expected = Json::object();
      // The three keys must be present with the value null; leaving them out would fail the
      // comparison.
      for (const char* key : {"index", "name", "field"}) expected[key] = nullptr;
      expected["message"] = want;
      EXPECT_EQ(data["errors"][i], expected);
    }
  }
}

TEST_F(ValidatePlanTest, ValidAndApprovedPlans) {
  const std::string mid = CreateMission();
  // The name has 25 characters and is cut after 20, which leaves "A name longer than t". Together
  // with the unknown key this makes two warnings and no error.
  WritePlanDocs(mid, "# Plan\n",
                R"([{"name": "A name longer than twenty", "description": "d", "complexity": "low",
                     "checks": ["test"]}])");
  RunResult r = Run({"mission", "validate-plan", "--mission-id", mid});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The label at the start of each warning shows the name as written in the file, not the
  // shortened one.
  EXPECT_EQ(r.out,
            "warning: milestone[0] \"A name longer than twenty\" name: milestone[0].name exceeded "
            "20 characters, truncated from \"A name longer than twenty\" to \"A name longer than "
            "t\"\n"
            "warning: milestone[0] \"A name longer than twenty\" checks: unknown key \"checks\" "
            "(did you mean \"verifiers\"?)\n"
            "Plan is valid: 1 milestone(s), 0 error(s), 2 warning(s)\n");

  // approve-plan prints the unknown-key warning once, besides its specified lines.
  r = Run({"mission", "approve-plan", "--mission-id", mid});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Searched for and not compared as a whole, since approve-plan prints other lines to stderr too.
  EXPECT_NE(r.err.find("Warning: milestone[0]: unknown key \"checks\" (did you mean "
                       "\"verifiers\"?)\n"),
            std::string::npos)
      << r.err;

  // The frozen file is checked and the plan reported approved.
  r = Run({"mission", "validate-plan", "--mission-id", mid});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Once the frozen file is the one checked, the count falls from two warnings to one.
  EXPECT_EQ(LastLine(r.out),
            "Plan is approved; frozen milestones.json is valid: 1 milestone(s), 0 error(s), 1 "
            "warning(s)");
  Json data = ParseJson(RunOk({"mission", "validate-plan", "--mission-id", mid, "--json"}))["data"];
  EXPECT_EQ(data["approved"], true);
  EXPECT_EQ(data["valid"], true);
}

// Names with characters that break lines, end C strings or reorder text: validate-plan, next and
// approve-plan agree that they are usable, approval works, and no workspace directory name takes
// such a character.
TEST_F(ValidatePlanTest, NamesWithControlAndBidirectionalCharactersWorkEverywhere) {
  // The NUL cases pass an explicit length, as a string built from a plain literal would end at the
  // NUL: 4 + 1 + 4 gives 9. A hex escape takes in all hex digits that follow, so the text after
  // one must not begin with such a digit; "p" and "[" do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NUL", std::string("Core\0part", 9)},
      {"line feed", "Core\npart"},
      {"carriage return", "Core\rpart"},
      {"tab", "Core\tpart"},
      {"escape", "Core\x1b[2Jpart"},
      {"DEL", "Core\x7fpart"},
      {"C1 control", "Core\xc2\x85part"},
      {"right-to-left override", "Core\xe2\x80\xaepart"},
      {"right-to-left isolate", "Core\xe2\x81\xa7part"},
      {"right-to-left mark", "Core\xe2\x80\x8fpart"},
      {"line separator", "Core\xe2\x80\xa8part"},
      {"only a NUL", std::string("\0", 1)},
  };
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    const std::string mid = CreateMission();
    Json defs = Json::array(
        {Json::object({{"name", name}, {"description", "core"}, {"complexity", "low"}})});
    // The encoder turns the raw name into valid JSON, including characters that may not stand
    // unescaped in a JSON string.
    WritePlanDocs(mid, "# Plan\n", EncodeIndent(defs));

    Json validated = ParseJson(RunOk({"mission", "validate-plan", "--mission-id", mid, "--json"}));
    EXPECT_EQ(validated["data"]["valid"], true) << validated.dump();
    Json next = ParseJson(RunOk({"mission", "next", "--mission-id", mid, "--json"}));
    // Before approval next already accepts the plan; after approval its reason has to speak of
    // executing.
    EXPECT_EQ(next["data"]["decision"], "run") << next.dump();
    RunOk({"mission", "approve-plan", "--mission-id", mid});
    next = ParseJson(RunOk({"mission", "next", "--mission-id", mid, "--json"}));
    EXPECT_NE(next["data"]["reason"].get<std::string>().find("start executing"), std::string::npos)
        << next.dump();

    const std::string milestones = LrDir(mid) + "/milestones";
    const auto dirs = ListDir(milestones);
    // One definition must give exactly one directory, and the lines below rely on that first entry
    // being there.
    ASSERT_TRUE(dirs && dirs->size() == 1u);
    const std::string& dir = (*dirs)[0].name;
    // Index 0 becomes M01. The prefix is required even for the name that consists of a single NUL.
    EXPECT_TRUE(dir.starts_with("M01-")) << Quote(dir);
    // The type must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and fail the test against 0x20.
    for (const unsigned char c : dir) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << Quote(dir);
    // The byte check above lets these through, since each of their bytes is 0x80 or higher. They
    // are therefore searched for as whole UTF-8 sequences.
    for (const char* bad :
         {"\xc2\x85", "\xe2\x80\xae", "\xe2\x81\xa7", "\xe2\x80\x8f", "\xe2\x80\xa8"}) {
      EXPECT_EQ(dir.find(bad), std::string::npos) << Quote(dir);
    }
  }
}

}  // namespace
}  // namespace kestrom::testing
