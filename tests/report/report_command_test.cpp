// mission report through the real binary: where it writes, what it prints, how it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/guide/next_step.h"
#include "kestrom-lr/report/escape.h"
#include "tests/report/report_fixture.h"
#include "tests/support/lr_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Plays the five-milestone running mission into the sandbox's state directory before each test,
// then runs the command on it and compares exit code, stdout, stderr and the files left behind.
// The records in the store are the only link between fixture and command, so a change to input_
// after SetUp has no effect on a run. No clock is fixed here, so text that quotes elapsed time
// needs a tolerance, as the next-step test gives it.
class ReportCommandTest : public LrEnv {
 protected:
  void SetUp() override {
    MissionBuilder b = RunningMission();
    // Must come before the copy into input_ and the write to the store: the command takes the
    // default output directory from the stored workspace, and docs_ expects it inside the sandbox
    // instead of the builder's /work/greet.
    b.input().mission.Workspace = Workspace();
    input_ = b.input();
    WriteToStore(input_, StateDir());
    mission_id_ = input_.mission.MissionID;
    docs_ = Workspace() + "/.kestrom/lr/" + mission_id_;
  }

  ReportInput input_;
  std::string mission_id_;
  std::string docs_;
};

TEST_F(ReportCommandTest, WritesHtmlIntoTheWorkspaceAndPrintsThePath) {
  RunResult r = Run({"mission", "report", "--mission-id", mission_id_});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Compared whole, so stdout holds the path and one newline and nothing else; a caller can use it
  // after dropping the last character.
  EXPECT_EQ(r.out, docs_ + "/report.html\n");
  EXPECT_EQ(r.err, "");
  const std::string html = ReadTextFile(docs_ + "/report.html");
  EXPECT_THAT(html, StartsWith("<!DOCTYPE html>\n"));
  // M2 is named <script>x</script> and its summary holds <b>bold</b>. Finding the escaped name
  // first proves that the hostile text reached the page, so the two absence checks below cannot
  // pass merely because it was left out.
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b>bold")));
}

