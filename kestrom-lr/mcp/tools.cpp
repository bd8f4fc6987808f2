/*
 * Turns the command tree into the tools that an MCP client can list and call, and translates
 * between tool calls and command lines. BuildTools walks the chosen groups and builds one Tool per
 * runnable leaf command, with JSON schemas derived from its flags. CommandLine then checks a
 * call's arguments against those same flags and yields the child's arguments, while ToolCallFor
 * goes the other way, from a command line to a call. Both directions rely on the same flag filters
 * and name mapping. Each Tool points into the command tree, so the tree must outlive the tools.
 */
#include "kestrom-lr/mcp/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "kestrom-lr/cli/parser.h"
#include "kestrom-lr/guide/next_step.h"

namespace kestrom::lr::mcp {

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagType;

// The groups whose commands drive a mission. Everything else (completion, help, doctor,
// context, version, mcp itself) is for people at a terminal.
constexpr std::string_view kToolGroups[] = {"mission", "milestone", "gate", "message"};

// Flags a tool never shows: the call always asks for the envelope, and help is for people.
bool SkippedFlag(const Flag& flag) {
  // The schema, CommandLine and ToolCallFor all apply this filter, so a flag left out of the
  // schema is also refused as an argument and dropped from a suggested call.
  return flag.options.hidden || flag.name == "help" || flag.name == "version" ||
         flag.name == "json";
}

// The type counts as well as the name: a flag called brief that is not a boolean is offered like
// any other.
bool IsBriefFlag(const Flag& flag) { return flag.name == "brief" && flag.type == FlagType::kBool; }

// Gives a JSON Schema type list such as ["string", "null"], which accepts either type.
Json NullableOf(Json type) { return Json::array({std::move(type), "null"}); }

// A required flag gets no default, since the caller has to give a value anyway.
Json FlagSchema(const Flag& flag) {
  Json schema = Json::object();
  switch (flag.type) {
    case FlagType::kString:
      schema["type"] = "string";
      if (!flag.options.allowed.empty()) schema["enum"] = flag.options.allowed;
      // An empty default is left out of the schema, whereas the integer and boolean cases below
      // state theirs even when it is 0 or false.
      if (!flag.options.required && !flag.default_value.s.empty()) {
        schema["default"] = flag.default_value.s;
      }
      break;
    case FlagType::kInt:
      schema["type"] = "integer";
      if (!flag.options.required) schema["default"] = flag.default_value.i;
      break;
    case FlagType::kBool:
      schema["type"] = "boolean";
      schema["default"] = flag.default_value.b;
      break;
    case FlagType::kStringList:
      schema["type"] = "array";
      // The enumeration goes on the items, so it limits each element and not the array as a whole.
      schema["items"] = flag.options.allowed.empty()
                            ? Json{{"type", "string"}}
                            : Json{{"type", "string"}, {"enum", flag.options.allowed}};
      break;
    case FlagType::kIntList:
      schema["type"] = "array";
      schema["items"] = Json{{"type", "integer"}};
      break;
  }
  schema["description"] = flag.usage;
  return schema;
}

// Sets *brief to true when the command has a brief flag and otherwise leaves it alone, so it must
// be false on entry.
Json InputSchema(const Command& command, bool* brief) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Flag& flag : command.flags()) {
    if (SkippedFlag(flag)) continue;
    if (IsBriefFlag(flag)) {
      *brief = true;
      // The brief flag is offered with its sense turned round: the client asks for the full
      // records, and CommandLine passes --brief unless it does.
      properties[std::string(kDetailArgument)] = {
          {"type", "boolean"},
          {"default", false},
          {"description",
           "The full records instead of the brief form this tool gives by default (much "
           "larger)"}};
      continue;
    }
    const std::string name = PropertyName(flag.name);
    properties[name] = FlagSchema(flag);
    if (flag.options.required) required.push_back(name);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // The key is absent when nothing is required, so readers of the schema must check for it, as
  // ToolTable does.
  if (!required.empty()) schema["required"] = std::move(required);
  // Matches CommandLine, which refuses an argument name it does not know.
  schema["additionalProperties"] = false;
  return schema;
}

