// The planning prompt and the context blocks it embeds.
#include "kestrom-lr/context/prompt_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/fileio.h"
#include "common/text.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::context {

namespace {

// Only line feeds: a carriage return or blank at the end is content.
std::string TrimTrailingLineFeeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool exists(const std::string& path) { return PathExists(path); }

// Sorts pointers and leaves the records where they are, so the result is valid only while loaded
// lives and is not resized. The stable sort keeps load order among milestones that share an index.
std::vector<const state::Milestone*> byIndex(const std::vector<state::Milestone>& loaded) {
  std::vector<const state::Milestone*> sorted;
  sorted.reserve(loaded.size());
  for (const auto& m : loaded) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Index < b->Index; });
  return sorted;
}

// One dependency section held back until all are collected, so that they can be sorted by index
// before being joined.
struct rendered {
  long long index = 0;
  std::string header;
  std::string content;
};

}  // namespace

// milestone_ and mission_ are bound as references, so passing a temporary for either would leave
// the builder dangling; only the store is held by value.
PromptBuilder::PromptBuilder(const state::Milestone& milestone, const state::Mission& mission,
                             state::StorageManager store)
    : milestone_(milestone), mission_(mission), store_(std::move(store)) {}

PromptBuilder NewPromptBuilder(const state::Milestone& milestone, const state::Mission& mission,
                               state::StorageManager store) {
  return PromptBuilder(milestone, mission, std::move(store));
}

std::string sanitizeSlug(std::string_view text) {
  // One rule for both, so the names listed in the references match the directories on disk.
  return state::sanitizeDirName(text);
}

// Normalises the end first, so the spacing does not depend on how the text ended: "abc", "abc\n"
// and "abc\n\n" with the message "go" all give "abc\n\ngo\n".
std::string appendCustomMessage(std::string text, std::string_view custom_message) {
  text = TrimTrailingLineFeeds(std::move(text));
  text += '\n';
  if (!custom_message.empty()) {
    text += '\n';
    text.append(custom_message);
    text += '\n';
  }
  return text;
}

// Adds no line feed before the closing tag, so body has to bring its own. The status line needs no
// exact ending, since appendCustomMessage trims it and terminates it again.
std::string SystemNotification(std::string_view body, std::string_view status_line,
                               std::string_view custom_message) {
  std::string text = "<system-notification>\n";
  text.append(body);
  text += "</system-notification>\n\n";
  text.append(status_line);
  return appendCustomMessage(std::move(text), custom_message);
}

std::string PromptBuilder::readMissionPlanContent() const {
  auto content = ReadFile(
      JoinPath({state::WorkspaceLRDir(mission_.Workspace, mission_.MissionID), "mission-plan.md"}));
  // A missing or unreadable file gives the same empty text as an empty one, and BuildInitialPrompt
  // then drops the whole section.
  if (!content) return "";
  return TrimTrailingLineFeeds(std::move(*content));
}

long long PromptBuilder::totalMilestoneCount() const {
  if (!mission_.Plan || !mission_.Plan->Milestones) return 0;
  return static_cast<long long>(mission_.Plan->Milestones->size());
}

// Metadata is free-form JSON: a missing key or a value that is no array gives an empty list, and
// elements that are not strings are skipped while the rest keep their order.
std::vector<std::string> PromptBuilder::getAcceptanceCriteria() const {
  std::vector<std::string> criteria;
  auto it = milestone_.Metadata.find("acceptance_criteria");
  if (it == milestone_.Metadata.end() || !it->second.is_array()) return criteria;
  for (const auto& element : it->second) {
    if (element.is_string()) criteria.push_back(element.get<std::string>());
  }
  return criteria;
}

std::vector<state::Milestone> PromptBuilder::LoadMilestones() const {
  auto loaded = store_.LoadAllMilestones(mission_.MissionID);
  // A failed load looks like a mission without stored milestones: the list has no entries and the
  // dependency block disappears, but the prompt is still built.
  if (!loaded) return {};
  return std::move(*loaded);
}

std::string PromptBuilder::milestoneDocDir(const state::Milestone& milestone) const {
  return state::WorkspaceMilestoneDir(mission_.Workspace, mission_.MissionID, milestone.Index,
                                      state::DisplayName(&milestone));
}

std::string PromptBuilder::buildMilestoneList(const std::vector<state::Milestone>& loaded) const {
  std::string out;
  for (const auto* m : byIndex(loaded)) {
    std::string_view marker;
    // Tested before the completed state, so the current milestone shows only the arrow even if it
    // is completed.
    if (m->MilestoneID == milestone_.MilestoneID) {
      marker = " ← current";
    } else if (m->State == state::kMilestoneCompleted) {
      marker = " ✓";
    }
    out += fmt::format("- M{}: {} [{}]{}\n", state::OneBased(m->Index), state::DisplayName(m),
                       m->State, marker);
  }
  return out;
}

std::string PromptBuilder::readSummaryDoc(const state::Milestone& milestone) const {
  auto content = ReadFile(JoinPath({milestoneDocDir(milestone), "summary.md"}));
  if (!content) return "";
  return TrimTrailingLineFeeds(std::move(*content));
}

