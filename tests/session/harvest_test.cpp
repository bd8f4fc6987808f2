// Harvesting plans and summaries from scripted message lists, and the text extractors.
#include "kestrom-lr/session/harvest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom-lr/session/creator.h"
#include "tests/session/session_fixture.h"

namespace kestrom::lr::session {
namespace {

using testing::TryReadTextFile;
using testing::WriteTextFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// These tests check the text extractors against tables of inputs and expected results, then drive
// SessionCreator's AutoSavePlan and AutoSaveSummary over scripted message lists. A harvest asks
// for the messages of the session's task, searches the answer newest first, stores the text it
// finds in milestone_ and writes it to a document under DocDir(). When nothing usable turns up it
// warns on stderr and leaves the milestone as it was. The tests share the fixture's mission_,
// milestone_ and service_, and service_ hands out its queued replies in order, so replies must be
// queued before the harvest that consumes them.
std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  // The final size is known up front, 5 * 200000 = 1000000 bytes for the longest "word " row, so
  // the appends never reallocate.
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// The rows pin down where a trailing block begins and ends. It starts at the last opening tag that
// still has a closing tag after it and runs to the final closing tag:
// "<summary>x</summary>y</summary>" goes completely, while "a <summary>b <summary>c</summary>
// d</summary>" loses just the part from the inner opening tag. Removal repeats while the remaining
// text again ends in a block, and trailing white space is trimmed even when no block was found.
TEST(StripTrailingStatusSummaryTest, Table) {
  // One MiB of plain characters, used once as the body of a block and once as the text in front of
  // unmatched closing tags. Such sizes expose a matcher that recurses per character or rescans
  // from every tag.
  const std::string big(1 << 20, 'a');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"Done.\n\n<summary>status</summary>\n", "Done."},
      // Only trailing blocks go; text between blocks stays.
      {"A <summary>1</summary> middle <summary>2</summary>", "A <summary>1</summary> middle"},
      {"A\n<summary>1</summary>\n\n<summary>2</summary>\n", "A"},
      // A Markdown details element earlier in the text keeps every section after it.
      {"## Changes\n<details><summary>Files</summary>\n\n- a.cpp\n</details>\n\n## Risks\nNone."
       "\n\n<summary>status: done</summary>\n",
       "## Changes\n<details><summary>Files</summary>\n\n- a.cpp\n</details>\n\n## Risks\nNone."},
      // A summary element that ends the text is taken for a status block.
      {"<details><summary>Files</summary>", "<details>"},
      {"Text <summary>x</summary> more text", "Text <summary>x</summary> more text"},
      {"Text <summary>x</summary> more text \t\r\n", "Text <summary>x</summary> more text"},
      {"<summary>only</summary>", ""},
      {" \n<summary>a\nb\n</summary> \r\n", ""},
      {"<summary></summary>", ""},
      {"No tags\r\n \t", "No tags"},
      {"a</summary>", "a</summary>"},
      {"a</summary> <summary>b</summary>", "a</summary>"},
      {"x <summary>a</summary", "x <summary>a</summary"},
      {"x <summary>a</summary>\f", "x"},
      // \v is not white space for the pattern, nor for the final trim.
      {"x <summary>a</summary>\v", "x <summary>a</summary>\v"},
      {"keep\v <summary>a</summary>", "keep\v"},
      {"a <summary>b <summary>c</summary> d</summary>", "a <summary>b"},
      {"<summary>x</summary>y</summary>", ""},
      {"a <SUMMARY>b</SUMMARY>", "a <SUMMARY>b</SUMMARY>"},
      {"Résumé ✓\n<summary>état</summary>", "Résumé ✓"},
      {"", ""},
      // Long texts.
      {Repeat("word ", 200000) + "<summary>s</summary>", Repeat("word ", 199999) + "word"},
      {Repeat("<summary>x</summary> ", 100000) + "end",
       Repeat("<summary>x</summary> ", 100000) + "end"},
      {Repeat("<summary>", 100000) + Repeat("</summary>", 100000), Repeat("<summary>", 99999)},
      {"keep" + Repeat("\n<summary>x</summary>", 100000), "keep"},
      {"prefix" + std::string(200000, '\n') + "<summary>" + big + "</summary>" +
           std::string(200000, ' '),
       "prefix"},
      {big + Repeat(" </summary>", 100000), big + Repeat(" </summary>", 100000)},
  };
  // Inputs reach more than a megabyte, so a failure prints the first 80 bytes and the total size
  // instead of the whole text.
  for (const auto& c : cases) {
    EXPECT_EQ(stripTrailingStatusSummary(c.in), c.want)
        << "input: " << c.in.substr(0, 80) << " (" << c.in.size() << " bytes)";
  }
}

