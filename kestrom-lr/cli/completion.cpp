/*
 * Works out what can follow a partly typed command line, and generates the shell scripts that ask
 * for it. Complete replays the finished words through the command tree, tracking the current
 * command, the flags already given and any flag still waiting for its value, then uses that state
 * to choose candidates for the word under the cursor. Each script calls the program back with
 * `__complete`, the finished words and the current word last, and reads one candidate per line
 * with a tab before its description.
 */
#include "kestrom-lr/cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/text.h"

namespace kestrom::lr::cli {

namespace {

// The program name as a shell function name: "kestrom-lr" -> "kestrom_lr".
std::string Identifier(std::string_view program) {
  std::string name(program);
  // The cast matters because isalnum is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A line break or tab inside a help text would split a candidate or its description when the
// scripts read the lines back.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

std::vector<Candidate> FlagCandidates(const Command& command, const std::set<std::string>& given,
                                      std::string_view prefix) {
  std::vector<const Flag*> flags;
  for (const auto& flag : command.flags()) {
    if (flag.options.hidden) continue;
    // List flags stay on offer after use because they may be given again; other flags drop out
    // once given.
    const bool repeatable = flag.type == FlagType::kStringList || flag.type == FlagType::kIntList;
    if (!repeatable && given.contains(flag.name)) continue;
    // The prefix includes its dashes, so "-" matches every long flag while "-n" matches none.
    if (!StartsWith("--" + flag.name, prefix)) continue;
    flags.push_back(&flag);
  }
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<Candidate> candidates;
  candidates.reserve(flags.size());
  for (const Flag* flag : flags) candidates.push_back({"--" + flag->name, OneLine(flag->usage)});
  return candidates;
}

std::vector<Candidate> ChildCandidates(const Command& command, std::string_view prefix) {
  std::vector<Candidate> candidates;
  for (const Command* child : command.VisibleChildren()) {
    if (StartsWith(child->name(), prefix)) {
      candidates.push_back({child->name(), OneLine(child->short_text())});
    }
  }
  return candidates;
}

// The text in before is put back in front of each value because the shell replaces the whole word:
// "--format=js" with an allowed value "json" gives "--format=json". A flag with no fixed values
// yields nothing.
std::vector<Candidate> ValueCandidates(const Flag& flag, std::string_view before,
                                       std::string_view prefix) {
  std::vector<Candidate> candidates;
  for (const std::string& value : flag.options.allowed) {
    if (StartsWith(value, prefix)) candidates.push_back({std::string(before) + value, ""});
  }
  return candidates;
}

// Every command has a help flag, so counting it would make flags pop up on commands that define
// none of their own.
bool HasOwnFlags(const Command& command) {
  return std::any_of(command.flags().begin(), command.flags().end(), [](const Flag& flag) {
    return !flag.options.hidden && flag.name != "help" && flag.name != "version";
  });
}

}  // namespace

std::vector<Candidate> Complete(const Command& root, const std::vector<std::string>& words,
                                std::string_view current) {
  const Command* help = root.FindChild("help");
  const Command* command = &root;
  // After `help`, the words name the command whose help is wanted.
  const Command* topic = nullptr;
  std::set<std::string> given;
  const Flag* expect_value = nullptr;
  for (const std::string& word : words) {
    // The word after a flag that needs a value is skipped whatever it looks like, even if it
    // begins with a dash.
    if (expect_value != nullptr) {
      expect_value = nullptr;
      continue;
    }
    if (word == "--") return {};  // only positional arguments follow
    if (word.size() > 1 && word[0] == '-') {
      const Flag* flag = nullptr;
      const bool attached = word.find('=') != std::string::npos;
      if (word[1] == '-') {
        // For "--name=x" the count is 6 - 2 = 4, giving "name". Without "=", npos - 2 is still
        // huge and substr clips it to the end of the word.
        flag = command->FindFlag(std::string_view(word).substr(2, word.find('=') - 2));
      } else if (word.size() == 2) {
        flag = command->FindShorthand(word[1]);
      }
      if (flag != nullptr) {
        // Storing the long name means that a flag given by its shorthand also removes the long
        // form from later offers.
        given.insert(flag->name);
        if (!attached && !flag->TakesNoArgument()) expect_value = flag;
      }
      continue;
    }
    if (topic != nullptr) {
      topic = topic->FindChild(word);
      if (topic == nullptr || topic->hidden()) return {};
      continue;
    }
    if (!command->children().empty()) {
      const Command* child = command->FindChild(word);
      if (child == nullptr || child->hidden()) return {};
      command = child;
      // Flags are looked up on the current command alone, so those given to the parent must not
      // suppress a child's flags of the same name.
      given.clear();
      if (command == help) topic = &root;
    }
    // A positional argument of a leaf changes nothing.
  }
  // A flag's value: the values the flag accepts, or nothing so that the shell offers file names.
  if (expect_value != nullptr) return ValueCandidates(*expect_value, "", current);

  if (StartsWith(current, "-")) {
    if (const std::size_t eq = current.find('='); eq != std::string_view::npos) {
      const Flag* flag =
          StartsWith(current, "--") ? command->FindFlag(current.substr(2, eq - 2)) : nullptr;
      if (flag == nullptr) return {};
      return ValueCandidates(*flag, current.substr(0, eq + 1), current.substr(eq + 1));
    }
    return FlagCandidates(*command, given, current);
  }
  if (topic != nullptr) return ChildCandidates(*topic, current);
  if (!command->children().empty()) return ChildCandidates(*command, current);
  // With nothing typed, a leaf command offers its flags; once a positional argument is begun, the
  // empty result leaves file names to the shell.
  if (current.empty() && !command->raw_args() && HasOwnFlags(*command)) {
    return FlagCandidates(*command, given, current);
  }
  return {};
}

// Doubled braces are fmt's escape for literal ones. Bash receives only the part before the tab,
// and `-o default` falls back to file names when there are no candidates.
std::string BashCompletionScript(std::string_view program) {
  const std::string function = fmt::format("_{}_complete", Identifier(program));
  return fmt::format(R"(# bash completion for {0}
# Load it in the current shell with: source <({0} completion bash)

{1}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n "$line" ]] && COMPREPLY+=("${{line%%$'\t'*}}")
    done < <("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null)
    return 0
}}

complete -o default -F {1} {0}
)",
                     program, function);
}

