// The tools made from a command tree: their schemas, the command line a call stands for, and
// the way back from a command line to a call.
#include "kestrom-lr/mcp/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/cli/parser.h"
#include "kestrom-lr/commands/tree.h"

namespace kestrom::lr::mcp {
namespace {

using cli::Command;
using cli::FlagOptions;

// Stands in for a command's action; these tests read the tree and parse flags but do not run a
// command.
Result<void> Nothing(const cli::FlagValues&) { return {}; }

// A tree with one group of each kind: one an agent drives, one it does not.
std::unique_ptr<Command> SmallTree() {
  // The retry command has one flag for each case the schema must handle: required, a fixed set of
  // values, a default, both list kinds, a hidden flag, and the output switches brief and json.
  auto root = std::make_unique<Command>("kestrom-lr", "root");
  Command& milestone = root->Add("milestone", "Manage milestones");
  milestone.Add("retry", "Retry a failed milestone", "Puts a FAILED milestone back.")
      .Run(Nothing)
      .String("milestone-id", "", "Milestone ID", FlagOptions{.required = true})
      .String("to", "", "Target state", FlagOptions{.allowed = {"PENDING", "PLANNING"}})
      .Int("budget", 3, "Fix budget")
      .Bool("brief", false, "Short")
      .StringList("files", "Files")
      .IntList("depends-on", "Indices")
      .String("passed", "", "Deprecated", FlagOptions{.hidden = true, .bare_value = "true"})
      .Bool("json", false, "Output in JSON format");
  root->Add("doctor", "Check").Run(Nothing).Bool("fix", false, "Repair");
  return root;
}

TEST(McpToolsTest, SchemaIsMadeFromTheFlagsAlone) {
  auto root = SmallTree();
  const auto tools = BuildTools(*root);
  ASSERT_EQ(tools.size(), 1u);  // doctor is not an agent's command
  const Tool& tool = tools[0];
  EXPECT_EQ(tool.name, "milestone_retry");
  EXPECT_EQ(tool.description, "Retry a failed milestone\n\nPuts a FAILED milestone back.");
  // Having a --brief flag is what marks the tool as brief by default.
  EXPECT_TRUE(tool.brief_by_default);
  EXPECT_FALSE(tool.output_schema.has_value());
  // Dashes in flag names become underscores. The brief flag appears turned around as detail, while
  // the hidden passed and the json switch are left out. The default of 3 is shown, but the empty
  // defaults of the string flags are not.
  const Json expected = Json::parse(R"json({
    "type": "object",
    "properties": {
      "milestone_id": {"type": "string", "description": "Milestone ID"},
      "to": {"type": "string", "enum": ["PENDING", "PLANNING"], "description": "Target state"},
      "budget": {"type": "integer", "default": 3, "description": "Fix budget"},
      "detail": {"type": "boolean", "default": false,
                 "description": "The full records instead of the brief form this tool gives by default (much larger)"},
      "files": {"type": "array", "items": {"type": "string"}, "description": "Files"},
      "depends_on": {"type": "array", "items": {"type": "integer"}, "description": "Indices"}
    },
    "required": ["milestone_id"],
    "additionalProperties": false
  })json");
  EXPECT_EQ(tool.input_schema, expected) << tool.input_schema.dump(2);
}

// Whatever a list holds (commas, quotes, line breaks, empty items), the command parses back
// exactly the list given, and the command line maps back to the same call.
TEST(McpToolsTest, ArgumentsBecomeTheCommandLineAndBack) {
  auto root = SmallTree();
  const auto tools = BuildTools(*root);
  // A budget of 4.0 is on purpose: JSON clients may write a whole number that way, and it must
  // pass as an integer.
  const Json arguments = {
      {"milestone_id", "mst_1"}, {"to", "PLANNING"},
      {"budget", 4.0},           {"files", {"a,b", "say \"hi\"", "", "two\nlines", " spaced "}},
      {"depends_on", {0, 2}},
  };
  auto argv = CommandLine(tools[0], arguments);
  ASSERT_TRUE(argv.has_value()) << argv.error().message;
  EXPECT_EQ(argv->front(), "milestone");
  EXPECT_EQ((*argv)[1], "retry");
  // The call never mentions json, and brief follows from detail not being asked for; both are
  // added by CommandLine.
  EXPECT_EQ(argv->back(), "--json");
  EXPECT_NE(std::find(argv->begin(), argv->end(), "--brief"), argv->end());

  const Command* leaf = root->FindChild("milestone")->FindChild("retry");
  cli::FlagValues values;
  // The first two words, milestone and retry, pick the command, so only what follows them is
  // parsed as flags.
  ASSERT_TRUE(
      cli::ParseFlags(*leaf, std::vector<std::string>(argv->begin() + 2, argv->end()), values));
  EXPECT_EQ(values.StringList("files"),
            (std::vector<std::string>{"a,b", "say \"hi\"", "", "two\nlines", " spaced "}));
  EXPECT_EQ(values.IntList("depends-on"), (std::vector<long long>{0, 2}));
  EXPECT_EQ(values.Int("budget"), 4);
  EXPECT_TRUE(values.Bool("brief"));

  // CommandLine leaves the program name out, while ToolCallFor expects it in front.
  std::vector<std::string> line = {"kestrom-lr"};
  line.insert(line.end(), argv->begin(), argv->end());
  auto call = ToolCallFor(tools, *root, line);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ((*call)["name"], "milestone_retry");
  // The call that comes back has neither detail nor json: --brief stands for the default, and
  // --json is not an argument of the tool.
  Json back = arguments;
  back["budget"] = 4;
  EXPECT_EQ((*call)["arguments"], back);
  // Without --brief the call asks for the detail.
  auto full =
      ToolCallFor(tools, *root, {"kestrom-lr", "milestone", "retry", "--milestone-id", "m"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["arguments"], (Json{{"milestone_id", "m"}, {"detail", true}}));
  // No call stands for a command that has no tool, nor for a line with a word that belongs to no
  // flag.
  EXPECT_FALSE(ToolCallFor(tools, *root, {"kestrom-lr", "doctor", "--fix"}).has_value());
  EXPECT_FALSE(ToolCallFor(tools, *root, {"kestrom-lr", "milestone", "retry", "stray"}));
}

TEST(McpToolsTest, ArgumentsOutsideTheSchemaNameTheArgument) {
  auto root = SmallTree();
  const auto tools = BuildTools(*root);
  // Each pair holds the arguments and the name the error must give. An empty name means that the
  // arguments as a whole are not an object, and a trailing [] points at an item of a list rather
  // than the list. Brief, passed and json are real flags of the command, yet refused because the
  // schema does not offer them.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), ""},
      {{{"to", "PENDING"}}, "milestone_id"},
      {{{"milestone_id", 7}}, "milestone_id"},
      {{{"milestone_id", "m"}, {"to", "DONE"}}, "to"},
      {{{"milestone_id", "m"}, {"budget", 1.5}}, "budget"},
      {{{"milestone_id", "m"}, {"budget", "3"}}, "budget"},
      {{{"milestone_id", "m"}, {"files", "a"}}, "files"},
      {{{"milestone_id", "m"}, {"depends_on", {1, "x"}}}, "depends_on[]"},
      {{{"milestone_id", "m"}, {"detail", "yes"}}, "detail"},
      {{{"milestone_id", "m"}, {"brief", true}}, "brief"},
      {{{"milestone_id", "m"}, {"passed", "true"}}, "passed"},
      {{{"milestone_id", "m"}, {"json", true}}, "json"},
      // An argument vector cannot carry a NUL: "m\0x" would reach the command as "m".
      {{{"milestone_id", std::string("m\0x", 3)}}, "milestone_id"},
      {{{"milestone_id", "m"}, {"files", {std::string("a\0", 2)}}}, "files[]"},
  };
  for (const auto& [arguments, argument] : cases) {
    auto argv = CommandLine(tools[0], arguments);
    ASSERT_FALSE(argv.has_value()) << arguments.dump();
    EXPECT_EQ(argv.error().argument, argument) << arguments.dump();
    // With no single argument to blame, there is no quoted name to look for.
    if (!argument.empty()) {
      EXPECT_NE(argv.error().message.find("\"" + argument + "\""), std::string::npos)
          << argv.error().message;
    }
  }
}

// The real tree: every flag with a fixed set of values shows it as an enumeration.
TEST(McpToolsTest, TheTreeDeclaresItsEnumerations) {
  // An empty context is enough because the commands are only described here, not run.
  auto root = commands::BuildCommandTree(RunContext{});
  const auto tools = BuildTools(*root);
  // An unknown tool gives a null value, whose enum matches no list, so a renamed tool fails the
  // test instead of slipping by.
  auto property = [&](const std::string& tool, const std::string& name) {
    for (const Tool& t : tools) {
      if (t.name == tool) return t.input_schema["properties"][name];
    }
    return Json();
  };
  // Arrays compare item by item, so the order of the values is checked as well.
  EXPECT_EQ(property("mission_transition", "to")["enum"],
            (Json{"PLANNING", "EXECUTING", "COMPLETED", "FAILED"}));
  EXPECT_EQ(property("milestone_transition", "phase")["enum"], (Json{"test", "review", "visual"}));
  EXPECT_EQ(property("milestone_update_verification", "result")["enum"],
            (Json{"passed", "failed"}));
  EXPECT_EQ(property("mission_report", "format")["enum"], (Json{"html", "markdown"}));
  EXPECT_EQ(property("mission_add_milestone", "complexity")["enum"],
            (Json{"low", "medium", "high"}));
  // Only the number of states is checked here, not their names.
  EXPECT_EQ(property("milestone_list", "state")["enum"].size(), 8u);
}

}  // namespace
}  // namespace kestrom::lr::mcp
