#include "kestrom-lr/upkeep/plan_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/guide/plan_approval.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::upkeep {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;

// The milestone definitions the records were made from, for a frozen milestones.json rendered
// again.
std::vector<state::MilestoneDefinition> definitionsOf(const std::vector<const Milestone*>& plan) {
  std::vector<state::MilestoneDefinition> defs;
  for (const Milestone* m : plan) {
    state::MilestoneDefinition d;
    d.Name = m->Name;
    d.Description = m->Description;
    d.Complexity = m->Complexity;
    d.Verifiers = m->Verifiers;
    if (auto it = m->Metadata.find("acceptance_criteria");
        it != m->Metadata.end() && it->second.is_array()) {
      std::vector<std::string> criteria;
      for (const auto& c : it->second) {
        if (c.is_string()) criteria.push_back(c.get<std::string>());
      }
      d.AcceptanceCriteria = std::move(criteria);
    }
    auto it = m->Metadata.find("depends_on");
    if (auto deps = state::DependsOnFromMetadata(it == m->Metadata.end() ? nullptr : &it->second);
        deps && deps->present) {
      d.DependsOn = deps->indices;
    }
    defs.push_back(std::move(d));
  }
  return defs;
}

// The milestones of "milestone.created" events in the mission's log (lines that do not parse
// are checkEvents' to report).
std::set<std::string> createdByCommand(const StorageManager& store, const std::string& mission_id) {
  std::set<std::string> ids;
  auto text = ReadFile(store.EventsPath(mission_id));
  if (!text) return ids;
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    if (auto event = Decode(std::string_view(*text).substr(start, end - start));
        event && event->is_object() &&
        event->value("event_type", Json()) == Json(state::kMilestoneCreated) &&
        event->value("milestone_id", Json()).is_string()) {
      ids.insert((*event)["milestone_id"].get<std::string>());
    }
    start = end + 1;
  }
  return ids;
}

// Where records that hold work and belong to no plan are moved: <mission dir>/set-aside.
std::string setAsideDir(const StorageManager& store, const std::string& mission_id) {
  return JoinPath({store.MissionDir(mission_id), "set-aside"});
}

// What a record holds that a person may want back: empty for a record as a plan creates it.
std::vector<std::string> workOf(const Milestone& m) {
  std::vector<std::string> work;
  if (m.State != state::kMilestonePending) work.push_back("state " + m.State);
  if (m.Sessions && !m.Sessions->empty()) {
    work.push_back(fmt::format("{} session(s)", m.Sessions->size()));
  }
  if (m.Verification && !m.Verification->Results.empty()) work.push_back("verdicts");
  if (m.OutputSummary && !m.OutputSummary->empty()) work.push_back("a summary");
  if (m.Plan && !m.Plan->Content.empty()) work.push_back("a plan");
  return work;
}

// Moves the file at path into dir under its own name ("-2", "-3", ... added when taken).
Result<void> moveAside(const std::string& path, const std::string& dir) {
  if (auto made = MkdirAll(dir); !made) return made;
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string target = JoinPath({dir, name});
  for (int n = 2; PathExists(target); ++n) target = JoinPath({dir, fmt::format("{}-{}", name, n)});
  if (::rename(path.c_str(), target.c_str()) != 0)
    return std::unexpected(PathError("rename", path, errno));
  return SyncPath(dir);
}

constexpr std::string_view kEditedSuffix = ".edited-";

// Renames a workspace file a person edited to "<name>.edited-<time>" (UTC, 20270103T200501Z).
Result<std::string> keepEdited(const std::string& workspace, const std::string& path) {
  KESTROM_TRY(state::CheckInsideWorkspace(workspace, path));
  std::string stamp = NowRFC3339();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return RenameAside(path, std::string(kEditedSuffix) + stamp);
}

// ---- The plan against its records -----------------------------------------------------------
//
// One finder per kind of problem, each reading the records as they are. reportPlan reports what
// every finder finds; stagePlanRepairs repairs one kind at a time, each finder reading what the
// repairs before it left (a re-index changes which milestone is current and where documents go).

// The mission's plan and the records it names, for the finders.
struct PlanRecords {
  Mission& mission;
  std::vector<std::string>& ids;
  std::map<std::string, Milestone*> by_id;
  bool draft;

  // The plan's records in plan order (entries without a record left out).
  std::vector<const Milestone*> InOrder() const {
    std::vector<const Milestone*> plan;
    for (const auto& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) plan.push_back(it->second);
    }
    return plan;
  }
};

