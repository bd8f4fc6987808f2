// The command tree: commands with their help texts, local flags and actions.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/cli/flag_values.h"

namespace kestrom::lr::cli {

using FlagType = FlagValues::Value::Kind;

struct FlagOptions {
  // The flag must appear on the command line (an explicit empty value counts).
  bool required = false;
  // Left out of help and completion.
  bool hidden = false;
  // Value taken when the flag is given without "=value"; the next argument is then never
  // consumed. Boolean flags always behave as if this were "true".
  std::optional<std::string> bare_value;
  // The only values the command accepts, when it fixes them (states, formats); empty: any. The
  // handler still checks the value and words its own error; completion offers these values and
  // tool schemas declare them as an enumeration.
  std::vector<std::string> allowed;
};

struct Flag {
  std::string name;
  char shorthand = '\0';
  FlagType type = FlagType::kString;
  std::string usage;
  FlagValues::Value default_value;
  FlagOptions options;

  // True when `--name` alone is complete (boolean flags and flags with a bare value).
  bool TakesNoArgument() const { return type == FlagType::kBool || options.bare_value; }
};

// What a command does with positional arguments left after its flags.
enum class Positionals {
  kIgnore,  // accepted and handed to the action
  kRefuse,  // the first one fails the command: unknown command "x" for "<path>"
};

class Command;

// Everything an action may use: its command, the parsed flags and the two output streams.
struct Invocation {
  Command& command;
  const FlagValues& flags;
  std::ostream& out;
  std::ostream& err;
};

class Command {
 public:
  using Handler = Result<void> (*)(const FlagValues&);
  using Action = std::function<Result<void>(const Invocation&)>;

  // Every command gets -h/--help ("help for <name>").
  Command(std::string name, std::string short_text, std::string long_text = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Attaches a new subcommand (kept in attach order) and returns it.
  Command& Add(std::string name, std::string short_text, std::string long_text = {});
  Command& AddCommand(std::unique_ptr<Command> child);

  // Flag definitions; each returns *this so definitions chain.
  Command& String(std::string name, std::string default_value, std::string usage,
                  FlagOptions options = {});
  Command& Int(std::string name, long long default_value, std::string usage,
               FlagOptions options = {});
  Command& Bool(std::string name, bool default_value, std::string usage, FlagOptions options = {});
  Command& StringList(std::string name, std::string usage, FlagOptions options = {});
  Command& IntList(std::string name, std::string usage, FlagOptions options = {});

  // The handler run for this command; a command without one shows its help.
  Command& Run(Handler handler);
  Command& RunAction(Action action);
  Command& SetPositionals(Positionals policy);
  Command& SetHidden(bool hidden);
  // Text shown after the command path in the usage line, e.g. "[command]".
  Command& SetArgsUsage(std::string text);
  // All arguments are handed to the action unparsed (no flags, not even --help).
  Command& SetRawArgs(bool raw);
  // Enables -v/--version on this command.
  Command& SetVersion(std::string version);

  const std::string& name() const { return name_; }
  const std::string& short_text() const { return short_; }
  const std::string& long_text() const { return long_; }
  const std::string& args_usage() const { return args_usage_; }
  const std::string& version() const { return version_; }
  Command* parent() const { return parent_; }
  Positionals positionals() const { return positionals_; }
  bool hidden() const { return hidden_; }
  bool raw_args() const { return raw_args_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  const Action& action() const { return action_; }

  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // Subcommands that help and completion show, sorted by name.
  std::vector<const Command*> VisibleChildren() const;
  bool HasVisibleChildren() const;
  Command* FindChild(std::string_view name) const;

  // Flags in definition order, help (and version) included.
  const std::vector<Flag>& flags() const { return flags_; }
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(char shorthand) const;

  // "kestrom-lr mission create".
  std::string Path() const;
  Command& Root();

 private:
  Command& AddFlag(Flag flag);

  std::string name_;
  std::string short_;
  std::string long_;
  std::string args_usage_;
  std::string version_;
  Command* parent_ = nullptr;
  Positionals positionals_ = Positionals::kIgnore;
  bool hidden_ = false;
  bool raw_args_ = false;
  Action action_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

}  // namespace kestrom::lr::cli