// Builds the section from the milestones named in depends_on, keeping those that are stored,
// completed and have a non-empty summary. If none remains the result is empty, so the heading does
// not appear alone.
std::string PromptBuilder::buildDependenciesBlock(
    const std::vector<state::Milestone>& loaded) const {
  auto it = milestone_.Metadata.find("depends_on");
  // A missing key is passed on as a null pointer; an error, an absent value and an empty list all
  // end in no section.
  auto deps = state::DependsOnFromMetadata(it == milestone_.Metadata.end() ? nullptr : &it->second);
  if (!deps || !deps->present || deps->indices.empty()) return "";
  if (loaded.empty()) return "";

  // Later records win a shared index, as in load order.
  std::map<long long, const state::Milestone*> by_index;
  for (const auto& m : loaded) by_index[m.Index] = &m;

  std::vector<rendered> entries;
  for (long long d : deps->indices) {
    auto found = by_index.find(d);
    if (found == by_index.end()) continue;
    const state::Milestone& dep = *found->second;
    if (dep.State != state::kMilestoneCompleted) continue;
    std::string summary = readSummaryDoc(dep);
    // The summary.md on disk has precedence; the summary in the record is used only when the file
    // is missing, unreadable or empty.
    if (summary.empty() && dep.OutputSummary) summary = TrimTrailingLineFeeds(*dep.OutputSummary);
    if (summary.empty()) continue;
    entries.push_back(
        rendered{d, fmt::format("### M{}-{}", state::OneBased(dep.Index), state::DisplayName(&dep)),
                 std::move(summary)});
  }
  if (entries.empty()) return "";
  // Orders by index whatever the order in depends_on: [3, 1] is printed with 1 before 3.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const rendered& a, const rendered& b) { return a.index < b.index; });

  std::string out = "## Dependencies\n\n";
  out += "Completed milestones you depend on:\n\n";
  for (const auto& entry : entries) {
    out += entry.header;
    out += "\n\n";
    out += entry.content;
    out += "\n\n";
  }
  return out;
}

// Lists only documents that exist at the time of the call, so the session is not pointed at
// missing files. Paths are relative to the mission's directory named in the introduction.
std::string PromptBuilder::buildReferenceBlock(const std::vector<state::Milestone>& loaded) const {
  const std::string lr_dir = state::WorkspaceLRDir(mission_.Workspace, mission_.MissionID);
  if (!exists(lr_dir)) return "";

  std::vector<std::string> entries;
  if (exists(JoinPath({lr_dir, "milestones.json"}))) entries.push_back("- milestones.json");

  for (const auto* m : byIndex(loaded)) {
    const std::string dir = milestoneDocDir(*m);
    std::vector<std::string> docs;
    for (const char* name : {"definition.md", "plan.md", "summary.md"}) {
      if (exists(JoinPath({dir, name}))) docs.emplace_back(name);
    }
    if (docs.empty()) continue;
    // Pads the number to two digits, and the outer doubled braces print as literal ones: number 3,
    // slug "login" and two documents give "- milestones/M03-login/{definition.md, plan.md}".
    entries.push_back(fmt::format("- milestones/M{:0>2}-{}/{{{}}}", state::OneBased(m->Index),
                                  sanitizeSlug(state::DisplayName(m)), Join(docs, ", ")));
  }
  if (entries.empty()) return "";

  std::string out = "## Reference\n\n";
  out += "Workspace docs under .kestrom/lr/";
  out += mission_.MissionID;
  out += "/ (CLI-managed, read-only):\n\n";
  for (const auto& entry : entries) {
    out += entry;
    out += "\n";
  }
  out += "\n";
  return out;
}

// Loads the milestones once and hands the same list to the three blocks, so they agree with one
// another. Sections run from the whole mission to the current milestone, and optional ones bring
// their own heading and trailing blank line, so leaving one out does not disturb the spacing.
std::string PromptBuilder::BuildInitialPrompt(std::string_view custom_message) const {
  const auto loaded = LoadMilestones();
  const long long total = totalMilestoneCount();

  std::string out = "# Mission\n\n";
  out += mission_.Description;
  out += "\n\n";

  const std::string plan = readMissionPlanContent();
  if (!plan.empty()) {
    out += "## Mission Plan\n\n";
    out += plan;
    out += "\n\n";
  }
  // Depends on the plan and not on loaded, so the heading is printed even when no milestone could
  // be loaded.
  if (mission_.Plan) {
    out += "## Milestones\n\n";
    out += buildMilestoneList(loaded);
    out += "\n";
  }
  out += buildDependenciesBlock(loaded);

  // The total comes from the plan while the position comes from the milestone record; without
  // planned milestones the total is 0.
  out += fmt::format("## Current Milestone ({}/{})\n\n", state::OneBased(milestone_.Index), total);
  out += milestone_.Description;
  out += "\n\n";

  const auto criteria = getAcceptanceCriteria();
  if (!criteria.empty()) {
    out += "### Acceptance Criteria\n\n";
    for (const auto& criterion : criteria) {
      out += "- ";
      out += criterion;
      out += "\n";
    }
    out += "\n";
  }
  out += buildReferenceBlock(loaded);

  out += "### Quality Requirements\n\n";
  out += "- Break down into specific, actionable steps\n";
  out += "- Identify files to create/modify\n";
  out += "- Call out risks or unknowns\n";
  out += "- Estimate scope per step\n";
  // out ends with a line feed from the last requirement, which keeps the closing tag on its own
  // line.
  return SystemNotification(
      out,
      fmt::format("Planning milestone {}/{}: {}\n", state::OneBased(milestone_.Index), total,
                  state::DisplayName(&milestone_)),
      custom_message);
}

}  // namespace kestrom::lr::context