// Only for a mission whose plan lists milestones.
PlanRecords planRecords(Loaded& loaded) {
  PlanRecords plan{
      loaded.mission, *loaded.mission.Plan->Milestones, {}, !loaded.mission.Plan->Approved};
  for (auto& m : loaded.records) plan.by_id[m.MilestoneID] = &m;
  return plan;
}

bool hasPlannedMilestones(const Mission& mission) {
  return mission.Plan && mission.Plan->Milestones;
}

// Plan entries without a record (an unreadable record is reported as such): their positions.
std::vector<std::size_t> findEntriesWithoutRecord(const PlanRecords& plan, const Loaded& loaded) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < plan.ids.size(); ++i) {
    if (!plan.by_id.contains(plan.ids[i]) && !loaded.unreadable.contains(plan.ids[i])) {
      missing.push_back(i);
    }
  }
  return missing;
}

// Records outside the plan. Only an empty one is removed: one that holds work is moved aside
// where a person can look at it, and one `milestone create` made is left where it is.
struct OutsideRecord {
  const Milestone* milestone;
  bool made_by_command;
  std::vector<std::string> work;  // workOf; empty: nothing a person may want back
};
std::vector<OutsideRecord> findRecordsOutsidePlan(const PlanRecords& plan, const Loaded& loaded) {
  const std::set<std::string> in_plan(plan.ids.begin(), plan.ids.end());
  std::vector<OutsideRecord> outside;
  for (const auto& m : loaded.records) {
    if (in_plan.contains(m.MilestoneID)) continue;
    const bool made = loaded.created_by_command.contains(m.MilestoneID);
    outside.push_back({&m, made, made ? std::vector<std::string>{} : workOf(m)});
  }
  return outside;
}

// Indexes held by more than one of the plan's records, with their holders in plan order.
std::map<long long, std::vector<std::string>> findDuplicateIndexes(const PlanRecords& plan) {
  std::map<long long, std::vector<std::string>> by_index;
  for (const auto& id : plan.ids) {
    if (auto it = plan.by_id.find(id); it != plan.by_id.end()) {
      by_index[it->second->Index].push_back(id);
    }
  }
  std::erase_if(by_index, [](const auto& entry) { return entry.second.size() < 2; });
  return by_index;
}

// The plan's COMPLETED milestone at index, if any: a current one means the mission was never
// moved on.
const Milestone* completedAt(const PlanRecords& plan, long long index) {
  for (const auto& id : plan.ids) {
    auto it = plan.by_id.find(id);
    if (it != plan.by_id.end() && it->second->Index == index &&
        it->second->State == state::kMilestoneCompleted) {
      return it->second;
    }
  }
  return nullptr;
}

// The documents an approved plan renders that are missing, or (the frozen copy) not as rendered.
struct MissingDefinition {
  const Milestone* milestone;
  std::string relative;  // in the mission's workspace directory
  std::string path;
};
enum class FrozenPlan { kAsRendered, kMissing, kEdited };
struct PlanDocuments {
  std::vector<MissingDefinition> definitions;
  std::string frozen_path;
  FrozenPlan frozen = FrozenPlan::kAsRendered;
};
// Only for an approved plan whose workspace exists.
PlanDocuments findPlanDocumentProblems(const PlanRecords& plan) {
  PlanDocuments docs;
  const std::string root = state::WorkspaceLRDir(plan.mission.Workspace, plan.mission.MissionID);
  for (const Milestone* m : plan.InOrder()) {
    std::string relative = guide::definitionDocPath(plan.mission, *m);
    std::string path = JoinPath({root, relative});
    if (!PathExists(path)) docs.definitions.push_back({m, std::move(relative), std::move(path)});
  }
  docs.frozen_path = JoinPath({root, "milestones.json"});
  auto text = ReadFile(docs.frozen_path);
  auto doc = text ? Decode(*text) : Result<Json>(std::unexpected(text.error()));
  if (!doc || !doc->is_object() || !doc->contains("_readme")) {
    // A file someone edited is kept beside the one rendered in its place.
    docs.frozen = text ? FrozenPlan::kEdited : FrozenPlan::kMissing;
  }
  return docs;
}

bool checksPlanDocuments(const PlanRecords& plan) {
  return !plan.draft && IsDirectory(plan.mission.Workspace);
}

