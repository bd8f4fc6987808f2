// The planning prompt's sections and context blocks, and every phase prompt, against their
// expected texts.
#include "kestrom-lr/context/prompt_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fileio.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::context {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;
using testing::TempDir;
using testing::WriteTextFile;

// Appears both in the records and, spelled out, in the expected paths below, so a change here must
// be made there too.
constexpr const char* kMissionID = "mis_20260101_0a0b0c0d";

// Replaces every occurrence of from in text.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty: an empty string matches at every position and the loop
  // would not end.
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Gives each test its own temporary directory, holding the stored records under state and the
// workspace documents under ws. Tests set up milestones, a plan record and documents in any
// combination, then compare the prompt built by Initial. By default there is no plan record,
// stored milestone or document, so a test adds just the inputs its sections need.
class PromptBuilderTest : public ::testing::Test {
 protected:
  PromptBuilderTest() : store_(StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("state"))) {
    mission_.MissionID = kMissionID;
    mission_.Workspace = tmp_.Sub("ws");
    mission_.Description = "Do it";
    mission_.State = "EXECUTING";
  }

  // index counts from zero while the prompt counts from one, so index 1 gets "Description 2" and
  // shows as M2. The id suffix keeps eight digits for indexes up to 9.
  Milestone MakeMilestone(long long index, std::string name, std::string state) {
    Milestone m;
    m.MilestoneID = "mst_20260101_0000000" + std::to_string(index);
    m.MissionID = kMissionID;
    m.Index = index;
    m.Name = std::move(name);
    m.Description = "Description " + std::to_string(index + 1);
    m.State = std::move(state);
    m.Complexity = "medium";
    m.MaxFixAttempts = 3;
    m.Sessions.emplace();
    return m;
  }

  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  void Store(const Milestone& m) { ASSERT_TRUE(store_.SaveMilestone(m).has_value()); }

  // The number of ids is the total shown in "Current Milestone (2/3)". The ids need not match
  // stored milestones, which is why the tests can pass "a" and "b".
  void SetPlanRecord(std::vector<std::string> ids) {
    mission_.Plan = state::MissionPlan{true, std::move(ids), "2026-01-01T00:00:00Z", ""};
  }

  std::string LRDir() const { return mission_.Workspace + "/.kestrom/lr/" + kMissionID; }
  // dir_name is spelled out by the caller: a two-digit number counted from one, a dash and the
  // slug, such as M02-One for index 1.
  std::string DocDir(const std::string& dir_name) const {
    return LRDir() + "/milestones/" + dir_name;
  }

  // Makes a new builder on each call from the present mission, store and files, so a test can
  // change any of them and call again. current is passed in directly and does not have to be
  // stored.
  std::string Initial(const Milestone& current, std::string_view custom = "") const {
    return NewPromptBuilder(current, mission_, store_).BuildInitialPrompt(custom);
  }

  // Members are initialised in this order, and store_ takes its path from tmp_, so tmp_ has to
  // stay first.
  TempDir tmp_;
  StorageManager store_;
  Mission mission_;
};

// Closes the notification block of each planning prompt; what follows it is the short planning
// line and then the custom message.
constexpr const char* kQuality =
    "### Quality Requirements\n\n"
    "- Break down into specific, actionable steps\n"
    "- Identify files to create/modify\n"
    "- Call out risks or unknowns\n"
    "- Estimate scope per step\n"
    "</system-notification>\n\n";

