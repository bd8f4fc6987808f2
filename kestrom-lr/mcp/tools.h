// The MCP tools of kestrom-lr, generated from the command tree: a tool per command an agent
// runs, its input schema from the command's flags, and the command line a call stands for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::mcp {

struct Tool {
  std::string name;               // "mission_next": the command's path below the root, with "_"
  const cli::Command* command{};  // the leaf it runs
  std::string description;        // the command's short text, then its long text
  Json input_schema;              // JSON Schema 2020-12, an object of the command's flags
  std::optional<Json> output_schema;
  // The command has a brief form (--brief): the tool gives it unless "detail" is true.
  bool brief_by_default = false;
};

// The argument that asks a tool with a brief form for the full one.
inline constexpr std::string_view kDetailArgument = "detail";

// A tool for every runnable, visible leaf below the command groups an agent drives missions
// with (mission, milestone, gate, message), in the tree's order. A command added to one of those
// groups gets its tool from its flags alone.
std::vector<Tool> BuildTools(const cli::Command& root);

// The entry of tools/list: name, title, description, inputSchema (and outputSchema).
Json ToolJson(const Tool& tool);

// The argument a property stands for: "mission_id" is --mission-id.
std::string PropertyName(std::string_view flag_name);

// An argument that does not fit the tool's schema, named.
struct ArgumentError {
  std::string argument;  // the property ("" for the arguments object itself)
  std::string message;   // "argument \"to\" must be one of ..."
};

// The command line of a call (argv without the program name: the command's path, then one
// --flag=value per argument, then --json), after checking arguments against the input schema:
// an object, no unknown property, each of its type and enumeration, the required ones present.
std::expected<std::vector<std::string>, ArgumentError> CommandLine(const Tool& tool,
                                                                   const Json& arguments);

// {"name", "arguments"} of the tool call that stands for argv (a command line beginning with the
// program name, as `mission next` gives it); nullopt when argv runs no tool.
std::optional<Json> ToolCallFor(const std::vector<Tool>& tools, const cli::Command& root,
                                const std::vector<std::string>& argv);

// The tool list as a Markdown table (name, command, arguments), for the README.
std::string ToolTable(const std::vector<Tool>& tools);

}  // namespace kestrom::lr::mcp