// What the three tools an agent reads most answer with, loose enough for their brief forms.
std::optional<Json> OutputSchema(std::string_view tool) {
  const Json object_or_null = {{"type", NullableOf("object")}};
  if (tool == "mission_next") {
    // Named in the description, not as an enumeration: a client validates answers against the
    // schema, and a decision added later must not make it refuse them.
    std::vector<std::string> decisions;
    for (std::string_view d :
         {guide::kDecisionWritePlan, guide::kDecisionRun, guide::kDecisionRecord,
          guide::kDecisionWait, guide::kDecisionBlocked, guide::kDecisionDone,
          guide::kDecisionFailed}) {
      decisions.emplace_back(d);
    }
    // Only decision is required. The other properties may be missing, and several may also be
    // null, so a shorter answer still validates.
    return Json{
        {"type", "object"},
        {"properties",
         {{"mission_id", {{"type", "string"}}},
          {"mission_state", {{"type", "string"}}},
          {"decision", {{"type", "string"}, {"description", "One of " + Join(decisions, ", ")}}},
          {"reason", {{"type", "string"}}},
          {"command",
           {{"type", NullableOf("array")},
            {"items", {{"type", "string"}}},
            {"description", "The command line to run next"}}},
          {"tool",
           {{"type", NullableOf("object")},
            {"description",
             "The same step as a call of this server: the tool's name and its arguments"},
            {"properties", {{"name", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}}}}},
          {"when", {{"type", NullableOf("string")}}},
          {"files", object_or_null},
          {"retry_after_seconds", {{"type", NullableOf("integer")}}},
          {"milestone", object_or_null},
          {"verification", object_or_null},
          {"gate", object_or_null},
          {"child_message", {{"type", NullableOf("string")}}},
          {"progress", {{"type", "object"}}}}},
        {"required", {"decision"}}};
  }
  // The milestones may be missing or null, but each one listed must carry its id and state.
  if (tool == "mission_status") {
    return Json{
        {"type", "object"},
        {"properties",
         {{"mission",
           {{"type", "object"},
            {"properties", {{"mission_id", {{"type", "string"}}}, {"state", {{"type", "string"}}}}},
            {"required", {"mission_id", "state"}}}},
          {"milestones",
           {{"type", NullableOf("array")},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"milestone_id", {{"type", "string"}}}, {"state", {{"type", "string"}}}}},
              {"required", {"milestone_id", "state"}}}}}}}},
        {"required", {"mission"}}};
  }
  if (tool == "milestone_status") {
    return Json{{"type", "object"},
                {"properties",
                 {{"milestone_id", {{"type", "string"}}},
                  {"mission_id", {{"type", "string"}}},
                  {"state", {{"type", "string"}}}}},
                {"required", {"milestone_id", "state"}}};
  }
  // ToolJson then leaves outputSchema out of the listing.
  return std::nullopt;
}

// Climbs from the command to the root, which has no parent and is left out, then reverses the
// words: next under mission gives mission_next. OutputSchema compares against these names, so
// renaming a command there loses its output schema unless both change.
std::string ToolName(const Command& command) {
  std::vector<std::string> words;
  for (const Command* c = &command; c->parent() != nullptr; c = c->parent()) {
    words.push_back(PropertyName(c->name()));
  }
  std::reverse(words.begin(), words.end());
  return Join(words, "_");
}

// Depth first. A hidden command takes its whole subtree with it, and a command with children never
// becomes a tool itself, even if it is runnable.
void AddTools(const Command& command, std::vector<Tool>& tools) {
  if (command.hidden()) return;
  if (command.children().empty()) {
    if (!command.Runnable() || command.raw_args()) return;
    Tool tool;
    // A plain pointer into the tree. ToolCallFor later finds the tool by comparing this address.
    tool.command = &command;
    tool.name = ToolName(command);
    tool.description = command.short_text();
    if (!command.long_text().empty()) tool.description += "\n\n" + command.long_text();
    // Also fills in brief_by_default, which CommandLine and ToolCallFor depend on.
    tool.input_schema = InputSchema(command, &tool.brief_by_default);
    tool.output_schema = OutputSchema(tool.name);
    tools.push_back(std::move(tool));
    return;
  }
  for (const auto& child : command.children()) AddTools(*child, tools);
}

