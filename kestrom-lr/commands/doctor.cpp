// doctor: checks the state directory and each mission's workspace documents for what a killed
// command, an older version or a person left inconsistent, and with --fix repairs what can be
// repaired. Without --fix it only reads: it inspects through a store that completes no journal.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/commands/plan_approval.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::commands {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;

struct Finding {
  bool error = false;
  std::string mission_id;
  std::string path;
  std::string problem;
  std::string fix;                       // what --fix does; empty: nothing
  std::function<Result<void>()> repair;  // set when fix is
  std::string repair_key;                // findings with one key share one repair, run once
  bool fixed = false;
  std::string fix_error;
};

class Report {
 public:
  void Add(bool error, std::string mission_id, std::string path, std::string problem,
           std::string fix = "", std::function<Result<void>()> repair = {},
           std::string repair_key = "") {
    findings_.push_back({error, std::move(mission_id), std::move(path), std::move(problem),
                         std::move(fix), std::move(repair), std::move(repair_key)});
  }
  std::vector<Finding>& Findings() { return findings_; }

 private:
  std::vector<Finding> findings_;
};

// Temporary files of interrupted atomic writes in dir, older than a minute.
void checkTemporaryFiles(Report& report, const std::string& mission_id, const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& e : *entries) {
    if (e.is_dir || !IsAtomicTemporaryName(e.name)) continue;
    const std::string path = JoinPath({dir, e.name});
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || now - st.st_mtime < state::kStaleTemporaryAge.count()) {
      continue;
    }
    report.Add(false, mission_id, path, "temporary file of an interrupted write", "remove it",
               [path]() -> Result<void> {
                 if (auto ok = RemoveFile(path); !ok && !ok.error().IsNotFound()) return ok;
                 return {};
               });
  }
}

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

// What is loaded of one mission: the mission record, the milestone records that decode and the
// identifiers of the milestone files that do not.
struct Loaded {
  Mission mission;
  std::vector<Milestone> records;
  std::set<std::string> unreadable;
};

Result<Loaded> loadMission(const StorageManager& store, const std::string& mission_id,
                           Report* report) {
  auto mission = store.LoadMission(mission_id);
  if (!mission) return std::unexpected(mission.error());
  Loaded loaded{std::move(*mission), {}, {}};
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
    loaded.records.push_back(std::move(*m));
  }
  return loaded;
}