TEST_F(ReportCommandTest, FormatsAndOutputs) {
  struct Case {
    std::vector<std::string> flags;
    std::string printed;  // stdout, or "" when stdout is the report
    std::string written;  // the file that must hold the report
    std::string starts;   // how the report begins
  };
  // A relative --output is resolved against the workspace, so r.html lands in Workspace(), while
  // an absolute path is used as given.
  const std::vector<Case> cases = {
      {{"--format", "markdown"},
       docs_ + "/report.md\n",
       docs_ + "/report.md",
       "# Mission report: "},
      {{"--output", "out/r.html"}, "", "", ""},  // a missing directory is an error, below
      {{"--output", "r.html"},
       Workspace() + "/r.html\n",
       Workspace() + "/r.html",
       "<!DOCTYPE html>"},
      {{"--format", "markdown", "--output", Root() + "/x.md"},
       Root() + "/x.md\n",
       Root() + "/x.md",
       "# Mission report: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mission", "report", "--mission-id", mission_id_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    // An empty printed selects the row that must fail: out/r.html names a directory that nothing
    // has created, and the command reports the write error instead of making it. That row has no
    // file to read, hence the continue.
    if (c.printed.empty()) {
      EXPECT_EQ(r.exit_code, 1) << Describe(r);
      EXPECT_THAT(r.err, HasSubstr("Error: write report: "));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, c.printed);
    EXPECT_THAT(ReadTextFile(c.written), StartsWith(c.starts));
  }
}

TEST_F(ReportCommandTest, StandardOutputGetsTheReportItself) {
  RunResult r = Run(
      {"mission", "report", "--mission-id", mission_id_, "--format", "markdown", "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("# Mission report: Build greet"));
  EXPECT_FALSE(TryReadTextFile(docs_ + "/report.md")) << "nothing is written to the workspace";
}

TEST_F(ReportCommandTest, JsonAnswersPathAndFormat) {
  RunResult r = Run({"mission", "report", "--mission-id", mission_id_, "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // The exact text pins the two-space indent, the alphabetical key order and the final newline as
  // well as the values.
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"format\": \"html\",\n    \"path\": \"" + docs_ +
                       "/report.html\"\n  },\n  \"success\": true\n}\n");
}

TEST_F(ReportCommandTest, Refusals) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // The first two rows name a mission that exists, so only the flags can cause the refusal. The
  // next two fail on loading: a well-formed id with no record, then an id that would climb out of
  // the state directory.
  const std::vector<Case> cases = {
      {{"--mission-id", mission_id_, "--format", "pdf"},
       "Error: invalid --format \"pdf\" (use html or markdown)"},
      {{"--mission-id", mission_id_, "--output", "-", "--json"},
       "Error: --output - cannot be combined with --json"},
      {{"--mission-id", "mis_20260301_ffffffff"}, "Error: load mission: read mission file: "},
      {{"--mission-id", "../x"}, "Error: load mission: "},
      {{}, "Error: required flag(s) \"mission-id\" not set"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mission", "report"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, because what follows, such as the detail after "read mission
    // file: ", is not fixed by the table.
    EXPECT_THAT(r.err, StartsWith(c.error));
  }
  // The rows with bad flags use the real mission, so this shows they were refused before a report
  // reached its default place.
  EXPECT_FALSE(TryReadTextFile(docs_ + "/report.html"));
}

TEST_F(ReportCommandTest, TornEventLineIsSkippedWithAWarning) {
  const std::string events = Home() + "/.kestrom/lr/" + mission_id_ + "/events.jsonl";
  const std::string log = ReadTextFile(events);
  // Cuts the record off inside a key and without a newline, as an interrupted append would leave
  // it.
  WriteTextFile(events, log + "{\"event_id\":\"evt_1\",\"timest");
  RunResult r = Run({"mission", "report", "--mission-id", mission_id_, "--format", "markdown"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_EQ(r.err, "Warning: events.jsonl line " + std::to_string(lines + 1) +
                       " is not a valid event; skipped\n");
  EXPECT_THAT(ReadTextFile(docs_ + "/report.md"), HasSubstr("| M1 Core greeting | COMPLETED |"));
}

// The mission's elapsed seconds as a text quotes them ("Mission timeout exceeded: 26659953s"),
// in order; masked replaces each figure by "<n>".
std::vector<long long> ElapsedFigures(const std::string& text, std::string* masked) {
  // Group 1 keeps the wording, with or without "not", so that masked texts still differ when one
  // says exceeded and the other does not; group 2 is the figure alone.
  static const std::regex figure("(timeout (?:not )?exceeded: )([0-9]+)s");
  std::vector<long long> figures;
  masked->clear();
  auto at = text.cbegin();
  // Each search resumes where the last match ended. "Mission timeout exceeded: 50s, stop" gives
  // the figure 50 and the masked text "Mission timeout exceeded: <n>s, stop"; the match consumes
  // the "s", so it is put back by hand.
  for (std::smatch m; std::regex_search(at, text.cend(), m, figure); at = m[0].second) {
    figures.push_back(std::stoll(m[2].str()));
    masked->append(at, m[0].first).append(m[1].str()).append("<n>s");
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  masked->append(at, text.cend());
  return figures;
}

// The panel's next step is what `mission next` answers, its command given as one shell line.
// Both texts quote the mission's elapsed seconds, read from the clock when each run looked:
// the report's figures may be later than next's by the time that passed between the two runs
// (and one for the rounding), never earlier; the rest of the text is the same.
TEST_F(ReportCommandTest, NextStepIsWhatMissionNextWouldDo) {
  const EnvOverrides test_mode = {{"KESTROM_LR_TEST_MODE", "1"}};
  // Taken before the first run and read again after the second, so passed is at least the time
  // between the two clock readings, with process start-up included.
  const auto started = std::chrono::steady_clock::now();
  RunResult next = Run({"mission", "next", "--mission-id", mission_id_, "--json"}, "", test_mode);
  ASSERT_EQ(next.exit_code, 0) << Describe(next);
  auto decoded = Decode(next.out);
  ASSERT_TRUE(decoded) << next.out;
  const Json& data = (*decoded)["data"];
  std::vector<std::string> argv;
  for (const Json& arg : data["command"]) argv.push_back(arg.get<std::string>());
  ASSERT_FALSE(argv.empty()) << next.out;

  RunResult r = Run(
      {"mission", "report", "--mission-id", mission_id_, "--format", "markdown", "--output", "-"},
      "", test_mode);
  const double passed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::size_t at = r.out.find("\n**Next step:** ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_LT(at, r.out.find("## Dependency graph")) << "the next step is in the panel";
  // The match begins at the newline before the line, hence at + 1. With that newline at 100 and
  // the next at 180, the line is the 79 characters from 101.
  const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  // Starts at the colon, leaving the label before it unchecked. Command and reason are escaped
  // separately, with the report's own function, since next answers them raw.
  const std::string expected = ": " + lr::report::EscapeMarkdownCell(lr::guide::CommandLine(argv)) +
                               ". " +
                               lr::report::EscapeMarkdownCell(data["reason"].get<std::string>());

  std::string masked_line;
  std::string masked_expected;
  const std::vector<long long> reported = ElapsedFigures(line, &masked_line);
  const std::vector<long long> answered = ElapsedFigures(expected, &masked_expected);
  EXPECT_THAT(masked_line, HasSubstr(masked_expected));
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the size of
  // one.
  ASSERT_EQ(reported.size(), answered.size()) << line << "\n" << expected;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_GE(reported[i], answered[i]) << line << "\n" << expected;
    // If next said 1000 and 0.4 s passed, the report may say 1000 or 1001, as the limit is 1001.4.
    EXPECT_LE(static_cast<double>(reported[i]), static_cast<double>(answered[i]) + passed + 1)
        << line << "\n"
        << expected;
  }
}

// The completion commit comes from the workspace history: the newest "M<n>: " commit of each
// completed milestone; other commits and milestones that did not complete show "—".
TEST_F(ReportCommandTest, CommitSubjectsComeFromTheWorkspaceHistory) {
  ASSERT_TRUE(InitGitRepo(Workspace(), true));
  // Committed oldest first, so the second M1 subject is the newer and must win. The subjects set
  // by the builder are never written to the store, so they cannot stand in for the history.
  for (const char* subject :
       {"Mission: baseline", "M1: Core greeting (first try)", "M1: Core greeting",
        "M2: <script>x</script>", "M3: Command line", "Unrelated work"}) {
    RunResult c = RunCommand({"git", "commit", "-q", "--allow-empty", "-m", subject});
    ASSERT_EQ(c.exit_code, 0) << Describe(c);
  }
  RunResult r = Run(
      {"mission", "report", "--mission-id", mission_id_, "--format", "markdown", "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::vector<std::string> commits;
  for (std::size_t pos = 0; (pos = r.out.find("| Commit | ", pos)) != std::string::npos;) {
    const std::size_t end = r.out.find(" |\n", pos);
    // 11 is the length of "| Commit | ", so this takes the cell's text up to the closing " |".
    commits.push_back(r.out.substr(pos + 11, end - pos - 11));
    pos = end;
  }
  // M3 has a matching commit but is still IMPLEMENTING, so it shows a dash like M4 and M5, which
  // have no commit at all.
  EXPECT_EQ(commits,
            (std::vector<std::string>{"M1: Core greeting", "M2: &lt;script&gt;x&lt;/script&gt;",
                                      "—", "—", "—"}));
}

}  // namespace
}  // namespace kestrom::testing::report