// Stages the repair of what the finders find into change (and into loaded). True when it
// changed a file itself: a record moved aside.
bool stagePlanRepairs(const StorageManager& store, Loaded& loaded, state::MissionChange& change) {
  if (!hasPlannedMilestones(loaded.mission)) return false;
  PlanRecords plan = planRecords(loaded);
  Mission& mission = plan.mission;
  const std::string& mission_id = mission.MissionID;
  bool acted = false;
  bool mission_changed = false;

  // A draft's entries without a record are dropped.
  const std::vector<std::size_t> missing = findEntriesWithoutRecord(plan, loaded);
  const bool dropped = plan.draft && !missing.empty();
  if (dropped) {
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      plan.ids.erase(plan.ids.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    mission_changed = true;
  }

  const std::string aside_dir = setAsideDir(store, mission_id);
  for (const OutsideRecord& outside : findRecordsOutsidePlan(plan, loaded)) {
    const std::string& id = outside.milestone->MilestoneID;
    if (outside.made_by_command) continue;
    if (outside.work.empty()) {
      change.DeleteMilestone(id);
      continue;
    }
    const std::string path = store.MilestonePath(mission_id, id);
    if (auto moved = moveAside(path, aside_dir); !moved) {
      WriteWarning(fmt::format("could not move {} aside: {}", path, moved.error().message()));
    } else {
      store.UnindexMilestone(id, mission_id);
      acted = true;
    }
  }

  // A draft whose entries were dropped or whose indexes repeat is re-indexed in plan order.
  const bool duplicates = plan.draft && !findDuplicateIndexes(plan).empty();
  if (dropped || duplicates) {
    for (std::size_t i = 0; i < plan.ids.size(); ++i) {
      auto it = plan.by_id.find(plan.ids[i]);
      if (it == plan.by_id.end() || it->second->Index == static_cast<long long>(i)) continue;
      it->second->Index = static_cast<long long>(i);
      it->second->UpdatedAt = NowRFC3339();
      change.SaveMilestone(*it->second);
    }
  }

  if (completedAt(plan, mission.CurrentMilestoneIndex) != nullptr) {
    while (completedAt(plan, mission.CurrentMilestoneIndex) != nullptr) {
      ++mission.CurrentMilestoneIndex;
    }
    mission_changed = true;
  }

  if (checksPlanDocuments(plan)) {
    const PlanDocuments docs = findPlanDocumentProblems(plan);
    for (const MissingDefinition& m : docs.definitions) {
      change.SaveWorkspaceDoc(state::DocumentKind::kDefinition, m.relative,
                              state::renderMilestoneDefinitionMarkdown(*m.milestone),
                              m.milestone->MilestoneID);
    }
    bool render_frozen = docs.frozen == FrozenPlan::kMissing;
    if (docs.frozen == FrozenPlan::kEdited) {
      auto aside = keepEdited(mission.Workspace, docs.frozen_path);
      if (!aside) {
        WriteWarning(
            fmt::format("could not keep {} aside: {}", docs.frozen_path, aside.error().message()));
      }
      render_frozen = aside.has_value();
    }
    if (render_frozen) {
      change.SaveWorkspaceDoc(state::DocumentKind::kFrozenPlan, "milestones.json",
                              guide::frozenMilestonesText(definitionsOf(plan.InOrder())));
    }
  }

  if (mission_changed) {
    mission.UpdatedAt = NowRFC3339();
    change.SaveMission(mission);
  }
  return acted;
}

}  // namespace