// Checks the records against the plan and the approved plan's documents. With change given,
// stages the repairs of what it finds into it (and into loaded) instead of reporting.
void checkPlan(const StorageManager& store, Loaded& loaded, Report* report,
               state::MissionChange* change, const std::function<Result<void>()>& repair) {
  Mission& mission = loaded.mission;
  if (!mission.Plan || !mission.Plan->Milestones) return;
  const std::string& mission_id = mission.MissionID;
  const bool draft = !mission.Plan->Approved;
  bool mission_changed = false;
  auto add = [&](bool error, std::string path, std::string problem, std::string fix) {
    if (report != nullptr) {
      const bool fixable = !fix.empty();
      report->Add(error, mission_id, std::move(path), std::move(problem), std::move(fix),
                  fixable ? repair : std::function<Result<void>()>(),
                  fixable ? "plan " + mission_id : "");
    }
  };

  std::map<std::string, Milestone*> by_id;
  for (auto& m : loaded.records) by_id[m.MilestoneID] = &m;
  std::vector<std::string>& ids = *mission.Plan->Milestones;

  // Plan entries without a record (an unreadable record is reported as such).
  std::vector<std::string> kept;
  bool dropped = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (by_id.count(ids[i]) != 0 || loaded.unreadable.count(ids[i]) != 0) {
      kept.push_back(ids[i]);
      continue;
    }
    add(true, store.MilestonePath(mission_id, ids[i]),
        fmt::format("plan entry {} names milestone {}, which has no record", i, ids[i]),
        draft ? "drop the entry and re-index" : "");
    dropped = dropped || draft;
  }
  if (change != nullptr && dropped) {
    ids = kept;
    mission_changed = true;
  }

  // Records outside the plan.
  const std::set<std::string> in_plan(ids.begin(), ids.end());
  for (const auto& m : loaded.records) {
    if (in_plan.count(m.MilestoneID) != 0) continue;
    add(true, store.MilestonePath(mission_id, m.MilestoneID),
        fmt::format("milestone {} is not in the plan", m.MilestoneID), "remove the record");
    if (change != nullptr) change->DeleteMilestone(m.MilestoneID);
  }

  // Duplicate indexes among the plan's records.
  std::map<long long, std::vector<std::string>> by_index;
  for (const auto& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) by_index[it->second->Index].push_back(id);
  }
  bool duplicates = false;
  for (const auto& [index, holders] : by_index) {
    if (holders.size() < 2) continue;
    add(true, store.MilestoneDir(mission_id),
        fmt::format("index {} is held by milestones {}", index, FormatList(holders)),
        draft ? "re-index in plan order" : "");
    duplicates = duplicates || draft;
  }
  if (change != nullptr && (dropped || duplicates)) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = by_id.find(ids[i]);
      if (it == by_id.end() || it->second->Index == static_cast<long long>(i)) continue;
      it->second->Index = static_cast<long long>(i);
      it->second->UpdatedAt = NowRFC3339();
      change->SaveMilestone(*it->second);
    }
  }

  // A current milestone that is already COMPLETED: the mission was never moved on.
  auto completed_at = [&](long long index) -> const Milestone* {
    for (const auto& id : ids) {
      auto it = by_id.find(id);
      if (it != by_id.end() && it->second->Index == index &&
          it->second->State == state::kMilestoneCompleted) {
        return it->second;
      }
    }
    return nullptr;
  };
  if (const Milestone* done = completed_at(mission.CurrentMilestoneIndex)) {
    add(true, store.MissionPath(mission_id),
        fmt::format("current_milestone_index {} points at milestone {}, which is COMPLETED",
                    mission.CurrentMilestoneIndex, done->MilestoneID),
        "move current_milestone_index past the completed milestones");
    if (change != nullptr) {
      while (completed_at(mission.CurrentMilestoneIndex) != nullptr) {
        ++mission.CurrentMilestoneIndex;
      }
      mission_changed = true;
    }
  }

  // The documents an approved plan renders.
  if (!draft && IsDirectory(mission.Workspace)) {
    std::vector<const Milestone*> plan;
    for (const auto& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) plan.push_back(it->second);
    }
    const std::string root = state::WorkspaceLRDir(mission.Workspace, mission_id);
    for (const Milestone* m : plan) {
      const std::string relative = definitionDocPath(mission, *m);
      const std::string path = JoinPath({root, relative});
      if (PathExists(path)) continue;
      add(false, path, fmt::format("definition.md of milestone {} is missing", m->MilestoneID),
          "render it again from the record");
      if (change != nullptr) {
        change->SaveWorkspaceDoc(state::DocumentKind::kDefinition, relative,
                                 state::renderMilestoneDefinitionMarkdown(*m), m->MilestoneID);
      }
    }
    const std::string frozen = JoinPath({root, "milestones.json"});
    auto text = ReadFile(frozen);
    auto doc = text ? Decode(*text) : Result<Json>(std::unexpected(text.error()));
    if (!doc || !doc->is_object() || !doc->contains("_readme")) {
      add(false, frozen,
          !text ? std::string("frozen milestones.json of the approved plan is missing")
                : "frozen milestones.json of the approved plan is not the frozen copy",
          "render it again from the records");
      if (change != nullptr) {
        change->SaveWorkspaceDoc(state::DocumentKind::kFrozenPlan, "milestones.json",
                                 frozenMilestonesText(definitionsOf(plan)));
      }
    }
  }

  if (change != nullptr && mission_changed) {
    mission.UpdatedAt = NowRFC3339();
    change->SaveMission(mission);
  }
}

// The repair of everything checkPlan finds, as one change under the mission's lock, from the
// records as they are when the lock is held.
Result<void> repairPlan(const StorageManager& store, const std::string& mission_id) {
  auto lock = state::LockMission(store, mission_id);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = loadMission(store.WithoutRollForward(), mission_id, nullptr);
  if (!loaded) return Wrap(loaded.error(), "load mission");
  state::MissionChange change(mission_id, loaded->mission.Workspace);
  checkPlan(store, *loaded, nullptr, &change, {});
  auto failures = state::CommitMissionChange(store, change);
  if (!failures) return std::unexpected(failures.error());
  if (!failures->empty()) {
    return Failf("{}: {}", failures->front().path, failures->front().error);
  }
  return {};
}