// A block counts when its type is "tool_use", its name is exactly "submit_plan" and its input is
// an object. A non-empty string in "content" wins over "plan"; an empty or non-string "content"
// falls back to "plan". The first block that yields text decides, so "first" beats "second", and a
// body of any other shape in the table gives an empty string instead of an error.
TEST(ExtractPlanFromBodyTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message": {"content": [{"type": "tool_use", "name": "submit_plan",
          "input": {"content": "C", "plan": "P"}}]}})",
       "C"},
      {R"({"message": {"content": [{"type": "tool_use", "name": "submit_plan",
          "input": {"content": "", "plan": "P"}}]}})",
       "P"},
      {R"({"message": {"content": [{"type": "tool_use", "name": "submit_plan",
          "input": {"content": 5, "plan": "P"}}]}})",
       "P"},
      {R"({"message": {"content": [{"type": "tool_use", "name": "submit_plan_v2",
          "input": {"content": "C"}}]}})",
       ""},
      {R"({"message": {"content": [{"type": "text", "name": "submit_plan",
          "input": {"content": "C"}}]}})",
       ""},
      {R"({"message": {"content": ["x", {"type": "tool_use", "name": "submit_plan", "input": "C"},
          {"type": "tool_use", "name": "submit_plan", "input": {"content": "", "plan": ""}},
          {"type": "tool_use", "name": "submit_plan", "input": {"plan": "first"}},
          {"type": "tool_use", "name": "submit_plan", "input": {"plan": "second"}}]}})",
       "first"},
      {R"({"message": {"content": {"type": "tool_use"}}})", ""},
      {R"({"message": "text"})", ""},
      {R"({"content": [{"type": "tool_use", "name": "submit_plan", "input": {"plan": "P"}}]})", ""},
      {R"("body")", ""},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(extractPlanFromBody(Json::parse(body)), want) << body;
  }
}

// Text blocks are joined with a blank line and are not trimmed: "A\n", the separator "\n\n" and
// "B" give "A\n\n\nB". Blocks with another type, an empty or non-string text, and entries that are
// not objects are skipped without leaving a separator behind. The type is compared
// case-sensitively, so "TEXT" does not count.
TEST(ExtractTextFromBodyTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message": {"content": [{"type": "text", "text": "A"},
          {"type": "text", "text": "B"}]}})",
       "A\n\nB"},
      {R"({"message": {"content": [{"type": "text", "text": "A\n"}, {"type": "tool_use"},
          {"type": "text", "text": ""}, {"type": "TEXT", "text": "no"},
          {"type": "text", "text": 3}, 7, {"type": "text", "text": "B"}]}})",
       "A\n\n\nB"},
      {R"({"message": {"content": [{"type": "tool_use", "name": "submit_plan"}]}})", ""},
      {R"({"message": {"content": []}})", ""},
      {R"([])", ""},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(extractTextFromBody(Json::parse(body)), want) << body;
  }
}

