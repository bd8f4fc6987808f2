/*
 * Exercises command-line completion at two levels. The table test calls Complete in-process with
 * the finished words and the word under the cursor, then compares the candidate values in order.
 * The script tests go through the built binary instead: its completion command prints a shell
 * script, bash sources that script, and the COMPREPLY it fills is read back as lines. A change in
 * the command tree can therefore show up in both halves, while a change in the script text shows
 * up in the second.
 */
#include "kestrom-lr/cli/completion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestrom-lr/cli/standard_commands.h"
#include "kestrom-lr/commands/tree.h"
#include "tests/support/lr_env.h"

namespace kestrom::lr::cli {
namespace {

// Keeps the order of the candidates, so the comparison against an expected list checks sorting as
// well as content.
std::vector<std::string> Values(const std::vector<Candidate>& candidates) {
  std::vector<std::string> values;
  values.reserve(candidates.size());
  for (const auto& candidate : candidates) values.push_back(candidate.value);
  return values;
}

// Command and flag names come back sorted, but the values of --phase keep the order test, review,
// visual, so value lists must not be sorted along with the names.
TEST(CompleteTest, OffersSubcommandsFlagsAndTheValuesAFlagAllows) {
  auto root = commands::BuildCommandTree(RunContext{});
  // Adds the completion and help commands, which the cases below expect among the root's
  // subcommands and which BuildCommandTree does not attach itself.
  AddStandardCommands(*root);
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    // The unfinished word at the cursor; empty means a new word is about to start.
    std::string current;
    Words expected;
  };
  // For the --flag=value form a candidate repeats the whole word: "--format=" yields
  // "--format=html", not "html". An unknown command yields an empty list, not an error.
  const Case cases[] = {
      {{}, "mi", {"milestone", "mission"}},
      {{},
       "",
       {"completion", "context", "doctor", "gate", "help", "message", "milestone", "mission",
        "version"}},
      {{}, "--v", {"--version"}},
      {{"mission"}, "s", {"show-plan", "status"}},
      {{"completion"}, "", {"bash", "fish", "powershell", "zsh"}},
      {{"help", "milestone"}, "update-", {"update-plan", "update-verification"}},
      {{"mission", "status"}, "--", {"--brief", "--help", "--json", "--mission-id"}},
      {{"mission"}, "rep", {"report"}},
      {{"mission", "report"}, "--", {"--format", "--help", "--json", "--mission-id", "--output"}},
      // Flags already given are not offered again; the hidden --passed never is.
      {{"milestone", "update-verification", "--type", "test", "--json"},
       "--",
       {"--help", "--milestone-id", "--result"}},
      {{"milestone", "update-verification"}, "--p", {}},
      // A list flag may be repeated.
      {{"milestone", "update-plan", "--files", "a"}, "--f", {"--files"}},
      // The word after a value-taking flag is its value: one of those the flag allows, or
      // nothing (file names) when it takes any.
      {{"mission", "create", "--workspace"}, "", {}},
      {{"milestone", "transition", "--to"}, "VER", {"VERIFYING"}},
      {{"milestone", "transition", "--phase"}, "", {"test", "review", "visual"}},
      {{"mission", "report"}, "--format=", {"--format=html", "--format=markdown"}},
      {{"milestone", "update-verification"}, "--result=f", {"--result=failed"}},
      {{"mission", "report"}, "--output=", {}},
      {{"mission", "create", "--json"}, "--t", {"--timeout"}},
      {{"nope"}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Values(Complete(*root, c.words, c.current)), c.expected)
        << ::testing::PrintToString(c.words) << " / " << c.current;
  }
}

class CompletionScriptTest : public kestrom::testing::LrEnv {
 protected:
  // Loads the bash script and completes the given command line (the last word is the one at the
  // cursor), returning COMPREPLY one entry per line.
  std::string BashComplete(const std::string& script, const std::string& words) {
    const std::string bin = kestrom::testing::LrBinary();
    // Put first on the PATH below, so the sourced script finds the binary under test by its bare
    // name.
    const std::string dir = bin.substr(0, bin.rfind('/'));
    const char* path = std::getenv("PATH");
    kestrom::testing::WriteTextFile(Root() + "/completion.bash", script);
    // The first argument after the -c text becomes $0, which carries the script path without
    // quoting it into the text. The words are pasted in as shell source, so '' makes an empty last
    // word. For "kestrom-lr mi" the array has two words and COMP_CWORD is 1. An empty COMPREPLY
    // still makes printf write one newline.
    auto r = RunCommand({"bash", "--norc", "--noprofile", "-c",
                         "source \"$0\" || exit 9\n"
                         "COMP_WORDS=(" +
                             words +
                             ")\n"
                             "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                             "COMP_LINE=\"${COMP_WORDS[*]}\"\n"
                             "_kestrom_lr_complete\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n",
                         Root() + "/completion.bash"},
                        std::nullopt, "",
                        {{"PATH", dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(r.exit_code, 0) << kestrom::testing::Describe(r);
    // Text on stderr would land in the middle of the user's prompt while completing.
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(CompletionScriptTest, BashScriptCompletesThroughTheBinary) {
  const auto script = Run({"completion", "bash"});
  // Stops here on failure, since the later steps source this output.
  ASSERT_EQ(script.exit_code, 0) << kestrom::testing::Describe(script);
  EXPECT_EQ(script.err, "");

  EXPECT_EQ(BashComplete(script.out, "kestrom-lr mi"), "milestone\nmission\n");
  EXPECT_EQ(BashComplete(script.out, "kestrom-lr mission create --no"), "--no-gitignore\n");
  // The t is taken as the value of --task-id, so the next word is completed as a flag again.
  EXPECT_EQ(BashComplete(script.out, "kestrom-lr message list --task-id t --o"), "--order\n");
  // A flag's value: no candidates, so bash falls back to file names.
  EXPECT_EQ(BashComplete(script.out, "kestrom-lr milestone update-plan --plan-file ''"), "\n");

  // The script registers itself for the program.
  kestrom::testing::WriteTextFile(Root() + "/c.bash", script.out);
  auto r = RunCommand(
      {"bash", "--norc", "-c", "source \"$0\" && complete -p kestrom-lr", Root() + "/c.bash"});
  // This is how bash prints back a registration; -o default in it is what turns an empty result
  // into file name completion.
  EXPECT_EQ(r.out, "complete -o default -F _kestrom_lr_complete kestrom-lr\n");
}

TEST_F(CompletionScriptTest, EveryShellGetsAScript) {
  // The entries ending in a newline pin the end of the registration line; the powershell one
  // matches only its beginning.
  const std::pair<std::string, std::string> shells[] = {
      {"bash", "complete -o default -F _kestrom_lr_complete kestrom-lr\n"},
      {"zsh", "compdef _kestrom_lr kestrom-lr\n"},
      {"fish", "complete -c kestrom-lr -f -a '(__kestrom_lr_candidates)'\n"},
      {"powershell", "Register-ArgumentCompleter -Native -CommandName 'kestrom-lr'"},
  };
  for (const auto& [shell, line] : shells) {
    const auto r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    EXPECT_NE(r.out.find(line), std::string::npos) << shell << ":\n" << r.out;
    // The scripts must refer to the __complete command, so the candidates come from the binary and
    // not from a list inside the script.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  const auto r = Run({"completion", "bash", "extra"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: unknown command \"extra\" for \"kestrom-lr completion bash\"\n"))
      << r.err;
}

}  // namespace
}  // namespace kestrom::lr::cli
