/*
 * Builds and searches a tree of commands in which a node owns its subcommands and holds a raw
 * pointer to its parent. The typed flag definers fill in a Flag and hand it to one private step
 * that refuses duplicate names. Definers and setters return the node itself so that calls chain,
 * while attaching a child returns the child. Lookups give pointers into the tree, or null when
 * nothing matches.
 */
#include "kestrom-lr/cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kestrom::lr::cli {

// The help flag goes straight into flags_, so the kind of its default is set by hand here, a step
// AddFlag takes for other flags. A later definition of a flag named help aborts.
Command::Command(std::string name, std::string short_text, std::string long_text)
    : name_(std::move(name)), short_(std::move(short_text)), long_(std::move(long_text)) {
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.type = FlagType::kBool;
  help.usage = "help for " + name_;
  help.default_value.kind = FlagType::kBool;
  flags_.push_back(std::move(help));
}

Command& Command::Add(std::string name, std::string short_text, std::string long_text) {
  return AddCommand(
      std::make_unique<Command>(std::move(name), std::move(short_text), std::move(long_text)));
}

// The child must not be null. Its heap address stays the same when children_ grows, so returned
// references and the parent_ pointers of its own subcommands remain valid.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddFlag(Flag flag) {
  // Two definitions of one name would make one of them unreachable: a bug in the tree.
  if (FindFlag(flag.name) != nullptr) {
    std::fprintf(stderr, "internal error: flag --%s defined twice on %s\n", flag.name.c_str(),
                 name_.c_str());
    std::abort();
  }
  // Copying the kind from the flag type means the typed definers need only fill in the value
  // member that matches it.
  flag.default_value.kind = flag.type;
  flags_.push_back(std::move(flag));
  return *this;
}

Command& Command::String(std::string name, std::string default_value, std::string usage,
                         FlagOptions options) {
  Flag flag{.name = std::move(name), .type = FlagType::kString, .usage = std::move(usage)};
  flag.default_value.s = std::move(default_value);
  flag.options = std::move(options);
  return AddFlag(std::move(flag));
}

Command& Command::Int(std::string name, long long default_value, std::string usage,
                      FlagOptions options) {
  Flag flag{.name = std::move(name), .type = FlagType::kInt, .usage = std::move(usage)};
  flag.default_value.i = default_value;
  flag.options = std::move(options);
  return AddFlag(std::move(flag));
}

Command& Command::Bool(std::string name, bool default_value, std::string usage,
                       FlagOptions options) {
  Flag flag{.name = std::move(name), .type = FlagType::kBool, .usage = std::move(usage)};
  flag.default_value.b = default_value;
  flag.options = std::move(options);
  return AddFlag(std::move(flag));
}

Command& Command::StringList(std::string name, std::string usage, FlagOptions options) {
  Flag flag{.name = std::move(name), .type = FlagType::kStringList, .usage = std::move(usage)};
  flag.options = std::move(options);
  return AddFlag(std::move(flag));
}

Command& Command::IntList(std::string name, std::string usage, FlagOptions options) {
  Flag flag{.name = std::move(name), .type = FlagType::kIntList, .usage = std::move(usage)};
  flag.options = std::move(options);
  return AddFlag(std::move(flag));
}

// Adapts a plain function that needs only the flags to the Action form. The lambda counts as a set
// action whatever it captures, so the handler must not be null.
Command& Command::Run(Handler handler) {
  action_ = [handler](const Invocation& invocation) { return handler(invocation.flags); };
  return *this;
}

Command& Command::RunAction(Action action) {
  action_ = std::move(action);
  return *this;
}

Command& Command::SetPositionals(Positionals policy) {
  positionals_ = policy;
  return *this;
}

Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

Command& Command::SetArgsUsage(std::string text) {
  args_usage_ = std::move(text);
  return *this;
}

Command& Command::SetRawArgs(bool raw) {
  raw_args_ = raw;
  return *this;
}

// A repeat call replaces the text but keeps the flag, since adding the same name again would
// abort.
Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  if (FindFlag("version") == nullptr) {
    Flag flag{.name = "version",
              .shorthand = 'v',
              .type = FlagType::kBool,
              .usage = "version for " + name_};
    AddFlag(std::move(flag));
  }
  return *this;
}

std::vector<const Command*> Command::VisibleChildren() const {
  std::vector<const Command*> visible;
  for (const auto& child : children_) {
    if (!child->hidden_) visible.push_back(child.get());
  }
  std::sort(visible.begin(), visible.end(),
            [](const Command* a, const Command* b) { return a->name_ < b->name_; });
  return visible;
}

bool Command::HasVisibleChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return !child->hidden_; });
}

// Hidden children are found too, so a caller that must not reveal them has to test for that, as
// Complete does.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) return child.get();
  }
  return nullptr;
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const Flag* Command::FindShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    // Zero marks a flag without a shorthand; the first test keeps a lookup of '\0' from matching
    // one.
    if (flag.shorthand != '\0' && flag.shorthand == shorthand) return &flag;
  }
  return nullptr;
}

// Recurses up to the root and appends names on the way back. A command that is not attached yet
// yields its bare name.
std::string Command::Path() const {
  if (parent_ == nullptr) return name_;
  return parent_->Path() + " " + name_;
}

Command& Command::Root() {
  Command* command = this;
  while (command->parent_ != nullptr) command = command->parent_;
  return *command;
}

}  // namespace kestrom::lr::cli
