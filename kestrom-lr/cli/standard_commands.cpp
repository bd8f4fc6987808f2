/*
 * Registers the built-in commands on a root and implements their actions. The help and __complete
 * actions reach the tree through the invocation's Root(), so no pointer to it is stored here. The
 * completion subcommands are made from one table by AddShell and differ just in their rows, while
 * the candidates that __complete prints come from Complete.
 */
#include "kestrom-lr/cli/standard_commands.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "kestrom-lr/cli/completion.h"
#include "kestrom-lr/cli/help.h"

namespace kestrom::lr::cli {

namespace {

// Follows the words down from the root one child at a time; with no words the root's own help is
// shown. An unknown topic is answered on out with the root's usage and counts as success.
Result<void> RunHelp(const Invocation& invocation) {
  Command& root = invocation.command.Root();
  const Command* topic = &root;
  for (const std::string& word : invocation.flags.Args()) {
    topic = topic->FindChild(word);
    if (topic == nullptr) {
      invocation.out << "Unknown help topic " << Quote(Join(invocation.flags.Args(), " ")) << "\n"
                     << UsageText(root);
      return {};
    }
  }
  invocation.out << HelpText(*topic);
  return {};
}

// The last word is the one being completed and the words before it are its context: "completion
// ba" calls Complete with {"completion"} and "ba". Each candidate goes on its own line, with a tab
// and the description just when there is one.
Result<void> RunComplete(const Invocation& invocation) {
  std::vector<std::string> words = invocation.flags.Args();
  std::string current;
  if (!words.empty()) {
    current = words.back();
    words.pop_back();
  }
  for (const Candidate& candidate : Complete(invocation.command.Root(), words, current)) {
    invocation.out << candidate.value;
    if (!candidate.description.empty()) invocation.out << '\t' << candidate.description;
    invocation.out << '\n';
  }
  return {};
}

// Both load texts are fmt patterns that receive the program name, so a literal brace has to be
// doubled: "${{fpath[1]}}" prints as "${fpath[1]}".
struct Shell {
  const char* name;
  std::string (*script)(std::string_view program);
  const char* load_now;
  const char* load_always;
};

void AddShell(Command& completion, const std::string& program, const Shell& shell) {
  // The load patterns are known just at run time, hence fmt::runtime. They are filled in first and
  // passed as arguments, so braces left in them are not read as placeholders.
  const std::string long_text = fmt::format(
      "Print the {0} completion script for {1}.\n\n"
      "To load completions in the current shell session:\n\n\t{2}\n\n"
      "To load completions for every new session:\n\n\t{3}\n",
      shell.name, program, fmt::format(fmt::runtime(shell.load_now), program),
      fmt::format(fmt::runtime(shell.load_always), program));
  // The action outlives the table row, which is local to AddStandardCommands. It therefore
  // captures copies of the function pointer and the program name, not a reference to shell.
  auto script = shell.script;
  completion
      .Add(shell.name, fmt::format("Generate the completion script for {}", shell.name), long_text)
      .SetPositionals(Positionals::kRefuse)
      .RunAction([script, program](const Invocation& invocation) -> Result<void> {
        invocation.out << script(program);
        return {};
      });
}

}  // namespace

void AddStandardCommands(Command& root) {
  const std::string program = root.name();

  root.Add(
      "completion", "Generate a shell completion script",
      fmt::format("Print a script that makes the shell complete the commands and flags of {}.\n"
                  "See the help of each shell's subcommand for how to load it.",
                  program));
  Command& completion = *root.FindChild("completion");
  const Shell shells[] = {
      {"bash", BashCompletionScript, "source <({} completion bash)",
       "{0} completion bash > ~/.local/share/bash-completion/completions/{0}"},
      {"zsh", ZshCompletionScript, "source <({} completion zsh)",
       "{0} completion zsh > \"${{fpath[1]}}/_{0}\"   (with compinit enabled)"},
      {"fish", FishCompletionScript, "{} completion fish | source",
       "{0} completion fish > ~/.config/fish/completions/{0}.fish"},
      {"powershell", PowerShellCompletionScript,
       "{} completion powershell | Out-String | Invoke-Expression",
       "add the line above to your PowerShell profile"},
  };
  for (const Shell& shell : shells) AddShell(completion, program, shell);

  root.Add("help", "Help about any command",
           fmt::format("Show the help of any command.\n"
                       "Type {} help [path to command] for its full details.",
                       program))
      .SetArgsUsage("[command]")
      .RunAction(RunHelp);

  // Raw arguments matter here: a half-typed flag such as "--he" must reach RunComplete as a word
  // and not fail in ParseFlags.
  root.Add("__complete", "Print completion candidates for the words typed so far")
      .SetHidden(true)
      .SetRawArgs(true)
      .RunAction(RunComplete);
}

}  // namespace kestrom::lr::cli
