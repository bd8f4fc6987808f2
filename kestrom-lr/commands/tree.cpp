/*
 * Declares the command line as a tree of groups, subcommands and flags, and ties the commands to
 * their handlers. BuildCommandTree creates the root and hands it to one function per group, which
 * adds the commands with help texts, defaults and allowed values. At run time a command's action
 * receives an invocation and passes its flags, together with a copy of the run context, to the
 * handler. Building the tree performs no mission work. Flag names and defaults set here form the
 * contract with the handlers, so a renamed flag must be changed on both sides.
 */
#include "kestrom-lr/commands/tree.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/version.h"

namespace kestrom::lr::commands {

namespace {

using cli::Command;
using cli::FlagOptions;

// Shared by flags that must be given. The empty default such flags carry is a placeholder and no
// usable value.
const FlagOptions kRequired{.required = true};

// The values of the flags that accept a fixed set, declared once here for the handlers' help,
// completion and tool schemas alike.
const std::vector<std::string> kMissionStates = {
    std::string(state::kMissionPlanning), std::string(state::kMissionExecuting),
    std::string(state::kMissionCompleted), std::string(state::kMissionFailed)};
// Serves both `milestone transition --to` and the state filter of `milestone list`, so a new state
// added here reaches both. These lists are filled during static initialisation, so the tree should
// be built from main onward and not from another static initialiser.
const std::vector<std::string> kMilestoneStates = {
    std::string(state::kMilestonePending),      std::string(state::kMilestonePlanning),
    std::string(state::kMilestoneImplementing), std::string(state::kMilestoneVerifying),
    std::string(state::kMilestoneFixing),       std::string(state::kMilestoneSummarizing),
    std::string(state::kMilestoneCompleted),    std::string(state::kMilestoneFailed)};
// Used as a required choice by `mission add-milestone` and as an optional one, with default
// medium, by `milestone create`.
const std::vector<std::string> kComplexities = {std::string(state::kComplexityLow),
                                                std::string(state::kComplexityMedium),
                                                std::string(state::kComplexityHigh)};

// A handler as the action of its command, with the context of this run.
using Handler = Result<void> (*)(const RunContext&, const Flags&);
// The lambda copies the run context, so the action does not depend on the lifetime of the
// reference passed in. Anything that context points to must still outlive the tree. Since Handler
// is a plain function pointer, a handler gets its data through the two parameters and not through
// captured state.
Command::Action Bind(const RunContext& run, Handler handler) {
  return
      [run, handler](const cli::Invocation& invocation) { return handler(run, invocation.flags); };
}

// Takes the list by value and moves it on, so passing a shared list such as kMissionStates copies
// it and leaves the constant intact. For example, OneOf(kMissionStates, true) describes a flag
// that must be given and accepts four values, while OneOf(kMissionStates) leaves it optional.
FlagOptions OneOf(std::vector<std::string> values, bool required = false) {
  return FlagOptions{.required = required, .allowed = std::move(values)};
}
constexpr const char* kJsonUsage = "Output in JSON format";
constexpr const char* kBriefUsage =
    "One line per milestone in index order (with --json: one compact line)";
constexpr const char* kMessageJsonUsage = "Accepted for compatibility; output is always JSON";

// In each chain Add creates the subcommand, and the calls after it configure that same subcommand.
// A flag therefore belongs to the nearest Add above it, and a misplaced line silently moves it to
// another command.
void AddMissionCommands(const RunContext& run, Command& root) {
  Command& mission =
      root.Add("mission", "Manage missions", "Create, query, and manage LR Agent missions.");

  // Two flags are mandatory: the description and the LR Agent session ID, which child callbacks
  // need to find their way back. The default timeout of 86400 seconds is 24 × 60 × 60, one day.
  mission.Add("create", "Create a new mission")
      .RunAction(Bind(run, runMissionCreate))
      .String("description", "", "Mission description", kRequired)
      .Int("timeout", 86400, "Timeout in seconds")
      .String("workspace", ".", "Project workspace path")
      .String("lr-agent-session-id", "",
              "LR Agent's session ID (required; routes child callbacks back to the LR session)",
              kRequired)
      .Bool("no-gitignore", false, "Skip appending .kestrom/lr/ to workspace .gitignore")
      .Bool("json", false, kJsonUsage);

  mission.Add("status", "Get mission status")
      .RunAction(Bind(run, runMissionStatus))
      .String("mission-id", "", "Mission ID", kRequired)
      .Bool("brief", false, kBriefUsage)
      .Bool("json", false, kJsonUsage);

  // The allowed list covers the names of target states, not which moves between them are
  // permitted; that depends on the mission's current state and is a matter for the handler.
  mission.Add("transition", "Transition mission state")
      .RunAction(Bind(run, runMissionTransition))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("to", "", "Target state", OneOf(kMissionStates, true))
      .String("reason", "", "Transition reason")
      .Bool("json", false, kJsonUsage);

  // Uses the same four states as the transition command but leaves the flag optional. Its empty
  // default is not in the list, so it cannot be confused with a real state.
  mission.Add("list", "List all missions")
      .RunAction(Bind(run, runMissionList))
      .String("state", "", "Filter by state", OneOf(kMissionStates))
      .String("workspace", "", "Filter by workspace")
      .Bool("json", false, kJsonUsage);

  // Where three texts or two are passed to Add, the second is the one-line summary and the third
  // the long help. The long help carries its own line breaks, so reworded text has to be wrapped
  // by hand.
  mission
      .Add("update-plan",
           "Submit a complete mission plan in one shot (legacy; prefer the split flow)",
           "Legacy one-shot plan submission. Reads a JSON file containing both\n"
           "the markdown content and milestone definitions, then runs set-plan-content +\n"
           "set-milestones + approve-plan in sequence. Kept for backwards compatibility;\n"
           "new callers should use the split commands so a single failure only loses one\n"
           "step instead of forcing a full re-encode.")
      .RunAction(Bind(run, runMissionUpdatePlan))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("plan-file", "", "Path to plan.json file", kRequired)
      .Bool("json", false, kJsonUsage);

  // The long help describes the steps approvePlan carries out: validation, record replacement, the
  // Approved flag, definition.md and finally the frozen milestones.json. A change to that sequence
  // needs this text changed as well.
  mission
      .Add("approve-plan",
           "Approve the mission plan (ingest workspace milestones.json, lock, render "
           "definition.md)",
           "Reads <workspace>/.kestrom/lr/<mid>/mission-plan.md and milestones.json,\n"
           "validates the milestone schema, atomically replaces the system milestone state,\n"
           "flips Approved=true, and renders one definition.md per milestone under\n"
           ".kestrom/lr/<mid>/milestones/. After approval the plan is read-only and the\n"
           "workspace milestones.json is rewritten with a CLI-managed marker.")
      .RunAction(Bind(run, runMissionApprovePlan))
      .String("mission-id", "", "Mission ID", kRequired)
      .Bool("json", false, kJsonUsage);

  // The length limit in the --name help is formatted from MaxMilestoneNameLength and follows the
  // constant. Complexity is required here, so there is no quiet fallback to medium. Dependencies
  // refer to milestones already present: with three of them, the valid indices are 0, 1 and 2.
  mission
      .Add("add-milestone", "(debug) Append a single milestone to the system state",
           "Debug helper. In the standard 9.3 flow the agent edits\n"
           ".kestrom/lr/<mid>/milestones.json directly and runs mission approve-plan,\n"
           "which ingests the workspace file. Use this only when iterating on milestone\n"
           "schema bugs without regenerating the whole list.")
      .RunAction(Bind(run, runMissionAddMilestone))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("name", "",
              fmt::format("Milestone short label (≤{} chars)", state::MaxMilestoneNameLength),
              kRequired)
      .String("description-file", "",
              "Path to a file containing the milestone description (use '-' for stdin)", kRequired)
      .String("criteria-file", "", "Path to a JSON array of acceptance criteria")
      .String("complexity", "", "Complexity: low, medium, or high (required)",
              OneOf(kComplexities, true))
      .IntList("depends-on",
               "Comma-separated 0-based indices of already-added milestones that must complete "
               "first (each must be < the current milestone count)")
      .Bool("json", false, kJsonUsage);

  // The default of -1 is not a valid 0-based position and the flag is required as well. A default
  // of 0 would name the first milestone, a risky value for a command that deletes.
  mission
      .Add("remove-milestone", "(debug) Remove a single milestone from the system state by index",
           "Debug helper. In the standard 9.3 flow the agent edits\n"
           ".kestrom/lr/<mid>/milestones.json directly and runs mission approve-plan;\n"
           "remove-milestone is kept for ad-hoc state surgery only.")
      .RunAction(Bind(run, runMissionRemoveMilestone))
      .String("mission-id", "", "Mission ID", kRequired)
      .Int("index", -1, "0-based index of milestone to remove", kRequired)
      .Bool("json", false, kJsonUsage);

  mission
      .Add("show-plan",
           "Show the current plan state (Approved flag, milestone IDs, per-milestone state)")
      .RunAction(Bind(run, runMissionShowPlan))
      .String("mission-id", "", "Mission ID", kRequired)
      .Bool("json", false, kJsonUsage);

  // This help doubles as the format description of milestones.json. Its figures are literal text:
  // the 20-character limit, the budgets of 2, 3 and 4 attempts for low, medium and high, and the
  // default verifiers. They do not follow the constants, so a change to the normalising rules or
  // to DefaultMaxFixAttemptsForComplexity must be repeated here. Scripts that use --json have to
  // read "valid", because the exit code is 0 even for an invalid plan.
  mission
      .Add("validate-plan",
           "Check the workspace mission-plan.md and milestones.json as approve-plan would",
           "Checks <workspace>/.kestrom/lr/<mid>/mission-plan.md and milestones.json exactly\n"
           "as `mission approve-plan` would, changing nothing, and reports every problem in one\n"
           "run: errors (approval would refuse) and warnings (unknown keys, names cut to 20\n"
           "characters). On an approved plan the frozen milestones.json is checked. Text mode\n"
           "prints one problem per line and exits 1 when the plan is invalid; --json exits 0\n"
           "with {\"valid\", \"approved\", \"errors\", \"warnings\"}, each problem as\n"
           "{\"index\", \"name\", \"field\", \"message\"}.\n"
           "\n"
           "milestones.json: a JSON array of milestone definitions (or an object holding it\n"
           "under \"milestones_def\" or \"milestones\"). Keys of a definition:\n"
           "  name                 string, required (non-blank); short label, a leading \"M1:\"\n"
           "                       is removed, cut to 20 characters\n"
           "  description          string, required (non-blank); what the milestone delivers\n"
           "  complexity           string, required: low, medium or high (blank = medium);\n"
           "                       sets the fix budget: 2, 3 or 4 fix attempts\n"
           "  acceptance_criteria  list of strings, optional, default none\n"
           "  depends_on           list of integers, optional, default none; 0-based positions\n"
           "                       of earlier definitions, each once\n"
           "  verifiers            list of strings, optional, default [\"test\", \"review\"];\n"
           "                       each one of test, review, visual\n"
           "Other keys are ignored by approval and reported here as warnings.")
      .RunAction(Bind(run, runMissionValidatePlan))
      .String("mission-id", "", "Mission ID", kRequired)
      .Bool("json", false, kJsonUsage);

  // Neither ID is marked required, because either one can identify the mission. The flag options
  // cannot express "one of these two", so the case where both are missing is left to the handler.
  // Agents act on the decision words listed in the help, so those words are part of the interface
  // and not mere description.
  mission
      .Add("next", "Say which command to run next for a mission (changes nothing)",
           "Looks at the mission, its current milestone, the verifier results of this\n"
           "verification round and the child session's latest message, and answers with one\n"
           "decision: write-plan, run, record, wait, unavailable, blocked, done or failed, with\n"
           "the exact command to run (always with --json). An agent that runs only the commands\n"
           "it gives (filling in the verdict of a \"record\" step from the child's message)\n"
           "drives a mission from approval to COMPLETED or FAILED. A \"when\" text says what to\n"
           "confirm in the child's message first; \"wait\" and \"unavailable\" (the desktop app\n"
           "cannot be reached) come with retry_after_seconds, \"blocked\" with a remedy where\n"
           "there is one.")
      .RunAction(Bind(run, runMissionNext))
      .String("mission-id", "", "Mission ID (or give --lr-agent-session-id)")
      .String("lr-agent-session-id", "",
              "LR Agent session ID: the mission the session index names for it")
      .Bool("brief", false,
            "Only the decision and its command on one line, the when-text on a second and the "
            "child message to read; with --json a compact envelope of those")
      .Bool("json", false, kJsonUsage);

  // A limit of 0 means no limit. By the help, --limit 5 on a log of 12 events prints the eighth to
  // the twelfth, still oldest first. The type filter is free text with no allowed list, so a
  // misspelt type is not caught by the flag's declaration.
  mission
      .Add("events", "Show a mission's event log",
           "Prints the mission's event log (events.jsonl), oldest first. --milestone-id and\n"
           "--type keep matching events, --since keeps events at or after an RFC 3339 time,\n"
           "--limit N keeps the newest N. A torn or unparsable line is skipped with a warning\n"
           "naming its line number.")
      .RunAction(Bind(run, runMissionEvents))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("milestone-id", "", "Only events of this milestone")
      .String("type", "", "Only events of this type (e.g. milestone.state_changed)")
      .String("since", "", "Only events at or after this RFC 3339 time")
      .Int("limit", 0, "Keep only the newest N events (0: all)")
      .Bool("json", false, kJsonUsage);

  // The two formats are listed in place because no other command shares them. The default, html,
  // is itself one of the allowed values. The format also decides the default file name,
  // report.html or report.md, when --output is left out.
  mission
      .Add("report", "Write a report of the mission for people (HTML or Markdown)",
           "Writes one page a person can take in at a glance: the mission's state and\n"
           "progress, the dependency graph coloured by state, a timeline of every\n"
           "milestone's phases from the event log, each milestone's verifier verdicts by\n"
           "round, fix attempts, child session, completion commit and summary, and what\n"
           "needs attention. html (the default) is one self-contained file with no script\n"
           "and no external resource; markdown gives the same facts as tables with a\n"
           "Mermaid graph, for a pull request. Written to\n"
           "<workspace>/.kestrom/lr/<mid>/report.html (or report.md) unless --output\n"
           "says otherwise ('-' for standard output); prints the path written.")
      .RunAction(Bind(run, runMissionReport))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("format", "html", "Report format: html or markdown", OneOf({"html", "markdown"}))
      .String("output", "",
              "File to write ('-' for standard output; default report.html or report.md in the "
              "mission's workspace directory)")
      .Bool("json", false, kJsonUsage);
}

// Apart from create and list, these commands take a milestone ID without a mission ID, so their
// handlers must find the mission from the milestone. In update-verification neither --result nor
// its hidden alias --passed is marked required, since either can carry the verdict; a bare
// --passed reads as "true".
void AddMilestoneCommands(const RunContext& run, Command& root) {
  Command& milestone =
      root.Add("milestone", "Manage milestones", "Create, query, and manage LR Agent milestones.");

  // Complexity defaults to medium here, unlike in `mission add-milestone`, where it must be given.
  // A --max-fix-attempts of 0 stands for "no override": by the validate-plan help a
  // high-complexity milestone then gets 4 attempts, while passing 6 would replace that figure.
  milestone
      .Add("create",
           "Create a standalone milestone (debug only; agents must use mission set-milestones / "
           "add-milestone)")
      .RunAction(Bind(run, runMilestoneCreate))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("name", "",
              fmt::format("Short UI label (≤{} chars); falls back to truncated description if "
                          "omitted",
                          state::MaxMilestoneNameLength))
      .String("description", "", "Milestone description", kRequired)
      .Int("index", 0, "Milestone index")
      .Bool("critical", false, "Mark as critical")
      .String("complexity", "medium", "Milestone complexity: low, medium, high",
              OneOf(kComplexities))
      .Int("max-fix-attempts", 0, "Override fix attempt budget (default comes from complexity)")
      .StringList("acceptance-criteria", "Comma-separated acceptance criteria")
      .Bool("json", false, kJsonUsage);

  milestone.Add("status", "Get milestone status")
      .RunAction(Bind(run, runMilestoneStatus))
      .String("milestone-id", "", "Milestone ID", kRequired)
      .Bool("json", false, kJsonUsage);

  // The phase values come from SupportedVerifiers(), so a verifier added there becomes an accepted
  // value here, although the help sentence lists the names by hand. The flag's declaration
  // restricts the word alone; that a phase goes only with VERIFYING is a rule between two flags
  // and has to be checked by the handler.
  milestone.Add("transition", "Transition milestone state")
      .RunAction(Bind(run, runMilestoneTransition))
      .String("milestone-id", "", "Milestone ID", kRequired)
      .String("to", "", "Target state", OneOf(kMilestoneStates, true))
      .String("reason", "", "Transition reason")
      .String("model", "", "Model key for child session (inherits LR Agent model)")
      .String("phase", "",
              "Verification sub-phase: test, review or visual (only with --to VERIFYING)",
              OneOf(state::SupportedVerifiers()))
      .String("custom-message", "", "Custom message from LR Agent to append to the phase prompt")
      .Bool("json", false, kJsonUsage);

  // Listing is always within one mission, hence the required mission ID. With --brief and --json
  // together, the output is one compact line.
  milestone.Add("list", "List milestones for a mission")
      .RunAction(Bind(run, runMilestoneList))
      .String("mission-id", "", "Mission ID", kRequired)
      .String("state", "", "Filter by state", OneOf(kMilestoneStates))
      .Bool("brief", false, kBriefUsage)
      .Bool("json", false, kJsonUsage);

  // Shares its name with `mission update-plan` but differs in input: this one takes a Markdown
  // plan for a single milestone, the mission command a JSON file holding the whole plan.
  milestone.Add("update-plan", "Update milestone plan")
      .RunAction(Bind(run, runMilestoneUpdatePlan))
      .String("milestone-id", "", "Milestone ID", kRequired)
      .String("plan-file", "", "Path to plan.md file", kRequired)
      .StringList("files", "Comma-separated list of files to change")
      .Bool("json", false, kJsonUsage);

  // Refusing positionals is what turns `--passed false` into an error instead of a silent
  // "true".
  milestone.Add("update-verification", "Update verification status")
      .RunAction(Bind(run, runMilestoneUpdateVerification))
      .SetPositionals(cli::Positionals::kRefuse)
      .String("milestone-id", "", "Milestone ID", kRequired)
      .String("type", "", "Verification type: test or review",
              OneOf(state::SupportedVerifiers(), true))
      .String("result", "", "Verification result: passed or failed (required)",
              OneOf({"passed", "failed"}))
      .String("passed", "", "Deprecated alias for --result; accepts no value (=true), true/false",
              FlagOptions{.hidden = true, .bare_value = "true"})
      .Bool("json", false, kJsonUsage);

  // The extra attempts are added to the existing budget while the count restarts at 0: a medium
  // milestone with a budget of 3, retried with --extra-fix-attempts 2, has five attempts ahead of
  // it. The conditions can be tried out beforehand with `gate check`, for instance with 'FAILED ->
  // PENDING'. A reason is mandatory.
  milestone
      .Add("retry", "Send a failed or lost milestone back to PENDING with a fresh fix budget",
           "While the mission is EXECUTING and the milestone is its current one, sends it back\n"
           "to PENDING from FAILED, or from a working state (PLANNING to SUMMARIZING) whose\n"
           "child session the desktop app no longer knows (it answers the session's message\n"
           "list with \"no task\" or \"not found\"). Fix attempts start again from 0, of a\n"
           "budget raised by --extra-fix-attempts. Earlier verdicts stay in the record as\n"
           "history of an earlier verification round and never count again; the session\n"
           "records stay; plan and summary are cleared, and the next PENDING -> PLANNING\n"
           "starts a new child session. Gate: '<state> -> PENDING' (see `gate check`).\n"
           "Records the retry count and a milestone.retried event.")
      .RunAction(Bind(run, runMilestoneRetry))
      .String("milestone-id", "", "Milestone ID", kRequired)
      .String("reason", "", "Why the milestone is retried", kRequired)
      .Int("extra-fix-attempts", 0, "Fix attempts added to the milestone's budget (default 0)")
      .Bool("json", false, kJsonUsage);
}

void AddGateCommands(const RunContext& run, Command& root) {
  Command& gate =
      root.Add("gate", "Gate rule checks", "Check gate rules without executing transitions.");
  // Both IDs are optional because a transition can concern a milestone or a mission; which one is
  // needed depends on the transition text. That text is a free string, since it names a pair of
  // states and not a single value. It has to be quoted in a shell, where an unquoted > would
  // redirect the output.
  gate.Add("check", "Check gate rules for a transition")
      .RunAction(Bind(run, runGateCheck))
      .String("milestone-id", "", "Milestone ID")
      .String("mission-id", "", "Mission ID")
      .String("transition", "", "Transition to check (e.g., 'VERIFYING -> SUMMARIZING')", kRequired)
      .Bool("json", false, kJsonUsage);
}

void AddContextCommands(const RunContext& run, Command& root) {
  Command& context = root.Add("context", "Inspect milestone context and session info");
  context.Add("inspect", "Show milestone context summary")
      .RunAction(Bind(run, runContextInspect))
      .String("milestone-id", "", "Milestone ID", kRequired)
      .Bool("json", false, kJsonUsage);
}

// Doctor sits directly under the root and carries its own action, without a group in between. It
// reports by default and repairs only with --fix. Some findings can arise in ordinary use: when
// applyMilestones fails to delete an old record it merely warns, and that record then counts as
// one outside the plan, which --fix removes.
void AddDoctorCommand(const RunContext& run, Command& root) {
  root.Add("doctor", "Check missions for inconsistent or leftover state (and repair it)",
           "Checks the state directory and each mission's workspace documents, one finding per\n"
           "line with its severity and what --fix would do: files that do not parse, change\n"
           "journals of interrupted commands (fix: roll forward), temporary files older than a\n"
           "minute (fix: remove), plan entries without a record (fix, draft plans only: drop\n"
           "the entry and re-index), records outside the plan (fix: remove), duplicate indexes\n"
           "(fix, draft plans only: re-index), a current_milestone_index at a COMPLETED\n"
           "milestone (fix: move it on), session-index entries naming missing missions (fix:\n"
           "remove the entry), an approved plan's missing definition.md or frozen\n"
           "milestones.json (fix: render again from the records), and workspaces that no\n"
           "longer exist. Without --fix nothing is changed. Exits 1 when an error remains.")
      .RunAction(Bind(run, runDoctor))
      .String("mission-id", "", "Check only this mission")
      .Bool("fix", false, "Repair what can be repaired")
      .Bool("json", false, kJsonUsage);
}

// These commands address a child by its task session ID and not by milestone. The --mode and
// --order flags carry no allowed list, so the values named in their help are not enforced by the
// declarations.
void AddMessageCommands(const RunContext& run, Command& root) {
  Command& message =
      root.Add("message", "Manage child task messages and pending states",
               "Proxy message operations to kestrom-manager for child task coordination.");

  // The default think level of -1 differs from 0, so the handler can tell an explicit 0 from a
  // flag that was left out; the same applies to control below.
  message.Add("send", "Send a follow-up message to a child task")
      .RunAction(Bind(run, runMessageSend))
      .String("task-id", "", "Task session ID", kRequired)
      .String("message", "", "Message text", kRequired)
      .String("mode", "", "Message mode: normal or plan")
      .String("model", "", "Model key override")
      .Int("think-level", -1, "Think level")
      .String("notification-meta", "", "Notification metadata JSON")
      .Bool("json", false, kMessageJsonUsage);

  // Answers a state the child is already waiting in, so it requires an action type where send
  // requires a message text. The --data value is declared as a plain string, which leaves parsing
  // the JSON to the handler.
  message.Add("control", "Resume the latest pending interactive child task state")
      .RunAction(Bind(run, runMessageControl))
      .String("task-id", "", "Task session ID", kRequired)
      .String("action-type", "", "Action type", kRequired)
      .String("data", "", "Action input JSON")
      .Int("think-level", -1, "Think level")
      .String("mode", "", "Message mode: normal or plan")
      .Bool("json", false, kMessageJsonUsage);

  message.Add("list", "List child task messages")
      .RunAction(Bind(run, runMessageList))
      .String("task-id", "", "Task session ID", kRequired)
      .Int("limit", 0, "Message limit")
      .String("before", "", "List messages before ISO timestamp")
      .String("after", "", "List messages after ISO timestamp")
      .String("source", "", "Message source filter")
      .String("order", "", "Message order: asc or desc")
      .Bool("json", false, kMessageJsonUsage);
}

// Matches the action signature directly and needs no run context, so it is registered without
// Bind. Writing to invocation.out instead of standard output lets the caller decide where the text
// goes.
Result<void> PrintVersion(const cli::Invocation& invocation) {
  invocation.out << VersionText() << "\n";
  return {};
}

}  // namespace

// The caller owns the returned root. The context may go out of scope after this call, because Bind
// has copied it into the actions. A new group needs its own Add function and a call here; without
// the call its commands would not exist in the tree.
std::unique_ptr<Command> BuildCommandTree(const RunContext& run) {
  auto root = std::make_unique<Command>(
      "kestrom-lr", "Kestrom Long-Running Agent CLI",
      "CLI tool for managing LR Agent missions and milestones with state machine orchestration.");
  // The root and the version command both take their text from VersionText(), so the two cannot
  // disagree.
  root->SetVersion(VersionText());
  AddMissionCommands(run, *root);
  AddMilestoneCommands(run, *root);
  AddGateCommands(run, *root);
  AddContextCommands(run, *root);
  AddMessageCommands(run, *root);
  AddDoctorCommand(run, *root);
  root->Add("version", "Print the kestrom-lr version").RunAction(PrintVersion);
  return root;
}

}  // namespace kestrom::lr::commands
