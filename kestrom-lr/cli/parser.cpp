/*
 * Turns an argument list into one command run. Execute walks down from the root and takes each
 * subcommand word out of the arguments, then ParseFlags reads the remainder against the flags of
 * the command it reached. Help and version are answered before positional arguments and required
 * flags are checked, so --help works on an otherwise incomplete line. Failures are written to err
 * and also returned to the caller.
 */
#include "kestrom-lr/cli/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>

#include "common/text.h"
#include "kestrom-lr/cli/help.h"
#include "kestrom-lr/cli/standard_commands.h"
#include "kestrom-lr/cli/value_parse.h"

namespace kestrom::lr::cli {

namespace {

// Clearing first keeps a reused FlagValues from carrying over earlier results. Each flag of the
// command gets an entry under its long name, given or not, so handlers can read the default.
void InitDefaults(const Command& command, FlagValues& values) {
  values.values().clear();
  values.args().clear();
  for (const auto& flag : command.flags()) values.values()[flag.name] = flag.default_value;
}

// A list flag's first occurrence replaces its default; later ones append.
template <typename T>
void AddOccurrence(std::vector<T>& list, const std::vector<T>& parsed, bool changed) {
  if (!changed) list.clear();
  list.insert(list.end(), parsed.begin(), parsed.end());
}

// Each type is parsed before it is stored, so a bad text leaves the previous value in place. For a
// list flag with default [a], "--x b --x c,d" ends as [b, c, d].
Result<void> SetValue(const Flag& flag, std::string_view display_name, std::string_view text,
                      FlagValues& values) {
  auto& value = values.values()[flag.name];
  auto invalid = [&](const Error& cause) {
    return Failf("invalid argument {} for \"{}\" flag: {}", Quote(text), display_name,
                 cause.message());
  };
  switch (flag.type) {
    case FlagType::kString:
      value.s = std::string(text);
      break;
    case FlagType::kInt: {
      auto parsed = ParseInteger(text);
      if (!parsed) return invalid(parsed.error());
      value.i = *parsed;
      break;
    }
    case FlagType::kBool: {
      auto parsed = ParseBoolean(text);
      if (!parsed) return invalid(parsed.error());
      value.b = *parsed;
      break;
    }
    case FlagType::kStringList: {
      auto parsed = SplitCsv(text);
      if (!parsed) return invalid(parsed.error());
      AddOccurrence(value.sl, *parsed, value.changed);
      break;
    }
    case FlagType::kIntList: {
      auto parsed = ParseIntegerList(text);
      if (!parsed) return invalid(parsed.error());
      AddOccurrence(value.il, *parsed, value.changed);
      break;
    }
  }
  // This must come after the switch: AddOccurrence needs the old state to know whether to drop the
  // default.
  value.changed = true;
  return {};
}

// Call this just for flags that take no argument: for a non-boolean flag, bare_value is
// dereferenced without a check.
std::string BareValue(const Flag& flag) {
  return flag.type == FlagType::kBool ? "true" : *flag.options.bare_value;
}

std::string ShorthandText(char c) {
  // std::isprint is undefined for negative values, and a plain char may be negative, hence the
  // cast. The quote, the backslash and unprintable bytes are shown in hex, so byte 7 becomes
  // '\x07'.
  const auto uc = static_cast<unsigned char>(c);
  if (std::isprint(uc) && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", uc);
}

// Index of the first argument that is neither a flag nor a flag's value, or nullopt when there
// is none before "--". This is the candidate subcommand name.
std::optional<std::size_t> FirstCommandWord(const Command& command,
                                            const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    // An empty argument and a lone "-" count as words, just as ParseFlags treats them as
    // positional.
    if (arg.size() < 2 || arg[0] != '-') return i;
    if (arg.find('=') != std::string::npos) continue;
    const Flag* flag = nullptr;
    if (arg[1] == '-') {
      flag = command.FindFlag(std::string_view(arg).substr(2));
    } else if (arg.size() == 2) {
      flag = command.FindShorthand(arg[1]);
    } else {
      continue;  // -abc: shorthands with an attached value
    }
    // A flag this command does not know is taken to need a value, so the word after it is skipped
    // too.
    if (flag == nullptr || !flag->TakesNoArgument()) ++i;  // skip the flag's value
  }
  return std::nullopt;
}

// A child is offered when its name is within two edits of the typed word or starts with it,
// ignoring case: "comp" finds "completion". The empty word is kept out of the prefix test because
// it would match every name.
std::string Suggestions(const Command& command, std::string_view typed) {
  std::string text;
  for (const Command* child : command.VisibleChildren()) {
    if (EditDistance(typed, child->name()) <= 2 ||
        (!typed.empty() && StartsWith(AsciiLower(child->name()), AsciiLower(typed)))) {
      text += "\t" + child->name() + "\n";
    }
  }
  return text.empty() ? text : "\n\nDid you mean this?\n" + text;
}

std::unexpected<Error> UnknownCommand(const Command& command, std::string_view word,
                                      std::ostream& err) {
  const std::string text =
      fmt::format("unknown command {} for {}", Quote(word), Quote(command.Path())) +
      Suggestions(command, word);
  err << "Error: " << text << "\n"
      << "Run '" << command.Path() << " --help' for usage.\n";
  return Fail(text);
}

std::unexpected<Error> Report(const Command& command, const Error& error, std::ostream& err) {
  // Identifiers, paths and peer output in the message may hold control characters; escaped,
  // the error stays one line.
  err << "Error: " << EscapeControls(error.message()) << "\n" << UsageText(command) << "\n";
  return std::unexpected(error);
}

}  // namespace

Result<void> ParseFlags(const Command& command, const std::vector<std::string>& args,
                        FlagValues& values) {
  InitDefaults(command, values);
  for (std::size_t i = 0; i < args.size();) {
    // The index moves on at once, so from here i points at the next argument, which is where a
    // separate flag value or the words after "--" begin.
    const std::string& arg = args[i++];
    if (arg.size() < 2 || arg[0] != '-') {
      values.args().push_back(arg);
      continue;
    }
    if (arg == "--") {
      values.args().insert(values.args().end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                           args.end());
      break;
    }
    if (arg[1] == '-') {
      const std::string_view body = std::string_view(arg).substr(2);
      const std::size_t eq = body.find('=');
      // Without "=", eq is npos and the name is the whole body.
      const std::string_view name = body.substr(0, eq);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return Failf("bad flag syntax: {}", arg);
      }
      const Flag* flag = command.FindFlag(name);
      if (flag == nullptr) return Failf("unknown flag: --{}", name);
      const std::string display = "--" + flag->name;
      std::string value;
      // The order of these cases matters. "--name=" gives an empty value and does not reach for
      // the next argument, and a flag without an argument leaves the next word alone, so "--flag
      // false" sets a boolean to true and keeps "false" as positional.
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (flag->TakesNoArgument()) {
        value = BareValue(*flag);
      } else if (i < args.size()) {
        // The next argument is taken as it stands, even with a leading dash, so "--count -5"
        // passes "-5".
        value = args[i++];
      } else {
        return Failf("flag needs an argument: {}", arg);
      }
      auto set = SetValue(*flag, display, value, values);
      if (!set) return set;
      continue;
    }
    const std::string_view shorthands = std::string_view(arg).substr(1);
    // Walks a cluster such as "-abn5": with a and b boolean and n an integer, it sets a and b,
    // then gives n the rest, "5". The first flag that takes a value ends the cluster.
    for (std::size_t j = 0; j < shorthands.size(); ++j) {
      const Flag* flag = command.FindShorthand(shorthands[j]);
      if (flag == nullptr) {
        return Failf("unknown shorthand flag: {} in {}", ShorthandText(shorthands[j]), arg);
      }
      const std::string display = fmt::format("-{}, --{}", flag->shorthand, flag->name);
      std::optional<std::string> value;
      bool last = true;
      if (j + 1 < shorthands.size() && shorthands[j + 1] == '=') {
        // Skips the flag letter and the "=". For "-n=" the start equals the length, which substr
        // allows, and the value is empty.
        value = std::string(shorthands.substr(j + 2));
      } else if (flag->TakesNoArgument()) {
        value = BareValue(*flag);
        last = false;
      } else if (j + 1 < shorthands.size()) {
        value = std::string(shorthands.substr(j + 1));
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Failf("flag needs an argument: {} in {}", ShorthandText(shorthands[j]), arg);
      }
      auto set = SetValue(*flag, display, *value, values);
      if (!set) return set;
      if (last) break;
    }
  }
  return {};
}