TEST_F(PromptBuilderTest, FullPlanningPromptHasEverySectionInOrder) {
  // The leading blanks must survive into the prompt: the mission description is not trimmed.
  mission_.Description = "  Ship the tool.";
  SetPlanRecord({"a", "b", "c"});
  // The three newlines at the end are cut, and the prompt then adds its own single blank line
  // before the next heading. This file is not listed in the Reference section, unlike
  // milestones.json.
  WriteTextFile(LRDir() + "/mission-plan.md", "Plan line 1\nPlan line 2\n\n\n");
  WriteTextFile(LRDir() + "/milestones.json", "[]");

  Milestone first = MakeMilestone(0, "Auth: login/logout", "COMPLETED");
  // Must not show up, because the milestone's summary.md below takes precedence over the record.
  first.OutputSummary = "from the record";
  // A blank name falls back to the first 20 characters of the description, "Implement the storag".
  // That shortened name is used in the list, in the closing line and in the directory
  // M02-Implement-the-storag, while the current section shows the description in full.
  Milestone current = MakeMilestone(1, "  ", "PLANNING");
  current.Description = "Implement the storage layer fully";
  // Dependencies are zero-based indexes, so 0 refers to the milestone shown as M1.
  current.Metadata["depends_on"] = Json::parse("[0]");
  current.Metadata["acceptance_criteria"] =
      Json::parse(R"(["Reads records", "", 7, "Writes \u2713 records"])");
  Milestone third = MakeMilestone(2, "Polish", "PENDING");
  Store(first);
  Store(current);
  Store(third);
  WriteTextFile(DocDir("M01-Auth--login-logout") + "/definition.md", "def");
  WriteTextFile(DocDir("M01-Auth--login-logout") + "/summary.md", "Login works.\n");
  WriteTextFile(DocDir("M02-Implement-the-storag") + "/plan.md", "plan");
  // A file with another name does not count as a document, so M03 gets no line in the Reference
  // section.
  WriteTextFile(DocDir("M03-Polish") + "/notes.txt", "not a milestone document");

  // The literal is split right after the empty bullet's "- ", which keeps its trailing blank
  // visible in the source; the second part opens with the line break.
  const std::string expected = std::string(R"PROMPT(<system-notification>
# Mission

  Ship the tool.

## Mission Plan

Plan line 1
Plan line 2

## Milestones

- M1: Auth: login/logout [COMPLETED] ✓
- M2: Implement the storag [PLANNING] ← current
- M3: Polish [PENDING]

## Dependencies

Completed milestones you depend on:

### M1-Auth: login/logout

Login works.

## Current Milestone (2/3)

Implement the storage layer fully

### Acceptance Criteria

- Reads records
- )PROMPT") + R"PROMPT(
- Writes ✓ records

## Reference

Workspace docs under .kestrom/lr/mis_20260101_0a0b0c0d/ (CLI-managed, read-only):

- milestones.json
- milestones/M01-Auth--login-logout/{definition.md, summary.md}
- milestones/M02-Implement-the-storag/{plan.md}

)PROMPT" + kQuality + "Planning milestone 2/3: Implement the storag\n";
  EXPECT_EQ(Initial(current), expected);
  // The custom message goes after the closing line, with an empty line before it and a newline
  // after it.
  EXPECT_EQ(Initial(current, "Use the new API."), expected + "\nUse the new API.\n");
  // The message is not trimmed: its own final newline is kept and another is added.
  EXPECT_EQ(Initial(current, "Two lines\nend\n"), expected + "\nTwo lines\nend\n\n");
}

TEST_F(PromptBuilderTest, BarePlanningPromptWithoutPlanRecordOrWorkspaceDocs) {
  // The trailing blank of the name is dropped in the closing line, while the newline that ends the
  // description is kept and makes one more empty line. Without a plan record the total is 0, hence
  // 1/0.
  Milestone current = MakeMilestone(0, "Setup ", "PLANNING");
  current.Description = "First step\n";
  const std::string expected =
      "<system-notification>\n"
      "# Mission\n\n"
      "Do it\n\n"
      "## Current Milestone (1/0)\n\n"
      "First step\n\n\n" +
      std::string(kQuality) + "Planning milestone 1/0: Setup\n";
  EXPECT_EQ(Initial(current), expected);
}