void checkEvents(Report& report, const std::string& mission_id, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return;
  std::size_t start = 0, line = 1;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (auto event = Decode(std::string_view(*text).substr(start, end - start));
        !event || !event->is_object()) {
      report.Add(false, mission_id, path, fmt::format("event line {} does not parse", line));
    }
    start = end + 1;
    ++line;
  }
}

void checkMission(const StorageManager& rolling, Report& report, const std::string& mission_id) {
  const StorageManager store = rolling.WithoutRollForward();
  const std::string dir = store.MissionDir(mission_id);

  const std::string journal = state::JournalPath(store, mission_id);
  auto repair = [rolling, mission_id]() -> Result<void> {
    auto done = state::RollForwardMission(rolling, mission_id);
    if (!done) return std::unexpected(done.error());
    return {};
  };
  if (auto text = ReadFile(journal, Links::kRefuse);
      !text && EntryTypeOf(journal) != EntryType::kNone) {
    // A link, a directory or a FIFO is kept aside by the roll-forward like any bad journal.
    report.Add(true, mission_id, journal,
               "change journal cannot be read: " + text.error().message(), "keep it aside", repair);
  } else if (text) {
    if (auto change = state::DecodeJournal(*text, mission_id)) {
      report.Add(true, mission_id, journal, "an interrupted change was never completed",
                 "roll it forward", repair);
    } else {
      report.Add(true, mission_id, journal,
                 "change journal does not decode: " + change.error().message(), "keep it aside",
                 repair);
    }
  }
  if (auto entries = ListDir(dir)) {
    for (const auto& e : *entries) {
      if (StartsWith(e.name, state::kBadJournalPrefix)) {
        report.Add(false, mission_id, JoinPath({dir, e.name}),
                   "undecodable change journal kept aside; its change was never applied");
      }
    }
  }
  // A pending journal still needs its temporaries.
  if (EntryTypeOf(journal) == EntryType::kNone) {
    checkTemporaryFiles(report, mission_id, dir);
    checkTemporaryFiles(report, mission_id, store.MilestoneDir(mission_id));
  }
  checkEvents(report, mission_id, store.EventsPath(mission_id));

  auto loaded = loadMission(store, mission_id, &report);
  if (!loaded) {
    report.Add(true, mission_id, store.MissionPath(mission_id),
               "does not parse: " + loaded.error().message());
    return;
  }
  const Mission& mission = loaded->mission;
  if (!IsDirectory(mission.Workspace)) {
    report.Add(false, mission_id, mission.Workspace, "workspace no longer exists");
  } else if (!mission.Plan || !mission.Plan->Approved) {
    const std::string draft =
        JoinPath({state::WorkspaceLRDir(mission.Workspace, mission_id), "milestones.json"});
    if (auto text = ReadFile(draft)) {
      if (auto defs = state::parseMilestonesFile(*text); !defs) {
        report.Add(false, mission_id, draft, "does not parse: " + defs.error().message());
      }
    }
  }
  checkPlan(store, *loaded, &report, nullptr,
            [rolling, mission_id]() { return repairPlan(rolling, mission_id); });
}

void checkSessionIndex(const StorageManager& store, Report& report,
                       const std::set<std::string>& missions) {
  const std::string path = store.SessionMissionsPath();
  auto text = ReadFile(path);
  if (!text) return;
  auto index = Decode(*text);
  if (!index || !index->is_object()) {
    report.Add(
        true, "", path,
        "does not parse: " + (index ? std::string("not a JSON object") : index.error().message()));
    return;
  }
  std::set<std::string> stale;
  for (const auto& [session, mission] : index->items()) {
    if (mission.is_string() && missions.count(mission.get<std::string>()) == 0) {
      stale.insert(session);
      report.Add(false, mission.get<std::string>(), path,
                 fmt::format("session {} names mission {}, which does not exist", session,
                             mission.get<std::string>()),
                 "remove the entry", [store, path, session]() -> Result<void> {
                   auto lock = state::LockSessionIndex(store);
                   if (!lock) return std::unexpected(lock.error());
                   auto current = ReadFile(path);
                   if (!current) return std::unexpected(current.error());
                   auto doc = Decode(*current);
                   if (!doc || !doc->is_object()) return Fail("session index does not parse");
                   doc->erase(session);
                   return WriteFileAtomic(path, EncodeIndent(SortedObject(*doc)));
                 });
    }
  }
  checkTemporaryFiles(report, "", store.BaseDir());
}

