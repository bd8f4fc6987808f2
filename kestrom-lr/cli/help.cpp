/*
 * Builds the help and usage texts of a command as strings and leaves the printing to the callers.
 * HelpText puts the description in front of UsageText, which in turn embeds the table made by
 * FlagUsages. Hidden flags count neither in the table nor in the choice to mention flags, so a
 * command with just hidden flags shows no "[flags]" and no Flags block.
 */
#include "kestrom-lr/cli/help.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace kestrom::lr::cli {

namespace {

// Subcommand names are padded to the longest sibling, but never to less than this.
constexpr std::size_t kMinNamePadding = 11;

std::string TypeName(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    // The empty name makes FlagUsages leave out the type after a boolean flag.
    case FlagType::kBool:
      return "";
    case FlagType::kStringList:
      return "strings";
    case FlagType::kIntList:
      return "ints";
  }
  return "";
}

// " (default ...)" when the default is not the type's zero value.
std::string DefaultNote(const Flag& flag) {
  const auto& value = flag.default_value;
  switch (flag.type) {
    case FlagType::kString:
      return value.s.empty() ? "" : " (default " + Quote(value.s) + ")";
    case FlagType::kInt:
      return value.i == 0 ? "" : " (default " + std::to_string(value.i) + ")";
    case FlagType::kBool:
      return value.b ? " (default true)" : "";
    case FlagType::kStringList:
    case FlagType::kIntList:
      return "";
  }
  return "";
}

std::string TrimTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

bool HasVisibleFlags(const Command& command) {
  return std::any_of(command.flags().begin(), command.flags().end(),
                     [](const Flag& flag) { return !flag.options.hidden; });
}

std::string UseLine(const Command& command) {
  std::string line = command.Path();
  if (!command.args_usage().empty()) line += " " + command.args_usage();
  if (HasVisibleFlags(command)) line += " [flags]";
  return line;
}

}  // namespace

std::string FlagUsages(const Command& command) {
  std::vector<const Flag*> flags;
  for (const auto& flag : command.flags()) {
    if (!flag.options.hidden) flags.push_back(&flag);
  }
  // Sorting pointers leaves the command's own flag order as it was.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  // The left column is built in a first pass, because the padding of each row depends on the
  // widest one.
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    // Both forms put 8 characters before the long name ("  -h, --" and six spaces plus "--"), so
    // names line up with or without a shorthand.
    std::string head = flag->shorthand != '\0'
                           ? std::string("  -") + flag->shorthand + ", --" + flag->name
                           : "      --" + flag->name;
    const std::string type = TypeName(*flag);
    if (!type.empty()) head += " " + type;
    if (flag->type == FlagType::kString && flag->options.bare_value) {
      head += "[=\"" + *flag->options.bare_value + "\"]";
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }

  std::string text;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    text += heads[i];
    // Usage texts start 3 columns after the widest head: with width 20, a head of 14 gets 9
    // spaces, and continuation lines get 23.
    text.append(width - heads[i].size() + 3, ' ');
    // Continuation lines of a multi-line usage line up with the first.
    std::string usage = flags[i]->usage + DefaultNote(*flags[i]);
    for (char c : usage) {
      text.push_back(c);
      if (c == '\n') text.append(width + 3, ' ');
    }
    text += "\n";
  }
  return text;
}

std::string UsageText(const Command& command) {
  std::string text = "Usage:";
  if (command.Runnable()) text += "\n  " + UseLine(command);
  const bool group = command.HasVisibleChildren();
  if (group) text += "\n  " + command.Path() + " [command]";
  if (group) {
    const auto children = command.VisibleChildren();
    std::size_t padding = kMinNamePadding;
    // With a longest name of 10 the column stays at the minimum of 11; a sibling of 14 widens it
    // to 14 for the whole list.
    for (const Command* child : children) padding = std::max(padding, child->name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      std::string name = child->name();
      name.resize(padding, ' ');
      text += "\n  " + name + " " + child->short_text();
    }
  }
  if (HasVisibleFlags(command)) {
    // The table ends with a line break of its own. Trimming it keeps exactly one empty line before
    // the closing hint, or a single break at the end of the text.
    text += "\n\nFlags:\n" + TrimTrailingSpace(FlagUsages(command));
  }
  if (group) {
    text +=
        "\n\nUse \"" + command.Path() + " [command] --help\" for more information about a command.";
  }
  text += "\n";
  return text;
}

std::string HelpText(const Command& command) {
  std::string text;
  const std::string& about =
      command.long_text().empty() ? command.short_text() : command.long_text();
  // Descriptions may end with line breaks, as those of the shell subcommands do; without the trim
  // they would add to the empty line before the usage.
  std::string trimmed = TrimTrailingSpace(about);
  if (!trimmed.empty()) text += trimmed + "\n\n";
  text += UsageText(command);
  return text;
}

}  // namespace kestrom::lr::cli
