// mission report: the mission as a person would rather look at it, as one HTML page or as
// Markdown for a pull request. It only reads: records, the event log and the workspace history.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "common/process.h"
#include "common/text.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/next_step.h"
#include "kestrom-lr/report/facts.h"
#include "kestrom-lr/report/render.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::commands {
namespace {

using state::StorageManager;

// Subjects of the "M<n>: <name>" commits made since the mission was created, newest first per
// milestone, for the milestones that completed. A workspace without git history has none.
std::map<long long, std::string> CompletionCommitSubjects(
    const state::Mission& mission, const std::vector<state::Milestone>& milestones) {
  std::map<long long, std::string> subjects;
  bool any_completed = false;
  for (const auto& m : milestones) any_completed |= m.State == state::kMilestoneCompleted;
  if (!any_completed) return subjects;
  ProcessOptions options;
  options.cwd = mission.Workspace;
  std::vector<std::string> args = {"log", "--no-color", "--format=%s", "--extended-regexp",
                                   "--grep=^M[0-9]+: "};
  if (!mission.CreatedAt.empty()) args.push_back("--since=" + mission.CreatedAt);
  auto run = RunProcess("git", args, options);
  if (!run || !run->Succeeded()) return subjects;
  std::map<long long, std::string> newest;
  std::size_t pos = 0;
  const std::string& out = run->output;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string_view subject(out.data() + pos, end - pos);
    pos = end + 1;
    std::size_t digits = 1;
    while (digits < subject.size() && subject[digits] >= '0' && subject[digits] <= '9') ++digits;
    if (subject.size() < 3 || subject[0] != 'M' || digits == 1 || digits > 10 ||
        subject.substr(digits, 2) != ": ") {
      continue;
    }
    const long long index = std::stoll(std::string(subject.substr(1, digits - 1))) - 1;
    newest.emplace(index, std::string(subject));  // git lists newest first
  }
  for (const auto& m : milestones) {
    if (m.State != state::kMilestoneCompleted) continue;
    if (auto it = newest.find(m.Index); it != newest.end()) subjects[m.Index] = it->second;
  }
  return subjects;
}

// What `mission next` answers now, for the next step of the "needs you" panel. Outside test mode
// this may ask the desktop app for the child session's messages; when that fails the report says so
// instead of a decision.
report::NextStep NextStepFacts(const RunContext& run, const StorageManager& store,
                               const state::Mission& mission) {
  report::NextStep facts;
  auto step = guide::DecideNextStep(run, store, mission);
  if (!step) {
    facts.error = step.error().message();
    return facts;
  }
  facts.decision = step->decision;
  facts.reason = step->reason;
  if (step->command) {
    facts.command = guide::CommandLine(*step->command);
    facts.argv = *step->command;
  }
  if (step->when) facts.when = *step->when;
  return facts;
}

}  // namespace

Result<void> runMissionReport(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& mission_id = flags.String("mission-id");
  const std::string& format = flags.String("format");
  const std::string& output = flags.String("output");
  const bool json = flags.Bool("json");
  if (format != "html" && format != "markdown") {
    return Failf("invalid --format {} (use html or markdown)", Quote(format));
  }
  if (json && output == "-") {
    return Fail("--output - cannot be combined with --json: both would be written to stdout");
  }

  report::ReportInput input;
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(mission_id), "load mission");
  input.mission = std::move(mission);
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission_id), "load milestones");
  input.milestones = std::move(milestones);
  KESTROM_TRY_ASSIGN_WRAP(auto events, store.LoadEvents(mission_id), "load events");
  input.events.reserve(events.size());
  for (state::LoggedEvent& logged : events) input.events.push_back(std::move(logged.event));
  input.commit_subjects = CompletionCommitSubjects(input.mission, input.milestones);
  input.next = NextStepFacts(run, store, input.mission);

  const report::Report report = report::BuildReport(input);
  const std::string text =
      format == "html" ? report::RenderHtml(report) : report::RenderMarkdown(report);

  std::string path;
  if (output == "-") {
    Out(text);
    return {};
  }
  if (output.empty()) {
    const std::string dir = state::WorkspaceLRDir(input.mission.Workspace, input.mission.MissionID);
    const std::string name = format == "html" ? "report.html" : "report.md";
    KESTROM_TRY_WRAP(state::SaveWorkspaceDoc(input.mission.Workspace, dir, name, text),
                     "write report");
    path = JoinPath({dir, name});
  } else {
    KESTROM_TRY_ASSIGN_WRAP(auto absolute, AbsolutePath(output), "invalid output path");
    KESTROM_TRY_WRAP(WriteFile(absolute, text), "write report");
    path = std::move(absolute);
  }

  if (json) return PrintSuccess(SortedObject({{"format", format}, {"path", path}}));
  Out(path + "\n");
  return {};
}

}  // namespace kestrom::lr::commands
