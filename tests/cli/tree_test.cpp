/*
 * Pins the shape of the real command tree: the order of commands, which of them can be run, and
 * which flags they insist on. Some tests inspect the tree directly, and one runs leaves through
 * Execute without flags so that parsing fails and the message lists what is required. The trees
 * are built from a default RunContext, which suffices because no handler is meant to start. Adding
 * or renaming a command or a required flag means updating the lists here.
 */
#include "kestrom-lr/commands/tree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestrom-lr/cli/parser.h"

namespace kestrom::lr::commands {
namespace {

// Follows the stored order of the children, so comparing the result also checks the order in which
// they were attached.
std::vector<std::string> ChildNames(const cli::Command& command) {
  std::vector<std::string> names;
  for (const auto& child : command.children()) names.push_back(child->name());
  return names;
}

TEST(CommandTreeTest, CommandsAreAttachedInOrderAndEveryLeafHasAHandler) {
  auto root = BuildCommandTree(RunContext{});
  // Completion and help are absent because this tree is used without AddStandardCommands.
  EXPECT_EQ(ChildNames(*root), (std::vector<std::string>{"mission", "milestone", "gate", "context",
                                                         "message", "doctor", "version"}));
  EXPECT_EQ(ChildNames(*root->FindChild("mission")),
            (std::vector<std::string>{"create", "status", "transition", "list", "update-plan",
                                      "approve-plan", "add-milestone", "remove-milestone",
                                      "show-plan", "validate-plan", "next", "events", "report"}));
  EXPECT_EQ(ChildNames(*root->FindChild("milestone")),
            (std::vector<std::string>{"create", "status", "transition", "list", "update-plan",
                                      "update-verification", "retry"}));
  EXPECT_EQ(ChildNames(*root->FindChild("message")),
            (std::vector<std::string>{"send", "control", "list"}));
  EXPECT_FALSE(root->Runnable());
  for (const auto& group : root->children()) {
    // These two sit directly under the root and run themselves, so the checks for groups do not
    // apply to them.
    if (group->name() == "version" || group->name() == "doctor") {
      EXPECT_TRUE(group->Runnable());
      continue;
    }
    EXPECT_FALSE(group->Runnable()) << group->name();
    for (const auto& leaf : group->children()) {
      EXPECT_TRUE(leaf->Runnable()) << leaf->Path();
      // A runnable command with children would leave it open whether a further word names a
      // subcommand or is a positional, so the tree stops at two levels.
      EXPECT_TRUE(leaf->children().empty()) << leaf->Path();
      ASSERT_NE(leaf->FindFlag("json"), nullptr) << leaf->Path();
    }
  }
}

// Running a leaf with no flags names all its required flags, so the handler never runs.
TEST(CommandTreeTest, RequiredFlagsOfEveryLeaf) {
  // The names stand in alphabetical order, as the parser reports them, so a new required flag
  // belongs at its sorted place in the row. A row only fits a leaf that requires something, since
  // otherwise the run would go on to its handler.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"mission", "create"}, R"("description", "lr-agent-session-id")"},
      {{"mission", "status"}, R"("mission-id")"},
      {{"mission", "transition"}, R"("mission-id", "to")"},
      {{"mission", "update-plan"}, R"("mission-id", "plan-file")"},
      {{"mission", "approve-plan"}, R"("mission-id")"},
      {{"mission", "add-milestone"}, R"("complexity", "description-file", "mission-id", "name")"},
      {{"mission", "remove-milestone"}, R"("index", "mission-id")"},
      {{"mission", "show-plan"}, R"("mission-id")"},
      {{"mission", "validate-plan"}, R"("mission-id")"},
      {{"mission", "events"}, R"("mission-id")"},
      {{"mission", "report"}, R"("mission-id")"},
      {{"milestone", "create"}, R"("description", "mission-id")"},
      {{"milestone", "status"}, R"("milestone-id")"},
      {{"milestone", "transition"}, R"("milestone-id", "to")"},
      {{"milestone", "list"}, R"("mission-id")"},
      {{"milestone", "update-plan"}, R"("milestone-id", "plan-file")"},
      {{"milestone", "update-verification"}, R"("milestone-id", "type")"},
      {{"gate", "check"}, R"("transition")"},
      {{"context", "inspect"}, R"("milestone-id")"},
      {{"message", "send"}, R"("message", "task-id")"},
      {{"message", "control"}, R"("action-type", "task-id")"},
      {{"message", "list"}, R"("task-id")"},
  };
  for (const auto& [path, names] : cases) {
    // A fresh tree for each row keeps one run from influencing the next.
    auto root = BuildCommandTree(RunContext{});
    std::ostringstream out;
    std::ostringstream err;
    auto result = cli::Execute(*root, path, out, err);
    ASSERT_FALSE(result.has_value()) << path[0] << " " << path[1];
    EXPECT_EQ(result.error().message(), "required flag(s) " + names + " not set")
        << path[0] << " " << path[1];
    // The failure is reported on the error stream only, so output piped to another program stays
    // empty.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CommandTreeTest, NameUsageCarriesTheLengthLimit) {
  auto root = BuildCommandTree(RunContext{});
  // Each lookup is followed directly, so renaming one of these commands breaks the test before it
  // compares any text.
  const auto* add = root->FindChild("mission")->FindChild("add-milestone")->FindFlag("name");
  const auto* create = root->FindChild("milestone")->FindChild("create")->FindFlag("name");
  // This flag is required, whereas the one on milestone create is optional and therefore also
  // explains its fallback. The ≤ sign is not ASCII, so the literals must keep the same encoding as
  // the sources that define the usage.
  EXPECT_EQ(add->usage, "Milestone short label (≤20 chars)");
  EXPECT_EQ(create->usage,
            "Short UI label (≤20 chars); falls back to truncated description if omitted");
}

}  // namespace
}  // namespace kestrom::lr::commands