// An agent message with the given content blocks.
Json Message(Json blocks) {
  // The extractors look for the blocks under body.message.content, so this nesting has to match
  // theirs.
  return Json{{"body", {{"message", {{"content", std::move(blocks)}}}}}};
}
Json TextMessage(const std::string& text) {
  // Json::array keeps the content a list even with a single block; the plan table above shows that
  // a bare object in its place yields nothing.
  return Message(Json::array({{{"type", "text"}, {"text", text}}}));
}
Json PlanMessage(const std::string& plan) {
  // The text goes into "content", the field the plan extractor prefers over "plan".
  return Message(Json::array(
      {{{"type", "tool_use"}, {"name", "submit_plan"}, {"input", {{"content", plan}}}}}));
}
// The tests list messages newest first, as "--order desc" promises. The scripted service returns
// the list as it stands, without applying the flags of the request.
Json Messages(std::vector<Json> list) { return Json{{"messages", Json(std::move(list))}}; }

// Compared with the recorded call as a whole, so a flag that is added, dropped or moved fails the
// tests that use it. The limit of 10 is also the depth to which a plan is searched.
const Argv kPlanListArgv = {"message", "list",    "--task-id", "t1",      "--source",
                            "agent",   "--order", "desc",      "--limit", "10"};
// The same request as for a plan, but a summary is searched in the five newest messages.
const Argv kSummaryListArgv = {"message", "list",    "--task-id", "t1",      "--source",
                               "agent",   "--order", "desc",      "--limit", "5"};

class HarvestTest : public SessionTest {
 protected:
  // Each call builds a fresh creator over the fixture's mission and milestone. What one harvest
  // leaves for the next, or for the assertions, is therefore found in milestone_ and not in the
  // creator.
  SessionCreator Creator() { return SessionCreator(mission_, milestone_, ""); }
};

// Index 9 is the tenth newest message and the last one that may be used. The plan sits exactly
// there, behind chatter and a malformed message, with an older plan just past the limit.
TEST_F(HarvestTest, PlanFromTheTenNewestAgentMessages) {
  AddSession("plan", "t1");
  // Every field differs from what the harvest should leave, so the assertions below show that the
  // whole plan is replaced and not just its text.
  milestone_.Plan = state::MilestonePlan{"old", false, std::vector<std::string>{"a.cc"}, "x"};
  std::vector<Json> list(11, TextMessage("chatter"));
  list[10] = PlanMessage("too old");
  list[9] = PlanMessage("# Plan\n\n1. Do it\n");
  // A body that is not an object must be passed over, or the search would stop one message short
  // of the plan.
  list[8] = Json{{"body", "not an object"}};
  service_.ReplyJson(Messages(list));

  // Capturing must start before the harvest, and reading the captured text ends it. An empty
  // result proves that the malformed message caused no warning.
  CaptureStderr();
  Creator().AutoSavePlan();
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(service_.calls, std::vector<Argv>{kPlanListArgv});
  ASSERT_TRUE(milestone_.Plan.has_value());
  EXPECT_EQ(milestone_.Plan->Content, "# Plan\n\n1. Do it\n");
  EXPECT_TRUE(milestone_.Plan->Approved);
  // The file list belonged to the old plan, so it must not survive next to the new text.
  EXPECT_FALSE(milestone_.Plan->FilesToChange.has_value());
  EXPECT_EQ(milestone_.Plan->CreatedAt, "2026-03-04T05:06:07Z");
  // The document holds the plan byte for byte, including its final newline.
  EXPECT_EQ(TryReadTextFile(DocDir() + "/plan.md"), "# Plan\n\n1. Do it\n");
}