TEST_F(PromptBuilderTest, MissionPlanSection) {
  Milestone current = MakeMilestone(0, "Setup", "PLANNING");
  struct Case {
    const char* file;     // nullptr: no mission-plan.md
    const char* section;  // nullptr: no section
  };
  // Newlines are cut from the end and nothing else is: a file of newlines leaves no section, but
  // one of three blanks does, and a carriage return or a leading newline stays in the text.
  const Case cases[] = {
      {nullptr, nullptr},
      {"\n\n", nullptr},
      {"   ", "## Mission Plan\n\n   \n\n"},
      {"Plan\r\n", "## Mission Plan\n\nPlan\r\n\n"},
      {"\nPlan\n", "## Mission Plan\n\n\nPlan\n\n"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that the case without a file really has none.
    testing::RemoveAll(mission_.Workspace);
    if (c.file != nullptr) WriteTextFile(LRDir() + "/mission-plan.md", c.file);
    const std::string prompt = Initial(current);
    const std::string head = "<system-notification>\n# Mission\n\nDo it\n\n";
    const std::string next = "## Current Milestone";
    // A search that may match at position 0 alone is a prefix test. It has to be an ASSERT because
    // substr below throws if the prompt is shorter than head.
    ASSERT_EQ(prompt.rfind(head, 0), 0u);
    // Takes exactly what lies between the mission text and the current milestone. If the second
    // heading were absent, the length would become huge, the rest of the prompt would be taken and
    // the comparison would fail.
    const std::string between = prompt.substr(head.size(), prompt.find(next) - head.size());
    EXPECT_EQ(between, c.section == nullptr ? "" : c.section)
        << "file " << (c.file == nullptr ? "(none)" : c.file);
  }
}

TEST_F(PromptBuilderTest, PlanWithoutStoredMilestonesHasEmptyList) {
  // Nothing is stored, so the heading comes from the plan record alone and its list is empty. The
  // total is still 2, since it counts the ids of the record.
  SetPlanRecord({"a", "b"});
  Milestone current = MakeMilestone(1, "Second", "PLANNING");
  const std::string prompt = Initial(current);
  EXPECT_NE(prompt.find("Do it\n\n## Milestones\n\n\n## Current Milestone (2/2)\n\n"),
            std::string::npos)
      << prompt;
}

TEST_F(PromptBuilderTest, MilestoneListMarksCurrentBeforeCompleted) {
  SetPlanRecord({"a", "b"});
  Milestone done = MakeMilestone(0, "Done", "COMPLETED");
  // Completed as well as current: it must get the arrow and not the tick, and only one mark.
  Milestone current = MakeMilestone(1, "Now", "COMPLETED");
  Store(current);  // stored out of index order
  Store(done);
  const std::string prompt = Initial(current);
  EXPECT_NE(prompt.find("## Milestones\n\n- M1: Done [COMPLETED] ✓\n"
                        "- M2: Now [COMPLETED] ← current\n\n## Current"),
            std::string::npos)
      << prompt;
}

TEST_F(PromptBuilderTest, DependenciesBlock) {
  // depends_on index: state, summary.md, output_summary.
  Milestone m0 = MakeMilestone(0, "Zero", "COMPLETED");
  // Trailing newlines are cut from a record's summary just as from a document's, so a single blank
  // line follows it in the block.
  m0.OutputSummary = "Zero from record\n\n";
  Milestone m1 = MakeMilestone(1, "One", "IMPLEMENTING");
  // A summary alone is not enough: this milestone is not completed and must be left out.
  WriteTextFile(DocDir("M02-One") + "/summary.md", "still going");
  Milestone m2 = MakeMilestone(2, "Two", "COMPLETED");
  m2.OutputSummary = "loses to summary.md";
  WriteTextFile(DocDir("M03-Two") + "/summary.md", "Two from doc\n");
  Milestone m3 = MakeMilestone(3, "Three", "COMPLETED");
  Milestone m4 = MakeMilestone(4, "Four", "COMPLETED");
  m4.OutputSummary = "Four from record";
  // A document with nothing but newlines counts as empty, so the summary from the record is used
  // instead.
  WriteTextFile(DocDir("M05-Four") + "/summary.md", "\n\n");
  Milestone current = MakeMilestone(6, "Current", "PLANNING");
  for (const auto* m : {&m0, &m1, &m2, &m3, &m4, &current}) Store(*m);

  // Set after storing, so the dependencies must come from the milestone handed to the builder, not
  // from its stored copy. They are printed by index and not in the order listed: 4, 2 and 0 come
  // out as M1, M3, M5, while 1 and 3 drop out and 5 is not stored.
  current.Metadata["depends_on"] = Json::parse("[4, 2, 1, 3, 5, 0]");
  const std::string block =
      "## Dependencies\n\n"
      "Completed milestones you depend on:\n\n"
      "### M1-Zero\n\nZero from record\n\n"
      "### M3-Two\n\nTwo from doc\n\n"
      "### M5-Four\n\nFour from record\n\n"
      "## Current Milestone (7/0)";
  // Six milestones are stored, yet the heading says 7/0, because the total comes from the plan
  // record and there is none.
  EXPECT_NE(Initial(current).find("Do it\n\n" + block), std::string::npos) << Initial(current);

  // The whole section, heading included, has to vanish when no entry survives: the first list
  // holds just filtered or unknown indexes, and the others are empty, not a list, or a list whose
  // entry is a string.
  for (const char* deps : {"[1, 3, 5]", "[]", "\"0\"", "[\"0\"]", "null"}) {
    current.Metadata["depends_on"] = Json::parse(deps);
    EXPECT_NE(Initial(current).find("Do it\n\n## Current Milestone (7/0)"), std::string::npos)
        << deps;
  }
}

TEST_F(PromptBuilderTest, ReferenceBlockEntries) {
  // The slug is cut at 30 characters, not bytes: "Überprüfung der Schnittstellen" is exactly 30
  // characters but 32 bytes, so counting bytes would lose its last two letters.
  Milestone current = MakeMilestone(0, "Überprüfung der Schnittstellen: Teil 2", "PLANNING");
  // Cutting at 30 leaves two full groups and "abcdefgh" of the third: 10 + 1 + 10 + 1 + 8.
  Milestone tenth = MakeMilestone(9, "abcdefghij abcdefghij abcdefghij abcde", "PENDING");
  Milestone empty = MakeMilestone(4, "Nothing yet", "PENDING");
  // Stored with the tenth first, while the expected lines run by index, M01 before M10.
  for (const auto* m : {&tenth, &empty, &current}) Store(*m);
  // The directory comes from the state library's own naming, but the expected block spells the
  // names out, so a change in that naming makes the test fail.
  auto dir = [&](const Milestone& m) {
    return state::WorkspaceMilestoneDir(mission_.Workspace, kMissionID, m.Index,
                                        state::DisplayName(&m));
  };
  // Written before definition.md yet expected after it, so the order of writing plays no part.
  WriteTextFile(dir(current) + "/summary.md", "s");
  WriteTextFile(dir(current) + "/definition.md", "d");
  WriteTextFile(dir(tenth) + "/plan.md", "p");
  // A directory without documents must not produce a line, so M05 is missing from the expected
  // block.
  ASSERT_TRUE(MkdirAll(dir(empty)).has_value());

  const std::string block =
      "## Reference\n\n"
      "Workspace docs under .kestrom/lr/mis_20260101_0a0b0c0d/ (CLI-managed, read-only):\n\n"
      "- milestones/M01-Überprüfung-der-Schnittstellen/{definition.md, summary.md}\n"
      "- milestones/M10-abcdefghij-abcdefghij-abcdefgh/{plan.md}\n"
      "\n"
      "### Quality Requirements";
  EXPECT_NE(Initial(current).find("Description 1\n\n" + block), std::string::npos)
      << Initial(current);
}

TEST_F(PromptBuilderTest, NoReferenceBlockWithoutDocuments) {
  Milestone current = MakeMilestone(0, "Setup", "PLANNING");
  Store(current);
  const std::string plain = "Description 1\n\n### Quality Requirements";
  EXPECT_NE(Initial(current).find(plain), std::string::npos);  // no workspace at all
  ASSERT_TRUE(MkdirAll(DocDir("M01-Setup")).has_value());
  EXPECT_NE(Initial(current).find(plain), std::string::npos);  // directories, no documents
  // One file at the mission level is enough to bring the section in, while the empty M01-Setup
  // directory still adds no line.
  WriteTextFile(LRDir() + "/milestones.json", "[]");
  EXPECT_NE(Initial(current).find("Description 1\n\n## Reference\n\n"
                                  "Workspace docs under .kestrom/lr/mis_20260101_0a0b0c0d/ "
                                  "(CLI-managed, read-only):\n\n- milestones.json\n\n###"),
            std::string::npos);
}

TEST_F(PromptBuilderTest, AcceptanceCriteriaNeedStrings) {
  Milestone current = MakeMilestone(0, "Setup", "PLANNING");
  // No list without at least one string may leave the heading behind. A bare string is not treated
  // as a list of one.
  for (const char* criteria : {"[1, null, {}]", "\"not a list\"", "[]"}) {
    current.Metadata["acceptance_criteria"] = Json::parse(criteria);
    EXPECT_EQ(Initial(current).find("Acceptance Criteria"), std::string::npos) << criteria;
  }
  // Blanks are not trimmed or skipped: " padded " keeps both of its spaces, and " " becomes a
  // bullet followed by two blanks.
  current.Metadata["acceptance_criteria"] = Json::parse(R"([" padded ", " "])");
  EXPECT_NE(Initial(current).find("Description 1\n\n### Acceptance Criteria\n\n-  padded \n-  \n\n"
                                  "### Quality"),
            std::string::npos);
}

TEST(SanitizeSlugTest, MatchesDirectoryNames) {
  // Slashes, backslashes, colons and blanks each become one dash, and neighbours are not merged,
  // so ": " gives two. The ends are cleaned after the cut to 30 characters: in the last case, 29
  // digits and a blank make 30, and the dash left at the end is removed, leaving 29. A name made
  // of separators alone ends up empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Auth: login/logout", "Auth--login-logout"},
      {"Setup ", "Setup"},
      {"a\\b:c d", "a-b-c-d"},
      {" / : ", ""},
      {"dots.and_more!", "dots.and_more!"},
      {"123456789012345678901234567890123", "123456789012345678901234567890"},
      {"12345678901234567890123456789 x", "12345678901234567890123456789"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeSlug(in), out) << in;
}

// Expected phase prompts, with no custom message.
const std::string kImplement = R"PROMPT(<system-notification>
Plan approved. Execute the implementation.

- Follow the approved plan step by step
- Do not deviate from scope without explicit reason
- When done, report: files created/modified, key decisions, any deviations from plan
</system-notification>

Plan approved. Starting implementation.
)PROMPT";