// A CSV field the flag parser reads back as exactly text.
std::string CsvField(std::string_view text) {
  // Quoting every field keeps commas inside it, and inner quotes are doubled: a,"b" becomes
  // "a,""b""". An empty text still yields a pair of quotes.
  std::string field = "\"";
  for (char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  field += '"';
  return field;
}

// The article is part of the result so that it fits straight into an error sentence. Integers and
// fractions are both "a number", so 2.5 given for an integer reads "must be an integer, not a
// number".
std::string TypeName(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

std::optional<long long> AsInteger(const Json& value) {
  if (value.is_number_integer()) {
    // A value above the signed maximum, such as 9223372036854775808, would change in the
    // conversion below, so it is refused first.
    if (value.is_number_unsigned() &&
        value.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return value.get<long long>();
  }
  // The bound lies just under 2^53, below which a double holds every integer exactly, so the cast
  // neither overflows nor picks a rounded neighbour. 3.0 gives 3, while 2.5 and 1e16 are refused.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // JSON Schema counts 3.0 as an integer.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
      return static_cast<long long>(d);
    }
  }
  return std::nullopt;
}

// Names the type received but not the value itself.
ArgumentError Mismatch(const std::string& name, std::string_view want, const Json& value) {
  return {name, fmt::format("argument {} must be {}, not {}", Quote(name), want, TypeName(value))};
}

// A command-line argument ends at its first NUL byte, so a text holding one cannot be passed
// as given.
std::optional<ArgumentError> HasNul(const std::string& name, std::string_view text) {
  // An empty result means the text is fine; a value is the error to return.
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return ArgumentError{name,
                       fmt::format("argument {} must not contain a NUL character", Quote(name))};
}

// The --flag=value text of one argument.
std::expected<std::string, ArgumentError> FlagArgument(const Flag& flag, const std::string& name,
                                                       const Json& value) {
  // Uses the flag's own name, dashes included, while errors use the property name the client sent.
  // Keeping name and value in one argument means a value that starts with a dash stays attached to
  // its flag.
  const std::string prefix = "--" + flag.name + "=";
  switch (flag.type) {
    case FlagType::kString: {
      if (!value.is_string()) return std::unexpected(Mismatch(name, "a string", value));
      const auto& text = value.get_ref<const std::string&>();
      if (auto nul = HasNul(name, text)) return std::unexpected(*nul);
      const auto& allowed = flag.options.allowed;
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
        return std::unexpected(
            ArgumentError{name, fmt::format("argument {} must be one of {}, not {}", Quote(name),
                                            Join(allowed, ", "), Quote(text))});
      }
      return prefix + text;
    }
    case FlagType::kInt: {
      const auto number = AsInteger(value);
      if (!number) return std::unexpected(Mismatch(name, "an integer", value));
      // Written from the converted number, so 3.0 reaches the command as 3.
      return prefix + std::to_string(*number);
    }
    case FlagType::kBool:
      if (!value.is_boolean()) return std::unexpected(Mismatch(name, "a boolean", value));
      // False is spelled out too, so a client can turn off a flag whose default is true.
      return prefix + (value.get<bool>() ? "true" : "false");
    case FlagType::kStringList: {
      if (!value.is_array()) return std::unexpected(Mismatch(name, "an array of strings", value));
      std::vector<std::string> fields;
      for (const Json& item : value) {
        if (!item.is_string()) {
          // The [] suffix tells the client that an element is at fault and not the array.
          return std::unexpected(Mismatch(name + "[]", "a string", item));
        }
        if (auto nul = HasNul(name + "[]", item.get_ref<const std::string&>())) {
          return std::unexpected(*nul);
        }
        fields.push_back(CsvField(item.get_ref<const std::string&>()));
      }
      // For ["a", "b,c"] the value is "a","b,c" with the quotes kept, so the comma inside the
      // second item does not split it.
      return prefix + Join(fields, ",");
    }
    case FlagType::kIntList: {
      if (!value.is_array()) return std::unexpected(Mismatch(name, "an array of integers", value));
      std::vector<std::string> fields;
      for (const Json& item : value) {
        const auto number = AsInteger(item);
        if (!number) return std::unexpected(Mismatch(name + "[]", "an integer", item));
        fields.push_back(std::to_string(*number));
      }
      return prefix + Join(fields, ",");
    }
  }
  // Every listed type returns above; this covers a value outside the enumeration.
  return std::unexpected(ArgumentError{name, "unsupported flag type"});
}