TEST_F(HarvestTest, PlanInTheEleventhNewestMessageIsNotFound) {
  AddSession("plan", "t1");
  // A later session in another phase must not attract the search: the request and the warning
  // below both name t1.
  AddSession("IMPLEMENTING", "t2");
  std::vector<Json> list(11, TextMessage("chatter"));
  list[10] = PlanMessage("too old");
  // Even a service that ignores --limit must not widen the search.
  service_.ReplyJson(Messages(list));

  CaptureStderr();
  Creator().AutoSavePlan();
  EXPECT_EQ(GetCapturedStderr(), "Warning: could not extract plan from session t1\n");
  EXPECT_EQ(service_.calls, std::vector<Argv>{kPlanListArgv});
  // The milestone had no plan before, and a failed search must not leave an empty one behind.
  EXPECT_FALSE(milestone_.Plan.has_value());
  EXPECT_EQ(TryReadTextFile(DocDir() + "/plan.md"), std::nullopt);
}

TEST_F(HarvestTest, NewestSubmittedPlanWins) {
  AddSession("plan", "t1");
  // The messages carry no times, so their position in the list alone decides which plan is newer.
  service_.ReplyJson(Messages({TextMessage("done"), PlanMessage("newer"), PlanMessage("older")}));
  Creator().AutoSavePlan();
  ASSERT_TRUE(milestone_.Plan.has_value());
  EXPECT_EQ(milestone_.Plan->Content, "newer");
}

// A failed listing produces two lines: the cause first, then the same "could not extract" warning
// that an unsuccessful search gives.
TEST_F(HarvestTest, ListFailureWarnsTwice) {
  AddSession("plan", "t1");
  // The first reply, taken by AutoSavePlan, is a service that answered with exit code 1 and an
  // error text.
  service_.Reply({"", "task t1 not found", 1});
  // The second reply, taken by AutoSaveSummary, is a failure of the connection itself. Its exit
  // code is 0, so the error text has to be looked at before the code.
  service_.Reply({"", "", 0, "connect: no such file"});
  CaptureStderr();
  Creator().AutoSavePlan();
  Creator().AutoSaveSummary();
  EXPECT_EQ(GetCapturedStderr(),
            "Warning: message list failed: kestrom task IPC exited with code 1: task t1 not "
            "found\n"
            "Warning: could not extract plan from session t1\n"
            "Warning: message list failed: kestrom task IPC failed: connect: no such file\n"
            "Warning: could not extract summary from session t1\n");
  EXPECT_FALSE(milestone_.Plan.has_value());
  EXPECT_FALSE(milestone_.OutputSummary.has_value());
}

TEST_F(HarvestTest, UnwritableDocumentKeepsHarvestedText) {
  AddSession("plan", "t1");
  // The workspace becomes a regular file, so no directory can be created beneath it. Unlike a
  // removed write permission, this also fails for root.
  WriteTextFile(tmp_.Sub("not-a-dir"), "file");
  mission_.Workspace = tmp_.Sub("not-a-dir");
  service_.ReplyJson(Messages({PlanMessage("P")}));
  service_.ReplyJson(Messages({TextMessage("S")}));
  CaptureStderr();
  Creator().AutoSavePlan();
  Creator().AutoSaveSummary();
  const std::string err = GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The rest of the message is the system's wording and is not compared.
  EXPECT_EQ(err.rfind("Warning: failed to save plan doc: create doc dir: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nWarning: failed to save summary.md: create doc dir: "), std::string::npos)
      << err;
  ASSERT_TRUE(milestone_.Plan.has_value());
  // The record in memory is filled although the document could not be written, so a failed write
  // does not lose the text.
  EXPECT_EQ(milestone_.Plan->Content, "P");
  EXPECT_EQ(milestone_.OutputSummary, "S");
}