// Expected in two places: for the phase VERIFYING and for the verifier named "test". The two must
// stay identical.
const std::string kTest = R"PROMPT(<system-notification>
Implementation complete. Run the test verification phase, in this order:

1. Review the changed code for coverage gaps. If the project has coverage tooling (e.g. jest --coverage, pytest --cov, go test -cover), run it once to identify the most important gaps in the changed code
2. Add or update test code — unit tests AND regression tests — to cover those gaps. Derive each test's expected values from the milestone's acceptance criteria or the function's documented contract; do NOT obtain expected values by running the implementation and copying its output. Save test files to the project's test directory (follow existing conventions, or use tests/) so later milestones can reuse them
3. Run the project's full test suite once. Distinguish new failures from pre-existing ones; pre-existing failures unrelated to this milestone are not blocking
4. Run linting / type-checking if applicable

If the project has no test framework yet (e.g. a fresh repo built from scratch), set one up before writing tests: use vitest for JS/TS, pytest for Python, go test for Go, and playwright or vitest browser mode for browser-only code (single-file HTML with inline JS that cannot be imported). Installing test dependencies and creating config files (package.json, pyproject.toml, etc.) is test infrastructure work, not a business code change, and is allowed in this phase.

IMPORTANT: Do NOT modify business/production code in this phase. If you find issues in business code, report them — they will be fixed in the FIXING phase. Likewise, do NOT weaken, skip, xfail, comment out, or delete tests in order to make the suite green — a NEW failing test is the desired signal; leave it failing and report it.