void reportPlan(const StorageManager& store, Loaded& loaded, Report& report, const Repair& repair) {
  if (!hasPlannedMilestones(loaded.mission)) return;
  const PlanRecords plan = planRecords(loaded);
  const std::string& mission_id = plan.mission.MissionID;
  auto add = [&](bool error, std::string path, std::string problem, std::string fix) {
    const bool fixable = !fix.empty();
    report.Add(error, mission_id, std::move(path), std::move(problem), std::move(fix),
               fixable ? repair : Repair(), fixable ? "plan " + mission_id : "");
  };

  for (const std::size_t i : findEntriesWithoutRecord(plan, loaded)) {
    add(true, store.MilestonePath(mission_id, plan.ids[i]),
        fmt::format("plan entry {} names milestone {}, which has no record", i, plan.ids[i]),
        plan.draft ? "drop the entry and re-index" : "");
  }

  const std::string aside_dir = setAsideDir(store, mission_id);
  for (const OutsideRecord& outside : findRecordsOutsidePlan(plan, loaded)) {
    const std::string& id = outside.milestone->MilestoneID;
    const std::string path = store.MilestonePath(mission_id, id);
    if (outside.made_by_command) {
      add(false, path,
          fmt::format("milestone {} is not in the plan; `milestone create` made it, so it is kept",
                      id),
          "");
    } else if (outside.work.empty()) {
      add(true, path, fmt::format("milestone {} is not in the plan", id), "remove the record");
    } else {
      add(true, path,
          fmt::format("milestone {} is not in the plan and holds work ({})", id,
                      Join(outside.work, ", ")),
          "move it aside to " + aside_dir);
    }
  }

  for (const auto& [index, holders] : findDuplicateIndexes(plan)) {
    add(true, store.MilestoneDir(mission_id),
        fmt::format("index {} is held by milestones {}", index, FormatList(holders)),
        plan.draft ? "re-index in plan order" : "");
  }

  if (const Milestone* done = completedAt(plan, plan.mission.CurrentMilestoneIndex)) {
    add(true, store.MissionPath(mission_id),
        fmt::format("current_milestone_index {} points at milestone {}, which is COMPLETED",
                    plan.mission.CurrentMilestoneIndex, done->MilestoneID),
        "move current_milestone_index past the completed milestones");
  }

  if (!checksPlanDocuments(plan)) return;
  const PlanDocuments docs = findPlanDocumentProblems(plan);
  for (const MissingDefinition& missing : docs.definitions) {
    add(false, missing.path,
        fmt::format("definition.md of milestone {} is missing", missing.milestone->MilestoneID),
        "render it again from the record");
  }
  if (docs.frozen == FrozenPlan::kMissing) {
    add(false, docs.frozen_path, "frozen milestones.json of the approved plan is missing",
        "render it again from the records");
  } else if (docs.frozen == FrozenPlan::kEdited) {
    add(false, docs.frozen_path,
        "frozen milestones.json of the approved plan is not the frozen copy",
        "keep it as milestones.json" + std::string(kEditedSuffix) +
            "<time> and render it again from the records");
  }
}

Result<Loaded> loadMission(const StorageManager& store, const std::string& mission_id,
                           Report* report) {
  KESTROM_TRY_ASSIGN(auto mission, store.LoadMission(mission_id));
  Loaded loaded{std::move(mission), {}, {}, createdByCommand(store, mission_id)};
  const std::string dir = store.MilestoneDir(mission_id);
  auto entries = ListDir(dir);
  if (!entries) return loaded;
  for (const auto& e : *entries) {
    if (e.is_dir || !EndsWith(e.name, ".json") || EndsWith(e.name, "_context_tree.json") ||
        !StartsWith(e.name, "mst_")) {
      continue;
    }
    const std::string id = e.name.substr(0, e.name.size() - 5);
    auto m = store.LoadMilestone(mission_id, id);
    if (!m || m->MilestoneID.empty()) {
      loaded.unreadable.insert(id);
      if (report != nullptr) {
        report->Add(true, mission_id, JoinPath({dir, e.name}),
                    m ? std::string("record has no milestone_id")
                      : "does not parse: " + m.error().message());
      }
      continue;
    }
    if (m->MilestoneID != id) {
      // Lookups find a record by its file name: neither name can be trusted, and which one is
      // right is for a person to say.
      loaded.unreadable.insert(id);
      if (report != nullptr) {
        report->Add(true, mission_id, JoinPath({dir, e.name}),
                    fmt::format("record names milestone {}, not {} as its file name does",
                                m->MilestoneID, id));
      }
      continue;
    }
    loaded.records.push_back(std::move(*m));
  }
  return loaded;
}

Result<bool> repairPlan(const StorageManager& store, const std::string& mission_id) {
  KESTROM_TRY_ASSIGN(auto lock, state::LockMission(store, mission_id));
  KESTROM_TRY_ASSIGN_WRAP(auto loaded, loadMission(store.WithoutRollForward(), mission_id, nullptr),
                          "load mission");
  state::MissionChange change(mission_id, loaded.mission.Workspace);
  const bool acted = stagePlanRepairs(store, loaded, change);
  if (change.Empty()) return acted;
  KESTROM_TRY_ASSIGN(auto failures, state::CommitMissionChange(store, change));
  if (!failures.empty()) {
    return Failf("{}: {}", failures.front().path, failures.front().error);
  }
  return true;
}

}  // namespace kestrom::lr::upkeep
