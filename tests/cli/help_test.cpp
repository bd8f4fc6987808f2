/*
 * Compares the help and usage texts with exact strings, using small command trees built by hand.
 * No command is run: the tests declare commands and flags out of order and check that rendering
 * sorts, pads and filters them.
 */
#include "kestrom-lr/cli/help.h"

#include <gtest/gtest.h>

#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::cli {
namespace {

// Gives the commands a handler to attach; these tests render help without executing it.
Result<void> Noop(const FlagValues&) { return {}; }

TEST(HelpTest, LeafListsVisibleFlagsAlphabeticallyWithTypesAndDefaults) {
  Command root("tool", "Tool");
  // Add returns the new command, so the chain nests leaf under grp. The reference points into
  // root's tree and is valid while root lives.
  Command& leaf =
      root.Add("grp", "Group").Add("leaf", "Short of leaf", "First line.\nSecond line.\n");
  // index and timeout show their defaults, but limit shows none because 0, like false and an empty
  // string, is left out. Nothing in the line for index marks it as required, and the hidden passed
  // has no line. The column follows the longest entry, --a-very-long-flag-name string.
  leaf.Run(Noop)
      .String("workspace", ".", "Workspace path")
      .Int("timeout", 86400, "Timeout in seconds")
      .Int("index", -1, "Index", {.required = true})
      .Int("limit", 0, "Limit")
      .Bool("json", false, "Output in JSON format")
      .StringList("files", "Files")
      .IntList("depends-on", "Indices")
      .String("passed", "", "Hidden alias", {.hidden = true, .bare_value = "true"})
      .String("a-very-long-flag-name", "", "Long");
  EXPECT_EQ(HelpText(leaf),
            "First line.\n"
            "Second line.\n"
            "\n"
            "Usage:\n"
            "  tool grp leaf [flags]\n"
            "\n"
            "Flags:\n"
            "      --a-very-long-flag-name string   Long\n"
            "      --depends-on ints                Indices\n"
            "      --files strings                  Files\n"
            "  -h, --help                           help for leaf\n"
            "      --index int                      Index (default -1)\n"
            "      --json                           Output in JSON format\n"
            "      --limit int                      Limit\n"
            "      --timeout int                    Timeout in seconds (default 86400)\n"
            "      --workspace string               Workspace path (default \".\")\n");
}

TEST(HelpTest, GroupListsSubcommandsAlphabeticallyAndPadsNames) {
  Command root("tool", "Tool short", "Tool long.");
  // A version gives the root its -v, --version line; the help of grp has none.
  root.SetVersion("1.0");
  Command& group = root.Add("grp", "Group short");
  group.Add("zeta", "Last attached first").Run(Noop);
  group.Add("remove-milestone", "Long name").Run(Noop);
  group.Add("alpha", "First").Run(Noop);
  group.Add("secret", "Hidden").Run(Noop).SetHidden(true);

  // No long text: the short text heads the help.
  EXPECT_EQ(HelpText(group),
            "Group short\n"
            "\n"
            "Usage:\n"
            "  tool grp [command]\n"
            "\n"
            "Available Commands:\n"
            "  alpha            First\n"
            "  remove-milestone Long name\n"
            "  zeta             Last attached first\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for grp\n"
            "\n"
            "Use \"tool grp [command] --help\" for more information about a command.\n");

  // Short names are padded to at least eleven columns.
  EXPECT_EQ(UsageText(root),
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  grp         Group short\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for tool\n"
            "  -v, --version   version for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

}  // namespace
}  // namespace kestrom::lr::cli