// A text whose record could not be read back once stored (each "<" takes six bytes there) is a
// warning, and the milestone keeps what it had (the summary goes the same way).
TEST_F(HarvestTest, ATextTooLargeForTheRecordIsNotStored) {
  AddSession("plan", "t1");
  milestone_.Plan = state::MilestonePlan{"old", false, std::nullopt, "x"};
  // 23 * 2^19 is 12058624 characters; at six bytes each they take 72351744 bytes, exactly 69 MiB,
  // although the raw text is only 11.5 MiB.
  const std::string huge((std::size_t{23} << 19), '<');
  service_.ReplyJson(Messages({PlanMessage(huge)}));
  CaptureStderr();
  Creator().AutoSavePlan();
  const std::string err = GetCapturedStderr();
  const std::string id = milestone_.MilestoneID;
  // The size named after this prefix is left out of the comparison, and failure output is cut to
  // 500 bytes in case the message is long.
  EXPECT_EQ(err.rfind("Warning: harvested plan of milestone " + id + " not stored: milestone " +
                          id + ": the record would be ",
                      0),
            0u)
      << err.substr(0, 500);
  EXPECT_NE(err.find("shorten its \"plan.content\""), std::string::npos) << err.substr(0, 500);
  ASSERT_TRUE(milestone_.Plan.has_value());
  EXPECT_EQ(milestone_.Plan->Content, "old");
  // No document appears for the refused text, so plan.md cannot disagree with the plan still in
  // the milestone.
  EXPECT_FALSE(TryReadTextFile(DocDir() + "/plan.md").has_value());
}

TEST_F(HarvestTest, SummaryJoinsTextBlocks) {
  AddSession("plan", "t1");
  service_.ReplyJson(Messages(
      {Message(Json::array({{{"type", "text"}, {"text", "A"}}, {{"type", "text"}, {"text", "B"}}})),
       TextMessage("older")}));
  CaptureStderr();
  Creator().AutoSaveSummary();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(service_.calls, std::vector<Argv>{kSummaryListArgv});
  EXPECT_EQ(milestone_.OutputSummary, "A\n\nB");
  EXPECT_EQ(TryReadTextFile(DocDir() + "/summary.md"), "A\n\nB");
}

// The first message is empty once its status block is stripped and the second has no text block,
// so the third supplies the summary, without its own status block. The search ends there and
// "oldest" is not reached.
TEST_F(HarvestTest, StatusBlockOnlyFallsThroughToOlderMessage) {
  AddSession("plan", "t1");
  service_.ReplyJson(
      Messages({TextMessage("\n<summary>status: done</summary>\n"), PlanMessage("not text"),
                TextMessage("## What this milestone delivers\nStorage.\n\n"
                            "<summary>status</summary>\n"),
                TextMessage("oldest")}));
  Creator().AutoSaveSummary();
  EXPECT_EQ(milestone_.OutputSummary, "## What this milestone delivers\nStorage.");
  EXPECT_EQ(TryReadTextFile(DocDir() + "/summary.md"), "## What this milestone delivers\nStorage.");
}

TEST_F(HarvestTest, NoSummaryInTheFiveNewestMessages) {
  AddSession("plan", "t1");
  milestone_.OutputSummary = "kept";
  // Five messages that strip to nothing use up the whole search depth; the sixth has real text but
  // lies beyond it.
  std::vector<Json> list(5, TextMessage("<summary>x</summary>"));
  list.push_back(TextMessage("sixth"));
  service_.ReplyJson(Messages(list));
  CaptureStderr();
  Creator().AutoSaveSummary();
  EXPECT_EQ(GetCapturedStderr(), "Warning: could not extract summary from session t1\n");
  // An unsuccessful search keeps the earlier summary and does not clear it.
  EXPECT_EQ(milestone_.OutputSummary, "kept");
  EXPECT_EQ(TryReadTextFile(DocDir() + "/summary.md"), std::nullopt);
}

TEST_F(HarvestTest, NothingWithoutSession) {
  CaptureStderr();
  Creator().AutoSavePlan();
  Creator().AutoSaveSummary();
  // The first pair of calls runs without an added session, the second without any session list at
  // all. Both must stay silent and send no request.
  milestone_.Sessions.reset();
  Creator().AutoSavePlan();
  Creator().AutoSaveSummary();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(service_.calls.empty());
}

}  // namespace
}  // namespace kestrom::lr::session
