// doctor: checks the state directory and each mission's workspace documents for what a killed
// command, an older version or a person left inconsistent, and with --fix repairs what can be
// repaired. Without --fix it only reads: it inspects through a store that completes no journal.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/plan_approval.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/lookup.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::commands {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;

// A repair returns whether it changed anything: a finding counts as fixed only when its repair
// changed something and a second look no longer finds it.
using Repair = std::function<Result<bool>()>;

struct Finding {
  bool error = false;
  std::string mission_id;
  std::string path;
  std::string problem;
  std::string fix;         // what --fix does; empty: nothing
  Repair repair;           // set when fix is
  std::string repair_key;  // findings with one key share one repair, run once
  bool fixed = false;
  std::string fix_error;
};

class Report {
 public:
  void Add(bool error, std::string mission_id, std::string path, std::string problem,
           std::string fix = "", Repair repair = {}, std::string repair_key = "") {
    findings_.push_back({error, std::move(mission_id), std::move(path), std::move(problem),
                         std::move(fix), std::move(repair), std::move(repair_key)});
  }
  // A repair that does not tell whether it changed anything: the second look decides.
  void Add(bool error, std::string mission_id, std::string path, std::string problem,
           std::string fix, std::function<Result<void>()> repair, std::string repair_key = "") {
    Repair told;
    if (repair) {
      told = [repair = std::move(repair)]() -> Result<bool> {
        KESTROM_TRY(repair());
        return true;
      };
    }
    Add(error, std::move(mission_id), std::move(path), std::move(problem), std::move(fix),
        std::move(told), std::move(repair_key));
  }
  std::vector<Finding>& Findings() { return findings_; }
  const std::vector<Finding>& Findings() const { return findings_; }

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
               Repair([path]() -> Result<bool> {
                 auto ok = RemoveFile(path);
                 if (!ok && !ok.error().IsNotFound()) return std::unexpected(ok.error());
                 return ok.has_value();
               }));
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

// What is loaded of one mission: the mission record, the milestone records that decode, the
// identifiers of the milestone files that do not (or that name another milestone), and the
// milestones `milestone create` made, from the event log.
struct Loaded {
  Mission mission;
  std::vector<Milestone> records;
  std::set<std::string> unreadable;
  std::set<std::string> created_by_command;
};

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