IMPORTANT: Do NOT call @Reviewer or any code review subagent in this phase. Code review is a separate verifier phase. If there is genuinely no testable logic (e.g. a pure-styling milestone), declare 'no testable logic, test phase pass' and report it — do not substitute a code review for missing tests.

Report: coverage gaps addressed, test/regression files added, total tests run, pass/fail count, new vs pre-existing failures, and for each new failure whether it is a real defect (forward to FIX) or a test expectation that contradicted a specific acceptance criterion (which one).
</system-notification>

Starting verification: testing
)PROMPT";

const std::string kReview = R"PROMPT(<system-notification>
Run a code review using the @Reviewer subagent:

```
@Reviewer - review the current uncommitted changes.
```

IMPORTANT: Do NOT modify any code in this phase. Only invoke @Reviewer and report its findings.

When calling submit_code_review, include ALL findings from @Reviewer with all fields intact. Do not filter or omit any.
</system-notification>

Starting verification: code review
)PROMPT";

// The bracketed workspace and language hints are literal parts of the prompt; the builder does not
// fill them in.
const std::string kVisual = R"PROMPT(<system-notification>
Run a visual frontend verification using the @VisualReviewer subagent:

```
@VisualReviewer
<workspace>[current workspace absolute path]</workspace>
<language>[current language, e.g. zh or en]</language>
```