// The words as typed on a command line, dashes kept and the root left out, unlike ToolName.
std::vector<std::string> CommandPath(const Command& command) {
  std::vector<std::string> words;
  for (const Command* c = &command; c->parent() != nullptr; c = c->parent()) {
    words.push_back(c->name());
  }
  std::reverse(words.begin(), words.end());
  return words;
}

// The argument value of a parsed flag, as the tool's schema types it.
Json FlagJson(const Flag& flag, const cli::FlagValues& values) {
  // The reverse of FlagArgument: the parsed value comes back as a JSON number, boolean, string or
  // array, so the resulting call fits the input schema.
  switch (flag.type) {
    case FlagType::kString:
      return values.String(flag.name);
    case FlagType::kInt:
      return values.Int(flag.name);
    case FlagType::kBool:
      return values.Bool(flag.name);
    case FlagType::kStringList:
      return values.StringList(flag.name);
    case FlagType::kIntList:
      return values.IntList(flag.name);
  }
  return nullptr;
}

}  // namespace

// The mapping cannot be undone, since a-b and a_b both give a_b. Callers therefore convert each
// flag's name and compare, and never try to turn a property back into a flag.
std::string PropertyName(std::string_view flag_name) {
  std::string name(flag_name);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Tools come out in the order of the command tree, not that of kToolGroups.
std::vector<Tool> BuildTools(const Command& root) {
  std::vector<Tool> tools;
  for (const auto& group : root.children()) {
    if (std::find(std::begin(kToolGroups), std::end(kToolGroups), group->name()) !=
        std::end(kToolGroups)) {
      AddTools(*group, tools);
    }
  }
  return tools;
}

// The title is the command path with spaces, such as "mission next" for mission_next.
Json ToolJson(const Tool& tool) {
  Json entry = {{"name", tool.name},
                {"title", Join(CommandPath(*tool.command), " ")},
                {"description", tool.description},
                {"inputSchema", tool.input_schema}};
  if (tool.output_schema) entry["outputSchema"] = *tool.output_schema;
  return entry;
}

// The result starts with the command path and does not include the program. Null arguments count
// as an empty object, and the first problem found ends the work with an error naming the argument.
std::expected<std::vector<std::string>, ArgumentError> CommandLine(const Tool& tool,
                                                                   const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return std::unexpected(
        ArgumentError{"", fmt::format("arguments must be an object, not {}", TypeName(arguments))});
  }
  std::vector<std::string> argv = CommandPath(*tool.command);
  std::set<std::string> given;
  bool detail = false;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      // Handled before the flag lookup because no flag stands behind it. For a tool without a
      // brief form the name goes through the lookup like any other.
      if (tool.brief_by_default && name == kDetailArgument) {
        if (!value.is_boolean()) return std::unexpected(Mismatch(name, "a boolean", value));
        detail = value.get<bool>();
        continue;
      }
      const Flag* flag = nullptr;
      for (const Flag& candidate : tool.command->flags()) {
        // With these flags excluded, a client that sends json or brief gets the unknown argument
        // error and cannot change the output form that way.
        if (!SkippedFlag(candidate) && !IsBriefFlag(candidate) &&
            PropertyName(candidate.name) == name) {
          flag = &candidate;
          break;
        }
      }
      if (flag == nullptr) {
        return std::unexpected(ArgumentError{
            name, fmt::format("unknown argument {} for tool {}", Quote(name), tool.name)});
      }
      auto text = FlagArgument(*flag, name, value);
      if (!text) return std::unexpected(text.error());
      argv.push_back(std::move(*text));
      given.insert(name);
    }
  }
  // Runs after the loop, so an unknown or mistyped argument is reported before a missing one.
  for (const Flag& flag : tool.command->flags()) {
    if (SkippedFlag(flag) || !flag.options.required) continue;
    const std::string name = PropertyName(flag.name);
    if (!given.contains(name)) {
      return std::unexpected(ArgumentError{
          name, fmt::format("missing required argument {} for tool {}", Quote(name), tool.name)});
    }
  }
  // Without arguments the line ends in --brief --json; with the detail argument true it ends in
  // --json alone.
  if (tool.brief_by_default && !detail) argv.push_back("--brief");
  argv.push_back("--json");
  return argv;
}

