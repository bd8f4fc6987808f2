// The front end through the real binary: exit statuses, the stdout/stderr split and exact texts.
#include <gtest/gtest.h>

#include <string>

#include "kestrom-lr/version.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing {
namespace {

using CliTest = LrEnv;

// Two tests compare stderr with this text byte for byte, so a change to a flag, default or column
// must be made here too. The description column follows the longest entry, --lr-agent-session-id
// string. Adjacent literals join, so the text about child callbacks is one line of output.
const char kMissionCreateUsage[] =
    "Usage:\n"
    "  kestrom-lr mission create [flags]\n"
    "\n"
    "Flags:\n"
    "      --description string           Mission description\n"
    "  -h, --help                         help for create\n"
    "      --json                         Output in JSON format\n"
    "      --lr-agent-session-id string   LR Agent's session ID (required; routes child "
    "callbacks back to the LR session)\n"
    "      --no-gitignore                 Skip appending .kestrom/lr/ to workspace .gitignore\n"
    "      --timeout int                  Timeout in seconds (default 86400)\n"
    "      --workspace string             Project workspace path (default \".\")\n";

// The expected label comes from the VersionText linked into the test, so test and binary must
// carry the same label. The flag prints it after the program name, the command prints it bare.
TEST_F(CliTest, VersionFlagAndCommand) {
  ASSERT_TRUE(lr::VersionText().starts_with("2.4.2"));
  RunResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "kestrom-lr version " + lr::VersionText() + "\n");
  EXPECT_EQ(r.err, "");

  r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, lr::VersionText() + "\n");
  EXPECT_EQ(r.err, "");
}

// The session ID is left out while --description is given, so the required-flag check is what
// stops the run.
TEST_F(CliTest, MissingRequiredFlagFailsBeforeTheHandler) {
  const RunResult r = Run({"mission", "create", "--description", "x"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  const std::string message = "required flag(s) \"lr-agent-session-id\" not set";
  // The message appears twice: first after "Error: " and ahead of the usage, then alone at the
  // end. Execute writes the first part, as parser_test.cpp shows; the bare last line comes on top
  // of it in the real program.
  EXPECT_EQ(r.err, "Error: " + message + "\n" + kMissionCreateUsage + "\n" + message + "\n");
  // Nothing was created.
  EXPECT_FALSE(TryReadTextFile(StateDir()).has_value());
}

// --passed takes a value in the --passed=false form alone. Here it stands bare, false is left over
// as a positional, and this command refuses positionals. The flag is hidden, so the usage below
// does not list it.
TEST_F(CliTest, PassedWithSeparateValueIsAStrayPositional) {
  const RunResult r = Run({"milestone", "update-verification", "--milestone-id", "m", "--type",
                           "test", "--passed", "false"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  const std::string message =
      "unknown command \"false\" for \"kestrom-lr milestone update-verification\"";
  EXPECT_EQ(r.err,
            "Error: " + message +
                "\n"
                "Usage:\n"
                "  kestrom-lr milestone update-verification [flags]\n"
                "\n"
                "Flags:\n"
                "  -h, --help                  help for update-verification\n"
                "      --json                  Output in JSON format\n"
                "      --milestone-id string   Milestone ID\n"
                "      --result string         Verification result: passed or failed (required)\n"
                "      --type string           Verification type: test or review\n"
                "\n" +
                message + "\n");
}

TEST_F(CliTest, GroupHelpListsSubcommandsAlphabetically) {
  const std::string help =
      "Create, query, and manage LR Agent milestones.\n"
      "\n"
      "Usage:\n"
      "  kestrom-lr milestone [command]\n"
      "\n"
      "Available Commands:\n"
      "  create              Create a standalone milestone (debug only; agents must use mission "
      "set-milestones / add-milestone)\n"
      "  list                List milestones for a mission\n"
      "  retry               Send a failed or lost milestone back to PENDING with a fresh fix "
      "budget\n"
      "  status              Get milestone status\n"
      "  transition          Transition milestone state\n"
      "  update-plan         Update milestone plan\n"
      "  update-verification Update verification status\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for milestone\n"
      "\n"
      "Use \"kestrom-lr milestone [command] --help\" for more information about a command.\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"milestone"}, {"milestone", "--help"}, {"help", "milestone"}}) {
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, RootHelpShowsEveryTopLevelCommand) {
  const RunResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(
      r.out,
      "CLI tool for managing LR Agent missions and milestones with state machine "
      "orchestration.\n"
      "\n"
      "Usage:\n"
      "  kestrom-lr [command]\n"
      "\n"
      "Available Commands:\n"
      "  completion  Generate a shell completion script\n"
      "  context     Inspect milestone context and session info\n"
      "  doctor      Check missions for inconsistent or leftover state (and repair it)\n"
      "  gate        Gate rule checks\n"
      "  help        Help about any command\n"
      "  mcp         Serve the mission tools over the Model Context Protocol on stdin/stdout\n"
      "  message     Manage child task messages and pending states\n"
      "  milestone   Manage milestones\n"
      "  mission     Manage missions\n"
      "  version     Print the kestrom-lr version\n"
      "\n"
      "Flags:\n"
      "  -h, --help      help for kestrom-lr\n"
      "  -v, --version   version for kestrom-lr\n"
      "\n"
      "Use \"kestrom-lr [command] --help\" for more information about a command.\n");
}

// --help is answered before required flags are checked, so status 0 needs neither --index nor
// --mission-id. The long text stands at the head.
TEST_F(CliTest, LeafHelpShowsLongTextAndSucceedsWithoutRequiredFlags) {
  const RunResult r = Run({"mission", "remove-milestone", "--help"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Debug helper. In the standard 9.3 flow the agent edits\n"
            ".kestrom/lr/<mid>/milestones.json directly and runs mission approve-plan;\n"
            "remove-milestone is kept for ad-hoc state surgery only.\n"
            "\n"
            "Usage:\n"
            "  kestrom-lr mission remove-milestone [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                help for remove-milestone\n"
            "      --index int           0-based index of milestone to remove (default -1)\n"
            "      --json                Output in JSON format\n"
            "      --mission-id string   Mission ID\n");
}

// An unknown command prints a pointer to --help, while a bad flag prints the usage of the command
// it was given to.
TEST_F(CliTest, UnknownCommandsAndFlags) {
  RunResult r = Run({"x"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"x\" for \"kestrom-lr\"\n"
            "Run 'kestrom-lr --help' for usage.\n"
            "unknown command \"x\" for \"kestrom-lr\"\n");

  r = Run({"mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--foo"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Error: unknown flag: --foo\n") + kMissionCreateUsage +
                       "\nunknown flag: --foo\n");

  // The list is split before conversion, so the message quotes both the whole argument 1,x and the
  // element x that failed. Just the start of stderr is compared here.
  r = Run({"mission", "add-milestone", "--depends-on", "1,x"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_TRUE(r.err.starts_with(
      "Error: invalid argument \"1,x\" for \"--depends-on\" flag: \"x\" is not an integer\n"))
      << r.err;
}

// On Linux, /dev/full fails each write with ENOSPC. The binary's path is passed as $0, which keeps
// it out of the script text, and exec replaces the shell, so the exit status is the binary's own.
TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
  const RunResult r = RunCommand({"/bin/sh", "-c", "exec \"$0\" version >/dev/full", LrBinary()});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.err, "Error: write stdout: no space left on device\n");
}

}  // namespace
}  // namespace kestrom::testing