Result<void> Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
  // The presence of "help" marks the standard commands as attached, so running the same root again
  // does not add them twice.
  if (root.FindChild("help") == nullptr) AddStandardCommands(root);

  Command* command = &root;
  std::vector<std::string> rest = args;
  // Descends one level per round and stops at a leaf or at a command that wants its arguments raw.
  while (!command->raw_args() && !command->children().empty()) {
    const auto index = FirstCommandWord(*command, rest);
    if (!index) break;
    Command* child = command->FindChild(rest[*index]);
    // A command with children does not take such a word as a positional argument, even when it is
    // runnable itself.
    if (child == nullptr) return UnknownCommand(*command, rest[*index], err);
    // Just the subcommand word goes; flags typed before it stay for the final command. From "-v=1
    // run a", "-v=1 a" remains.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*index));
    command = child;
  }

  FlagValues values;
  if (command->raw_args()) {
    // Raw commands skip flag parsing altogether, so even "--help" or "--" arrives in Args()
    // unchanged.
    InitDefaults(*command, values);
    values.args() = std::move(rest);
  } else {
    auto parsed = ParseFlags(*command, rest, values);
    if (!parsed) return Report(*command, parsed.error(), err);
    if (values.Bool("help")) {
      out << HelpText(*command);
      return {};
    }
    // The version flag is asked for just when the command has a version, since reading an
    // undefined flag aborts. The "help" lookup above is unconditional, so every command parsed
    // here must define that flag.
    if (!command->version().empty() && values.Bool("version")) {
      out << command->name() << " version " << command->version() << "\n";
      return {};
    }
  }

  if (!command->Runnable()) {
    // Only a word after "--" can get here on a group.
    if (!values.Args().empty() && !command->children().empty()) {
      return UnknownCommand(*command, values.Args().front(), err);
    }
    out << HelpText(*command);
    return {};
  }

  if (command->positionals() == Positionals::kRefuse && !values.Args().empty()) {
    return Report(*command,
                  Error(fmt::format("unknown command {} for {}", Quote(values.Args().front()),
                                    Quote(command->Path()))),
                  err);
  }

  std::vector<std::string> missing;
  for (const auto& flag : command->flags()) {
    // What counts is whether the flag was typed, not its value: passing the default explicitly is
    // enough. The names are gathered first so that one error lists them all in sorted order, as in
    // "a", "b".
    if (flag.options.required && !values.Changed(flag.name)) missing.push_back(flag.name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return Report(*command,
                  Error(fmt::format("required flag(s) \"{}\" not set", Join(missing, "\", \""))),
                  err);
  }

  auto result = command->action()(Invocation{*command, values, out, err});
  if (!result) return Report(*command, result.error(), err);
  return {};
}

}  // namespace kestrom::lr::cli