// Here argv starts with the program's name, unlike the result of CommandLine. Any line that does
// not map onto exactly one tool gives nothing and no error.
std::optional<Json> ToolCallFor(const std::vector<Tool>& tools, const Command& root,
                                const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front() != root.name()) return std::nullopt;
  const Command* command = &root;
  std::size_t i = 1;
  // Goes down one word at a time until it reaches a command without children. If the words run out
  // at a group, the lookup below finds no tool for it.
  while (i < argv.size() && !command->children().empty()) {
    command = command->FindChild(argv[i]);
    if (command == nullptr) return std::nullopt;
    ++i;
  }
  // Matches by address, so the tools must have been built from this same root.
  const auto tool =
      std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.command == command; });
  if (tool == tools.end()) return std::nullopt;
  cli::FlagValues values;
  if (!cli::ParseFlags(
          *command,
          std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()),
          values) ||
      !values.Args().empty()) {
    return std::nullopt;
  }
  Json arguments = Json::object();
  for (const Flag& flag : command->flags()) {
    // Only flags given on the line are carried over; the rest keep their defaults in the call as
    // well.
    if (SkippedFlag(flag) || !values.Changed(flag.name)) continue;
    if (IsBriefFlag(flag)) continue;  // the tool's own default
    arguments[PropertyName(flag.name)] = FlagJson(flag, values);
  }
  // A line without --brief asks for the full records, but the tool gives the brief form by
  // default, so the call has to ask for them. A line with --brief needs no argument.
  if (tool->brief_by_default && !values.Bool("brief")) {
    arguments[std::string(kDetailArgument)] = true;
  }
  return Json{{"name", tool->name}, {"arguments", std::move(arguments)}};
}

// Builds a Markdown table from the finished input schemas, so its arguments are those a client
// sees.
std::string ToolTable(const std::vector<Tool>& tools) {
  std::string table =
      "| Tool | Runs | Arguments (required in bold) |\n"
      "|---|---|---|\n";
  for (const Tool& tool : tools) {
    std::vector<std::string> arguments;
    const Json& properties = tool.input_schema["properties"];
    // Stands in when the schema has no required key, because a const JSON object must not be
    // indexed with a key it lacks. It is a named variable so that the reference below stays valid.
    const Json empty = Json::array();
    const Json& required =
        tool.input_schema.contains("required") ? tool.input_schema["required"] : empty;
    for (const auto& [name, schema] : properties.items()) {
      const bool is_required =
          std::find(required.begin(), required.end(), Json(name)) != required.end();
      std::string text = is_required ? "**" + name + "**" : name;
      // Finds the allowed values of string flags only, since those of a list sit one level down,
      // under items.
      if (schema.contains("enum")) {
        std::vector<std::string> values;
        for (const Json& v : schema["enum"]) values.push_back(v.get<std::string>());
        // The bar is escaped because a bare one would end the table cell: a and b appear as
        // (a\|b).
        text += " (" + Join(values, "\\|") + ")";
      }
      arguments.push_back(std::move(text));
    }
    table += fmt::format("| `{}` | `kestrom-lr {}` | {} |\n", tool.name,
                         Join(CommandPath(*tool.command), " "), Join(arguments, ", "));
  }
  return table;
}

}  // namespace kestrom::lr::mcp