// Colons in names are escaped because _describe splits name from description at the first bare
// one. The closing test lets the script work both ways: autoloaded as a completion function it
// runs at once, sourced it registers itself with compdef.
std::string ZshCompletionScript(std::string_view program) {
  const std::string function = fmt::format("_{}", Identifier(program));
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
# Load it in the current shell with: source <({0} completion zsh)

{1}() {{
  local -a candidates
  local line name desc
  while IFS= read -r line; do
    [[ -z "$line" ]] && continue
    name="${{line%%$'\t'*}}"
    desc=""
    [[ "$line" == *$'\t'* ]] && desc="${{line#*$'\t'}}"
    candidates+=("${{name//:/\\:}}${{desc:+:$desc}}")
  done < <("${{words[1]}}" __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)
  if (( ${{#candidates}} )); then
    _describe '{0}' candidates
  else
    _files
  fi
}}

if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
  {1} "$@"
else
  compdef {1} {0}
fi
)",
                     program, function);
}

// File names are switched off by `-f` and brought back by `-F` only when the candidate list is
// empty, a condition that runs the program again.
std::string FishCompletionScript(std::string_view program) {
  const std::string prefix = fmt::format("__{}", Identifier(program));
  return fmt::format(R"(# fish completion for {0}
# Load it in the current shell with: {0} completion fish | source

function {1}_candidates
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    $words[1] __complete $words[2..-1] "$current" 2>/dev/null
end

function {1}_offers_nothing
    set -l candidates ({1}_candidates)
    test (count $candidates) -eq 0
end

complete -c {0} -e
complete -c {0} -f -a '({1}_candidates)'
complete -c {0} -n {1}_offers_nothing -F
)",
                     program, prefix);
}

// The word being completed is left out of $words: for "kestrom-lr mission cr", $last drops from 2
// to 1 and only "mission" remains. The `-ge 1` guard is needed because the range 1..0 counts
// downwards in PowerShell and would pass the program name as a word. The description defaults to
// the name because CompletionResult rejects an empty tooltip.
std::string PowerShellCompletionScript(std::string_view program) {
  return fmt::format(R"(# PowerShell completion for {0}
# Load it in the current shell with: {0} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.StartOffset -lt $cursorPosition }} |
        ForEach-Object {{ $_.ToString() }})
    if ($elements.Count -eq 0) {{ return }}
    $program = $elements[0]
    $last = $elements.Count - 1
    if ($wordToComplete -ne '') {{ $last = $last - 1 }}
    $words = @()
    if ($last -ge 1) {{ $words = @($elements[1..$last]) }}
    & $program __complete @words $wordToComplete 2>$null | ForEach-Object {{
        $parts = $_ -split "`t", 2
        $name = $parts[0]
        $description = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') {{ $description = $parts[1] }}
        [System.Management.Automation.CompletionResult]::new(
            $name, $name, 'ParameterValue', $description)
    }}
}}
)",
                     program);
}

}  // namespace kestrom::lr::cli