IMPORTANT: Do NOT modify any code in this phase. Only invoke @VisualReviewer and report its findings.

Based on the Verdict in @VisualReviewer's Markdown report:
- PASSED → report passed
- FAILED → report failed with a summary of P0/P1 findings
- INCONCLUSIVE → report the reason; do not auto-fail
</system-notification>

Starting verification: visual review
)PROMPT";

// Not a printf format: Generic swaps both %s for the verifier's name by plain text replacement.
const std::string kGenericVerifier = R"PROMPT(<system-notification>
Run the "%s" verification phase.

Review the acceptance criteria for this milestone and verify that the implementation satisfies them.
Report your findings clearly.
</system-notification>

Starting verification: %s
)PROMPT";

// The tests replace "%d/%d" as a unit, in the first line and in the last, so the two counts have
// to stay joined by the slash.
const std::string kFix = R"PROMPT(<system-notification>
Fix attempt %d/%d.

- The issues to fix come from this session's prior VERIFYING phase (test failures and/or @Reviewer findings) plus the LR Agent's instructions below
- Fix only those issues with minimal, targeted changes
- Do not refactor unrelated code
- Re-run tests after fixing to verify
</system-notification>

Fixing issues (attempt %d/%d)
)PROMPT";

// The named raw-string delimiter is needed here: the text contains "(none)" in quotes, and its
// bracket followed by a quote would end a literal without one.
const std::string kSummary = R"PROMPT(<system-notification>
Write a milestone summary describing what this milestone delivered. It will be read by engineers picking up later work on this codebase — assume they have zero prior context on what you just built.

Required sections (use these exact headings; write "(none)" if a section truly does not apply):

## What this milestone delivers
What was built and where it fits. 1-3 sentences of scope.

## Key files & APIs
Every file created or modified, one line each. For exported APIs / functions / types / hooks, give the signature and a one-line behavior note.

## Conventions & constraints
Naming patterns, validation rules, error-handling style, performance budgets, coupling boundaries — anything future work must respect.

## Known issues / deferred work
Anything not done in this milestone that future owners must be aware of.

Deliver the summary as your reply. Start directly with the first `## ` heading — no preamble, no closing remarks, no file writes. Be factual; no narrative or celebratory framing.
</system-notification>

Starting: summary
)PROMPT";

// Supplies a milestone with one fix attempt used out of three and a mission, for the prompts after
// planning. Phase and Verify reach the two entry points of the builder with the same signature,
// which lets a single table of member pointers drive both.
class PhasePromptTest : public ::testing::Test {
 protected:
  PhasePromptTest() {
    milestone_.MilestoneID = "mst_20260101_00000001";
    milestone_.MissionID = kMissionID;
    milestone_.Complexity = "medium";
    milestone_.MaxFixAttempts = 3;
    milestone_.FixAttempts = 1;
    mission_.MissionID = kMissionID;
    mission_.Workspace = tmp_.Sub("ws");
  }
  // The store is created empty for each builder, so the expected prompts can depend on milestone_
  // and mission_ alone.
  PromptBuilder Builder() const {
    return NewPromptBuilder(milestone_, mission_,
                            StorageManager::NewStorageManagerWithBaseDir(tmp_.Sub("state")));
  }