Json findingJson(const Finding& f) {
  return SortedObject(Members{{"severity", f.error ? "error" : "warning"},
                              {"mission_id", f.mission_id},
                              {"path", f.path},
                              {"problem", f.problem},
                              {"fix", f.fix}});
}

std::string findingLine(const Finding& f, bool fixing) {
  std::string line = fmt::format("{}: ", f.error ? "error" : "warning");
  if (!f.mission_id.empty()) line += f.mission_id + ": ";
  line += fmt::format("{}: {}", f.path, f.problem);
  if (f.fix.empty()) return line + " (no automatic fix)";
  if (!fixing) return line + fmt::format(" (--fix: {})", f.fix);
  if (f.fixed) return line + fmt::format(" (fixed: {})", f.fix);
  return line + fmt::format(" (fix failed: {})", f.fix_error);
}

}  // namespace

Result<void> runDoctor(const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& only = flags.String("mission-id");
  const bool fix = flags.Bool("fix");

  std::vector<std::string> missions;
  if (!only.empty()) {
    if (auto ok = state::ValidateID("mission", only); !ok) return std::unexpected(ok.error());
    if (!IsDirectory(store.MissionDir(only))) {
      return Failf("mission {} not found in {}", only, store.BaseDir());
    }
    missions.push_back(only);
  } else {
    auto listed = store.ListMissions();
    if (!listed) return Wrap(listed.error(), "list missions");
    missions = std::move(*listed);
  }

  Report report;
  for (const auto& id : missions) checkMission(store, report, id);
  if (only.empty()) {
    checkSessionIndex(store, report, std::set<std::string>(missions.begin(), missions.end()));
  }

  long long fixed = 0;
  if (fix) {
    std::map<std::string, Result<void>> shared;
    auto run = [&](Finding& f) {
      Result<void> done;
      if (f.repair_key.empty()) {
        done = f.repair();
      } else if (auto it = shared.find(f.repair_key); it != shared.end()) {
        done = it->second;
      } else {
        done = f.repair();
        shared.emplace(f.repair_key, done);
      }
      f.fixed = done.has_value();
      if (!done) f.fix_error = done.error().message();
      if (f.fixed) ++fixed;
    };
    // Journals first: the other repairs start from the completed change.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& f : report.Findings()) {
        const bool journal = f.path == state::JournalPath(store, f.mission_id);
        if (f.repair && journal == (pass == 0)) run(f);
      }
    }
  }

  long long errors = 0, unfixed_errors = 0;
  for (const auto& f : report.Findings()) {
    if (!f.error) continue;
    ++errors;
    if (!f.fixed) ++unfixed_errors;
  }

  if (flags.Bool("json")) {
    Json findings = Json::array();
    for (const auto& f : report.Findings()) findings.push_back(findingJson(f));
    if (auto printed = PrintSuccess(
            SortedObject(Members{{"findings", std::move(findings)}, {"fixed", fixed}}));
        !printed) {
      return printed;
    }
  } else {
    for (const auto& f : report.Findings()) Out(findingLine(f, fix) + "\n");
    if (report.Findings().empty()) {
      Out("No problems found\n");
    } else {
      Out(fmt::format("{} finding(s): {} error(s), {} warning(s); {} fixed\n",
                      report.Findings().size(), errors,
                      static_cast<long long>(report.Findings().size()) - errors, fixed));
    }
  }
  if (unfixed_errors > 0) {
    return Failf("doctor found {} error(s){}", unfixed_errors, fix ? " it could not fix" : "");
  }
  return {};
}

}  // namespace kestrom::lr::commands