Result<Loaded> loadMission(const StorageManager& store, const std::string& mission_id,
                           Report* report) {
  auto mission = store.LoadMission(mission_id);
  if (!mission) return std::unexpected(mission.error());
  Loaded loaded{std::move(*mission), {}, {}, createdByCommand(store, mission_id)};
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

// Checks the records against the plan and the approved plan's documents. With change given,
// stages the repairs of what it finds into it (and into loaded) instead of reporting, and sets
// *acted when it changed a file itself (a record moved aside, an edited file kept aside).
void checkPlan(const StorageManager& store, Loaded& loaded, Report* report,
               state::MissionChange* change, const Repair& repair, bool* acted = nullptr) {
  Mission& mission = loaded.mission;
  if (!mission.Plan || !mission.Plan->Milestones) return;
  const std::string& mission_id = mission.MissionID;
  const bool draft = !mission.Plan->Approved;
  bool mission_changed = false;
  auto add = [&](bool error, std::string path, std::string problem, std::string fix) {
    if (report != nullptr) {
      const bool fixable = !fix.empty();
      report->Add(error, mission_id, std::move(path), std::move(problem), std::move(fix),
                  fixable ? repair : Repair(), fixable ? "plan " + mission_id : "");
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

  // Records outside the plan. Only an empty one is removed: one that holds work is moved aside
  // where a person can look at it, and one `milestone create` made is left where it is.
  const std::set<std::string> in_plan(ids.begin(), ids.end());
  const std::string aside_dir = setAsideDir(store, mission_id);
  for (const auto& m : loaded.records) {
    if (in_plan.count(m.MilestoneID) != 0) continue;
    const std::string path = store.MilestonePath(mission_id, m.MilestoneID);
    if (loaded.created_by_command.count(m.MilestoneID) != 0) {
      add(false, path,
          fmt::format("milestone {} is not in the plan; `milestone create` made it, so it is kept",
                      m.MilestoneID),
          "");
      continue;
    }
    const std::vector<std::string> work = workOf(m);
    if (work.empty()) {
      add(true, path, fmt::format("milestone {} is not in the plan", m.MilestoneID),
          "remove the record");
      if (change != nullptr) change->DeleteMilestone(m.MilestoneID);
      continue;
    }
    add(true, path,
        fmt::format("milestone {} is not in the plan and holds work ({})", m.MilestoneID,
                    Join(work, ", ")),
        "move it aside to " + aside_dir);
    if (change != nullptr) {
      if (auto moved = moveAside(path, aside_dir); !moved) {
        WriteWarning(fmt::format("could not move {} aside: {}", path, moved.error().message()));
      } else {
        store.UnindexMilestone(m.MilestoneID, mission_id);
        *acted = true;
      }
    }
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
      const std::string relative = guide::definitionDocPath(mission, *m);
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
      // A file someone edited is kept beside the one rendered in its place.
      const bool edited = text.has_value();
      add(false, frozen,
          !edited ? std::string("frozen milestones.json of the approved plan is missing")
                  : "frozen milestones.json of the approved plan is not the frozen copy",
          edited ? "keep it as milestones.json" + std::string(kEditedSuffix) +
                       "<time> and render it again from the records"
                 : "render it again from the records");
      bool kept_aside = !edited;
      if (change != nullptr && edited) {
        auto aside = keepEdited(mission.Workspace, frozen);
        if (!aside) {
          WriteWarning(fmt::format("could not keep {} aside: {}", frozen, aside.error().message()));
        }
        kept_aside = aside.has_value();
      }
      if (change != nullptr && kept_aside) {
        change->SaveWorkspaceDoc(state::DocumentKind::kFrozenPlan, "milestones.json",
                                 guide::frozenMilestonesText(definitionsOf(plan)));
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
Result<bool> repairPlan(const StorageManager& store, const std::string& mission_id) {
  auto lock = state::LockMission(store, mission_id);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = loadMission(store.WithoutRollForward(), mission_id, nullptr);
  if (!loaded) return Wrap(loaded.error(), "load mission");
  state::MissionChange change(mission_id, loaded->mission.Workspace);
  bool acted = false;
  checkPlan(store, *loaded, nullptr, &change, {}, &acted);
  if (change.Empty()) return acted;
  auto failures = state::CommitMissionChange(store, change);
  if (!failures) return std::unexpected(failures.error());
  if (!failures->empty()) {
    return Failf("{}: {}", failures->front().path, failures->front().error);
  }
  return true;
}

// Values no command writes, so no command knows what to do with them: states, verifier kinds and
// session phases outside their lists, and counters below zero or past what they count. A person
// has to say what was meant, so none of them has an automatic fix.
void checkRecordValues(const StorageManager& store, Report& report, const Loaded& loaded) {
  const Mission& mission = loaded.mission;
  const std::string& mission_id = mission.MissionID;
  auto known = [](const std::string& value, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  auto listed = [](std::initializer_list<std::string_view> list) {
    std::vector<std::string> names(list.begin(), list.end());
    return Join(names, ", ");
  };
  auto supported = [](const std::string& kind) {
    const auto& kinds = state::SupportedVerifiers();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  const std::initializer_list<std::string_view> mission_states = {
      state::kMissionPlanning, state::kMissionExecuting, state::kMissionCompleted,
      state::kMissionFailed};
  const std::initializer_list<std::string_view> milestone_states = {
      state::kMilestonePending,   state::kMilestonePlanning, state::kMilestoneImplementing,
      state::kMilestoneVerifying, state::kMilestoneFixing,   state::kMilestoneSummarizing,
      state::kMilestoneCompleted, state::kMilestoneFailed};

  const std::string mission_path = store.MissionPath(mission_id);
  auto mission_problem = [&](std::string problem) {
    report.Add(true, mission_id, mission_path, std::move(problem));
  };
  if (!known(mission.State, mission_states)) {
    mission_problem(fmt::format("state {} is not a mission state ({})", Quote(mission.State),
                                listed(mission_states)));
  }
  const long long planned = mission.Plan && mission.Plan->Milestones
                                ? static_cast<long long>(mission.Plan->Milestones->size())
                                : 0;
  if (mission.CurrentMilestoneIndex < 0 ||
      (planned > 0 && mission.CurrentMilestoneIndex > planned)) {
    mission_problem(fmt::format("current_milestone_index {} is outside the plan of {} milestone(s)",
                                mission.CurrentMilestoneIndex, planned));
  }
  if (mission.TimeoutSeconds < 0) {
    mission_problem(fmt::format("timeout_seconds {} is negative", mission.TimeoutSeconds));
  }

  for (const Milestone& m : loaded.records) {
    std::vector<std::string> problems;
    if (!known(m.State, milestone_states)) {
      problems.push_back(fmt::format("state {} is not a milestone state ({})", Quote(m.State),
                                     listed(milestone_states)));
    }
    const std::pair<const char*, long long> counters[] = {{"index", m.Index},
                                                          {"max_fix_attempts", m.MaxFixAttempts},
                                                          {"fix_attempts", m.FixAttempts},
                                                          {"verify_round", m.VerifyRound}};
    for (const auto& [name, value] : counters) {
      if (value < 0) problems.push_back(fmt::format("{} {} is negative", name, value));
    }
    for (const auto& kind : m.Verifiers) {
      if (!supported(kind)) {
        problems.push_back(fmt::format("verifier {} is not a supported kind ({})", Quote(kind),
                                       Join(state::SupportedVerifiers(), ", ")));
      }
    }
    if (m.Verification) {
      for (const auto& [kind, verdict] : m.Verification->Results) {
        if (!supported(kind)) {
          problems.push_back(fmt::format("verification result {} is not a supported kind ({})",
                                         Quote(kind), Join(state::SupportedVerifiers(), ", ")));
        }
        if (verdict && (verdict->Round < 0 || verdict->Round > std::max(m.VerifyRound, 0LL))) {
          problems.push_back(fmt::format("verdict {} has round {}, outside 0..verify_round {}",
                                         Quote(kind), verdict->Round, m.VerifyRound));
        }
      }
    }
    if (m.Sessions) {
      for (const auto& session : *m.Sessions) {
        const bool verify = StartsWith(session.Phase, "verify-") &&
                            supported(session.Phase.substr(std::string_view("verify-").size()));
        if (session.Phase != "plan" && !verify && !known(session.Phase, milestone_states)) {
          problems.push_back(fmt::format("session {} has phase {}, which no command sends",
                                         session.SessionID, Quote(session.Phase)));
        }
      }
    }
    for (auto& problem : problems) {
      report.Add(true, mission_id, store.MilestonePath(mission_id, m.MilestoneID),
                 fmt::format("milestone {}: {}", m.MilestoneID, problem));
    }
  }
}

// The finding of a "milestone.session_orphaned" event: a child task an interrupted command may
// have created, which no record names and only a person can close. "" for other events.
std::string orphanedTask(const Json& event) {
  const auto text = [](const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(event, "event_type") != state::kMilestoneSessionOrphaned) return "";
  auto data = event.find("data");
  const Json fields = data != event.end() && data->is_object() ? *data : Json::object();
  return fmt::format(
      "milestone {}: a child task {} may have been created at {} by an interrupted command and "
      "is in no record (close it in the desktop app if it exists)",
      text(event, "milestone_id"), Quote(text(fields, "name")), text(fields, "started_at"));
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
    } else if (const std::string orphan = orphanedTask(*event); !orphan.empty()) {
      report.Add(false, mission_id, path, orphan);
    }
    start = end + 1;
    ++line;
  }
}

// Completion commits still owed, and a git index lock that no running git holds: it fails every
// checkpoint until it is removed, so its repair comes before the owed commits are made.
void checkCheckpoints(const RunContext& run, const StorageManager& rolling, Report& report,
                      const Mission& mission) {
  const std::string& id = mission.MissionID;
  if (auto lock = workspace::staleIndexLock(mission.Workspace)) {
    report.Add(
        true, id, *lock,
        "stale git index lock: no git process is running in the repository, and every git "
        "checkpoint fails until it is removed",
        "remove it",
        [workspace = mission.Workspace]() { return workspace::removeStaleIndexLock(workspace); },
        "index lock " + *lock);
  }
  for (const auto& owed : mission.PendingCheckpoints) {
    report.Add(
        true, id, rolling.MissionPath(id),
        fmt::format("milestone {} is COMPLETED but its commit {} was never made: {}",
                    owed.MilestoneID, Quote(owed.Title),
                    owed.Error.value_or("interrupted before the commit")),
        "make the commit",
        [run, rolling, id]() { return workspace::settleCheckpointsOf(run, rolling, id); },
        "checkpoints " + id);
  }
}

void checkMission(const RunContext& run, const StorageManager& rolling, Report& report,
                  const std::string& mission_id) {
  const StorageManager store = rolling.WithoutRollForward();
  const std::string dir = store.MissionDir(mission_id);

  const std::string journal = state::JournalPath(store, mission_id);
  // Done when the journal is gone: applied, or set aside when it fails its checks.
  const Repair repair = [rolling, mission_id, journal]() -> Result<bool> {
    KESTROM_TRY(state::RollForwardMission(rolling, mission_id));
    return !PathExists(journal);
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
  checkCheckpoints(run, rolling, report, mission);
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
  checkRecordValues(store, report, *loaded);
}

// The session index's missions, or nothing when it cannot be read as an object.
std::optional<Json> readSessionIndex(const StorageManager& store) {
  auto text = ReadFile(store.SessionMissionsPath());
  if (!text) return std::nullopt;
  auto index = Decode(*text);
  if (!index || !index->is_object()) return std::nullopt;
  return std::move(*index);
}

// Whether a session-index value names a mission the store has.
bool missionExists(const StorageManager& store, const Json& value) {
  if (!value.is_string()) return false;
  const std::string id = value.get<std::string>();
  return state::ValidateID("mission", id).has_value() && IsDirectory(store.MissionDir(id));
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
  for (const auto& [session, mission] : index->items()) {
    if (!mission.is_string() || missions.count(mission.get<std::string>()) != 0) continue;
    report.Add(false, mission.get<std::string>(), path,
               fmt::format("session {} names mission {}, which does not exist", session,
                           mission.get<std::string>()),
               "remove the entry", Repair([store, path, session]() -> Result<bool> {
                 auto lock = state::LockSessionIndex(store);
                 if (!lock) return std::unexpected(lock.error());
                 auto current = ReadFile(path);
                 if (!current) return std::unexpected(current.error());
                 auto doc = Decode(*current);
                 if (!doc || !doc->is_object()) return Fail("session index does not parse");
                 // A `mission create` may have pointed the entry at its new mission since.
                 auto it = doc->find(session);
                 if (it == doc->end() || missionExists(store, *it)) return false;
                 doc->erase(session);
                 if (auto written = WriteFileAtomic(path, EncodeIndent(SortedObject(*doc)));
                     !written) {
                   return std::unexpected(written.error());
                 }
                 return true;
               }));
  }
  checkTemporaryFiles(report, "", store.BaseDir());
}

// Whether a mission holds nothing but what `mission create` writes before it names the mission
// in the session index: a mission record without a plan, still PLANNING and older than any
// create in progress, a log of its creation at most, no milestone, no journal, nothing in its
// workspace directory.
bool leftByCreate(const StorageManager& store, const std::string& mission_id,
                  const Mission& mission) {
  if (mission.Plan || mission.State != state::kMissionPlanning) return false;
  struct stat st;
  if (lstat(store.MissionPath(mission_id).c_str(), &st) != 0 ||
      std::time(nullptr) - st.st_mtime < state::kStaleTemporaryAge.count()) {
    return false;
  }
  auto entries = ListDir(store.MissionDir(mission_id));
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name == "mission.json" || e.name == "events.jsonl") continue;
    if (e.name == "milestones" && e.is_dir) {
      auto milestones = ListDir(store.MilestoneDir(mission_id));
      if (milestones && milestones->empty()) continue;
    }
    return false;
  }
  if (auto text = ReadFile(store.EventsPath(mission_id))) {
    for (std::size_t start = 0; start < text->size();) {
      const std::size_t end = std::min(text->find('\n', start), text->size());
      auto event = Decode(std::string_view(*text).substr(start, end - start));
      if (!event || !event->is_object() ||
          event->value("event_type", Json()) != Json(state::kMissionCreated)) {
        return false;
      }
      start = end + 1;
    }
  } else if (PathExists(store.EventsPath(mission_id))) {
    return false;
  }
  auto documents = ListDir(state::WorkspaceLRDir(mission.Workspace, mission_id));
  return documents ? documents->empty() : documents.error().IsNotFound();
}

// Removes such a mission: re-checked under the mission's and the index's locks, then its
// directory renamed out of the listing first, so no half-removed mission is ever listed.
Result<bool> removeLeftByCreate(const StorageManager& store, const std::string& mission_id) {
  auto mission_lock = state::LockMission(store, mission_id);
  if (!mission_lock) return std::unexpected(mission_lock.error());
  auto index_lock = state::LockSessionIndex(store);
  if (!index_lock) return std::unexpected(index_lock.error());
  if (auto index = readSessionIndex(store)) {
    for (const auto& [session, named] : index->items()) {
      if (named == mission_id) return false;
    }
  } else if (PathExists(store.SessionMissionsPath())) {
    return false;
  }
  auto mission = store.WithoutRollForward().LoadMission(mission_id);
  if (!mission || !leftByCreate(store, mission_id, *mission)) return false;
  const std::string gone = JoinPath({store.BaseDir(), ".removed-" + mission_id});
  if (::rename(store.MissionDir(mission_id).c_str(), gone.c_str()) != 0) {
    return std::unexpected(PathError("rename", store.MissionDir(mission_id), errno));
  }
  for (const char* name : {"mission.json", "events.jsonl"}) {
    if (auto removed = RemoveFile(JoinPath({gone, name}));
        !removed && !removed.error().IsNotFound()) {
      return std::unexpected(removed.error());
    }
  }
  rmdir(JoinPath({gone, "milestones"}).c_str());
  if (rmdir(gone.c_str()) != 0) return std::unexpected(PathError("remove", gone, errno));
  return true;
}

// Missions that no session index entry names and that have no plan: what a `mission create`
// killed before it named its mission leaves (its retry makes another). Only an empty one is
// removed; the session index must be readable to tell.
void checkUnnamedMissions(const StorageManager& store, Report& report,
                          const std::vector<std::string>& missions) {
  std::set<std::string> named;
  if (auto index = readSessionIndex(store)) {
    for (const auto& [session, mission] : index->items()) {
      if (mission.is_string()) named.insert(mission.get<std::string>());
    }
  } else if (PathExists(store.SessionMissionsPath())) {
    return;
  }
  const StorageManager reading = store.WithoutRollForward();
  for (const auto& id : missions) {
    if (named.count(id) != 0) continue;
    auto mission = reading.LoadMission(id);
    if (!mission || mission->Plan) continue;
    const std::string problem =
        "no session names this mission and it has no plan (left by an interrupted `mission "
        "create`?)";
    if (leftByCreate(store, id, *mission)) {
      report.Add(false, id, store.MissionDir(id), problem, "remove the empty mission",
                 Repair([store, id]() { return removeLeftByCreate(store, id); }));
    } else {
      report.Add(false, id, store.MissionDir(id),
                 problem + "; it holds more than a creation, so it is kept");
    }
  }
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

// What the milestone index should hold: each record file's milestone with the first mission (in
// listing order) that has it, and the entries that name no record.
struct IndexState {
  std::map<std::string, std::string> expected;  // milestone -> mission
  std::vector<std::string> wrong;               // missing, or naming another mission
  std::vector<std::string> stale;               // entries without a record where they point
};

IndexState inspectMilestoneIndex(const StorageManager& store,
                                 const std::vector<std::string>& missions) {
  IndexState state;
  for (const auto& mission_id : missions) {
    auto entries = ListDir(store.MilestoneDir(mission_id));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (auto id = state::MilestoneIDOfFile(e.name, e.is_dir)) {
        state.expected.emplace(std::string(*id), mission_id);
      }
    }
  }
  for (const auto& [id, mission_id] : state.expected) {
    if (store.IndexedMission(id) != mission_id) state.wrong.push_back(id);
  }
  if (auto entries = ListDir(store.MilestoneIndexDir())) {
    for (const auto& e : *entries) {
      if (e.is_dir || IsAtomicTemporaryName(e.name) || state.expected.count(e.name) != 0) continue;
      state.stale.push_back(e.name);
    }
  }
  return state;
}

// The milestone index only speeds lookups up, so what is wrong in it is one warning.
void checkMilestoneIndex(const StorageManager& store, Report& report,
                         const std::vector<std::string>& missions) {
  const IndexState state = inspectMilestoneIndex(store, missions);
  if (state.wrong.empty() && state.stale.empty()) return;
  report.Add(
      false, "", store.MilestoneIndexDir(),
      fmt::format("milestone index: {} entr{} missing or wrong, {} stale", state.wrong.size(),
                  state.wrong.size() == 1 ? "y" : "ies", state.stale.size()),
      "rebuild the milestone index", Repair([store, missions]() -> Result<bool> {
        const IndexState now = inspectMilestoneIndex(store, missions);
        for (const auto& id : now.wrong) store.IndexMilestone(id, now.expected.at(id));
        for (const auto& id : now.stale) {
          if (auto removed = RemoveFile(store.MilestoneIndexPath(id));
              !removed && !removed.error().IsNotFound()) {
            return std::unexpected(removed.error());
          }
        }
        return !now.wrong.empty() || !now.stale.empty();
      }));
}

// Every check, in the order findings are reported. A new check is one more call here.
Report collect(const RunContext& run, const StorageManager& store,
               const std::vector<std::string>& missions, bool whole_store) {
  Report report;
  for (const auto& id : missions) checkMission(run, store, report, id);
  if (whole_store) {
    checkSessionIndex(store, report, std::set<std::string>(missions.begin(), missions.end()));
    checkUnnamedMissions(store, report, missions);
    checkMilestoneIndex(store, report, missions);
  }
  return report;
}

}  // namespace

Result<void> runDoctor(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& only = flags.String("mission-id");
  const bool fix = flags.Bool("fix");

  std::vector<std::string> missions;
  if (!only.empty()) {
    KESTROM_TRY(state::ValidateID("mission", only));
    if (!IsDirectory(store.MissionDir(only))) {
      return Failf("mission {} not found in {}", only, store.BaseDir());
    }
    missions.push_back(only);
  } else {
    auto listed = store.ListMissions();
    if (!listed) return Wrap(listed.error(), "list missions");
    missions = std::move(*listed);
  }

  Report report = collect(run, store, missions, only.empty());

  long long fixed = 0;
  if (fix) {
    std::map<std::string, Result<bool>> shared;
    auto repair = [&](Finding& f) {
      Result<bool> done;
      if (f.repair_key.empty()) {
        done = f.repair();
      } else if (auto it = shared.find(f.repair_key); it != shared.end()) {
        done = it->second;
      } else {
        done = f.repair();
        shared.emplace(f.repair_key, done);
      }
      if (!done) {
        f.fix_error = done.error().message();
      } else if (!*done) {
        f.fix_error = "nothing to change any more";
      }
      f.fixed = done && *done;
    };
    // Journals first: the other repairs start from the completed change.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& f : report.Findings()) {
        const bool journal = f.path == state::JournalPath(store, f.mission_id);
        if (f.repair && journal == (pass == 0)) repair(f);
      }
    }
    // Fixed is what a second look no longer finds.
    const Report after = collect(run, store, missions, only.empty());
    for (auto& f : report.Findings()) {
      if (!f.fixed) continue;
      const bool still =
          std::any_of(after.Findings().begin(), after.Findings().end(), [&f](const Finding& other) {
            return other.mission_id == f.mission_id && other.path == f.path &&
                   other.problem == f.problem;
          });
      if (still) {
        f.fixed = false;
        f.fix_error = "still found after the repair";
      }
      if (f.fixed) ++fixed;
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