 public:
  // Phase and Verify are public because the table below names them as &PhasePromptTest::Phase from
  // a class derived by TEST_F, and C++ does not let a derived class form such a pointer to a
  // protected member of its base.
  std::string Phase(std::string_view s, std::string_view custom = "") const {
    return Builder().BuildPhasePrompt(s, custom);
  }
  std::string Verify(std::string_view s, std::string_view custom = "") const {
    return Builder().BuildVerifyPhasePrompt(s, custom);
  }

 protected:
  TempDir tmp_;
  Milestone milestone_;
  Mission mission_;
};

std::string Generic(const std::string& name) { return ReplaceAll(kGenericVerifier, "%s", name); }

TEST_F(PhasePromptTest, EachPromptWithAndWithoutCustomMessage) {
  // The fixture's FixAttempts of 1 and MaxFixAttempts of 3 give 1/3.
  const std::string fix = ReplaceAll(kFix, "%d/%d", "1/3");
  const struct {
    std::string label;
    // Default arguments are not part of a member pointer's type, so the calls below must pass the
    // custom message even when it is empty.
    std::string (PhasePromptTest::*build)(std::string_view, std::string_view) const;
    std::string arg;
    std::string expected;
  } cases[] = {
      {"implementing", &PhasePromptTest::Phase, "IMPLEMENTING", kImplement},
      {"verifying", &PhasePromptTest::Phase, "VERIFYING", kTest},
      {"fixing", &PhasePromptTest::Phase, "FIXING", fix},
      {"summarizing", &PhasePromptTest::Phase, "SUMMARIZING", kSummary},
      {"test", &PhasePromptTest::Verify, "test", kTest},
      {"review", &PhasePromptTest::Verify, "review", kReview},
      {"visual", &PhasePromptTest::Verify, "visual", kVisual},
      {"Test", &PhasePromptTest::Verify, "Test", Generic("Test")},
      {"lint", &PhasePromptTest::Verify, "lint", Generic("lint")},
      {"empty", &PhasePromptTest::Verify, "", Generic("")},
  };
  // Verifier names are matched exactly: "Test" with a capital gets the generic text, as do the
  // unknown "lint" and the empty name.
  for (const auto& c : cases) {
    // An empty message must add nothing, not even the empty line that precedes a real one.
    EXPECT_EQ((this->*c.build)(c.arg, ""), c.expected) << c.label;
    EXPECT_EQ((this->*c.build)(c.arg, "Focus on the parser."),
              c.expected + "\nFocus on the parser.\n")
        << c.label;
    EXPECT_EQ((this->*c.build)(c.arg, "ends in a break\n"), c.expected + "\nends in a break\n\n")
        << c.label;
  }
  // Checks the expected text itself: with an empty name the quotes remain as a pair.
  EXPECT_NE(Generic("").find("Run the \"\" verification phase.\n\n"), std::string::npos);
}

TEST_F(PhasePromptTest, FallbackIgnoresCustomMessage) {
  // Phase names are case-sensitive, so "implementing" lands in the fallback along with phases that
  // have no prompt of their own. The name is echoed unchanged, and an empty one leaves a blank
  // after the colon.
  for (const char* s : {"PLANNING", "COMPLETED", "implementing", ""}) {
    EXPECT_EQ(Phase(s, "ignored"),
              std::string("## Phase: ") + s + "\n\nProceed with this phase.\n");
  }
}

TEST_F(PhasePromptTest, FixPromptCountsAgainstEffectiveBudget) {
  milestone_.Complexity = "high";
  // With no explicit limit, the budget follows from the complexity: "high" gives 4, so two
  // attempts read 2/4. A limit above zero takes precedence, as the 7 below shows.
  milestone_.MaxFixAttempts = 0;
  milestone_.FixAttempts = 2;
  EXPECT_EQ(Phase("FIXING"), ReplaceAll(kFix, "%d/%d", "2/4"));
  milestone_.MaxFixAttempts = 7;
  EXPECT_EQ(Phase("FIXING"), ReplaceAll(kFix, "%d/%d", "2/7"));
}

}  // namespace
}  // namespace kestrom::lr::context
