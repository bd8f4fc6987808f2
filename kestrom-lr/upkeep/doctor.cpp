/*
 * Looks through missions and the store's indexes for damage left by interrupted or failed
 * commands, and repairs what can be settled without a person. Examine fills a Report with
 * findings, some carrying a closure that performs the repair later. RepairFindings runs those
 * closures, change journals first, then examines again and counts as fixed only what has
 * disappeared. Because time passes between finding and repair, the closures capture their data by
 * value, and those that edit an index or remove a mission look at the current state again before
 * changing it. A repair returns true when it changed something, false when nothing was left to do,
 * and an error when it failed.
 */
#include "kestrom-lr/upkeep/doctor.h"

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
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/lookup.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/upkeep/plan_check.h"
#include "kestrom-lr/workspace/git_checkpoint.h"

namespace kestrom::lr::upkeep {
namespace {

using state::Milestone;
using state::Mission;
using state::StorageManager;

// Temporary files of interrupted atomic writes in dir, older than a minute.
void checkTemporaryFiles(Report& report, const std::string& mission_id, const std::string& dir) {
  auto entries = ListDir(dir);
  // A directory that cannot be listed, such as one that does not exist, adds no finding here.
  if (!entries) return;
  const std::time_t now = std::time(nullptr);
  for (const auto& e : *entries) {
    if (e.is_dir || !IsAtomicTemporaryName(e.name)) continue;
    const std::string path = JoinPath({dir, e.name});
    struct stat st;
    // The age test spares a file that a running command may be about to rename into place. lstat
    // looks at the entry itself, so a link is judged by its own time and not its target's.
    if (lstat(path.c_str(), &st) != 0 || now - st.st_mtime < state::kStaleTemporaryAge.count()) {
      continue;
    }
    // The first argument grades the finding: false is a warning, true something more serious.
    report.Add(false, mission_id, path, "temporary file of an interrupted write", "remove it",
               Repair([path]() -> Result<bool> {
                 // A file that is already gone is no failure: the closure returns false, which
                 // RepairFindings words as nothing left to change.
                 auto ok = RemoveFile(path);
                 if (!ok && !ok.error().IsNotFound()) return std::unexpected(ok.error());
                 return ok.has_value();
               }));
  }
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
  // Zero stands for both no plan and an empty milestone list; the upper bound below is then not
  // applied.
  const long long planned = mission.Plan && mission.Plan->Milestones
                                ? static_cast<long long>(mission.Plan->Milestones->size())
                                : 0;
  // An index equal to the plan's size is accepted as the position after the last milestone: with 3
  // planned, 0 to 3 pass and 4 is reported. Without planned milestones only a negative index is.
  if (mission.CurrentMilestoneIndex < 0 ||
      (planned > 0 && mission.CurrentMilestoneIndex > planned)) {
    mission_problem(fmt::format("current_milestone_index {} is outside the plan of {} milestone(s)",
                                mission.CurrentMilestoneIndex, planned));
  }
  if (mission.TimeoutSeconds < 0) {
    mission_problem(fmt::format("timeout_seconds {} is negative", mission.TimeoutSeconds));
  }

  // Problems are collected first, so that one milestone can yield several findings, each with the
  // same path and a prefix naming the milestone.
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
      // The kind is checked even when its verdict is null; the round can be checked only on a
      // verdict that exists.
      for (const auto& [kind, verdict] : m.Verification->Results) {
        if (!supported(kind)) {
          problems.push_back(fmt::format("verification result {} is not a supported kind ({})",
                                         Quote(kind), Join(state::SupportedVerifiers(), ", ")));
        }
        // A round above verify_round would belong to a round not yet begun: with verify_round 2,
        // rounds 0 to 2 pass. The clamp treats a negative verify_round, already reported as a
        // counter, as 0, so a verdict of round 0 is not reported along with it.
        if (verdict && (verdict->Round < 0 || verdict->Round > std::max(m.VerifyRound, 0LL))) {
          problems.push_back(fmt::format("verdict {} has round {}, outside 0..verify_round {}",
                                         Quote(kind), verdict->Round, m.VerifyRound));
        }
      }
    }
    if (m.Sessions) {
      for (const auto& session : *m.Sessions) {
        // The prefix test comes first because substr throws when the phase is shorter than the
        // offset. "verify-test" passes; "verify-lint" does not, as its kind is not in the
        // supported list.
        const bool verify = StartsWith(session.Phase, "verify-") &&
                            supported(session.Phase.substr(std::string_view("verify-").size()));
        // A phase is accepted in three forms: "plan", "verify-" with a supported kind, or the name
        // of a milestone state.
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
  // Missing keys and values of another type read as "", so a damaged event still gives a finding
  // with blanks in it instead of throwing.
  const auto text = [](const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(event, "event_type") != state::kMilestoneSessionOrphaned) return "";
  auto data = event.find("data");
  // With no usable data object the fields fall back to an empty one, and the event is still
  // reported.
  const Json fields = data != event.end() && data->is_object() ? *data : Json::object();
  return fmt::format(
      "milestone {}: a child task {} may have been created at {} by an interrupted command and "
      "is in no record (close it in the desktop app if it exists)",
      text(event, "milestone_id"), Quote(text(fields, "name")), text(fields, "started_at"));
}

// Walks the log line by line and goes on after a bad line, so one damaged entry does not hide
// later ones. A log that is missing or cannot be read yields no finding. None of these findings
// has a repair.
void checkEvents(Report& report, const std::string& mission_id, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return;
  std::size_t start = 0, line = 1;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // The last line may lack its newline. For "{}\n{}" the lines are 0..2 and 3..5, and start then
    // becomes 6, past the end; a log that ends in a newline gives no extra empty line.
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
  // The key passed last holds the lock's path, so missions that share a repository and report the
  // same lock have it removed once, and each finding gets that result.
  if (auto lock = workspace::staleIndexLock(mission.Workspace)) {
    report.Add(
        true, id, *lock,
        "stale git index lock: no git process is running in the repository, and every git "
        "checkpoint fails until it is removed",
        "remove it",
        [workspace = mission.Workspace]() { return workspace::removeStaleIndexLock(workspace); },
        "index lock " + *lock);
  }
  // Each owed commit is listed separately, yet one call settles the checkpoints of the whole
  // mission. The shared key "checkpoints <id>" keeps RepairFindings from making that call once per
  // finding.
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
  // The checks read through this store while the repairs capture `rolling`: examining must not
  // complete a pending change before it has been reported.
  const StorageManager store = rolling.WithoutRollForward();
  const std::string dir = store.MissionDir(mission_id);

  const std::string journal = state::JournalPath(store, mission_id);
  // Done when the journal is gone: applied, or set aside when it fails its checks.
  const Repair repair = [rolling, mission_id, journal]() -> Result<bool> {
    KESTROM_TRY(state::RollForwardMission(rolling, mission_id));
    return !PathExists(journal);
  };
  // Failing to read the journal matters only when something is there; with no entry at that path,
  // the usual case, neither branch reports. `text` stays in scope for the else branch.
  if (auto text = ReadFile(journal, Links::kRefuse);
      !text && EntryTypeOf(journal) != EntryType::kNone) {
    // A link, a directory or a FIFO is kept aside by the roll-forward like any bad journal.
    report.Add(true, mission_id, journal,
               "change journal cannot be read: " + text.error().message(), "keep it aside", repair);
  } else if (text) {
    // Both outcomes use the same repair, as the roll-forward itself decides between applying the
    // journal and setting it aside; only the wording differs.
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
        // Given without a repair: the change cannot be read, so a person has to decide what to do
        // about it.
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

  // The journal, temporary file and event checks come earlier because they need no parsed record.
  // The rest works on the loaded mission, so a record that fails to load ends the examination of
  // this mission here.
  auto loaded = loadMission(store, mission_id, &report);
  if (!loaded) {
    report.Add(true, mission_id, store.MissionPath(mission_id),
               "does not parse: " + loaded.error().message());
    return;
  }
  const Mission& mission = loaded->mission;
  checkCheckpoints(run, rolling, report, mission);
  if (!IsDirectory(mission.Workspace)) {
    // A draft plan lives inside the workspace, so it is looked at only when the workspace exists,
    // and only while no plan has been approved. A draft that is absent or unreadable is not a
    // finding.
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
  reportPlan(store, *loaded, report,
             [rolling, mission_id]() { return repairPlan(rolling, mission_id); });
  checkRecordValues(store, report, *loaded);
}

// The session index's missions, or nothing when it cannot be read as an object.
std::optional<Json> readSessionIndex(const StorageManager& store) {
  // A missing index and a malformed one both give nothing. Callers that must tell them apart ask
  // PathExists afterwards, since a missing index names no session while a malformed one might name
  // several.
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
  // The id comes from a file, so it is validated before it becomes part of a path.
  return state::ValidateID("mission", id).has_value() && IsDirectory(store.MissionDir(id));
}

// Expects `missions` to hold every mission of the store, because an entry naming a mission outside
// the set is reported as dangling.
void checkSessionIndex(const StorageManager& store, Report& report,
                       const std::set<std::string>& missions) {
  const std::string path = store.SessionMissionsPath();
  auto text = ReadFile(path);
  if (!text) return;
  auto index = Decode(*text);
  if (!index || !index->is_object()) {
    // Reported without a repair: which session belonged to which mission cannot be worked out from
    // a broken index.
    report.Add(
        true, "", path,
        "does not parse: " + (index ? std::string("not a JSON object") : index.error().message()));
    return;
  }
  for (const auto& [session, mission] : index->items()) {
    // The type test comes first, as get would throw on a value that is not a string; such entries
    // are passed over.
    if (!mission.is_string() || missions.contains(mission.get<std::string>())) continue;
    report.Add(false, mission.get<std::string>(), path,
               fmt::format("session {} names mission {}, which does not exist", session,
                           mission.get<std::string>()),
               "remove the entry", Repair([store, path, session]() -> Result<bool> {
                 // The lock is taken before the file is read again, and the entry is removed from
                 // that fresh copy, so entries other commands added since the examination survive.
                 KESTROM_TRY_ASSIGN(auto lock, state::LockSessionIndex(store));
                 KESTROM_TRY_ASSIGN(auto current, ReadFile(path));
                 auto doc = Decode(current);
                 if (!doc || !doc->is_object()) return Fail("session index does not parse");
                 // A `mission create` may have pointed the entry at its new mission since.
                 auto it = doc->find(session);
                 // Asks the store and not the captured finding: if the entry is gone or now names
                 // an existing mission, nothing is written and false is returned.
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
  // Each test errs towards keeping the mission: whatever is unexpected or cannot be read makes the
  // answer false.
  if (mission.Plan || mission.State != state::kMissionPlanning) return false;
  struct stat st;
  if (lstat(store.MissionPath(mission_id).c_str(), &st) != 0 ||
      std::time(nullptr) - st.st_mtime < state::kStaleTemporaryAge.count()) {
    return false;
  }
  auto entries = ListDir(store.MissionDir(mission_id));
  if (!entries) return false;
  for (const auto& e : *entries) {
    // Works as a list of permitted names, so a journal, a temporary file or anything else in the
    // directory is enough to keep the mission.
    if (e.name == "mission.json" || e.name == "events.jsonl") continue;
    if (e.name == "milestones" && e.is_dir) {
      auto milestones = ListDir(store.MilestoneDir(mission_id));
      // A milestones directory that cannot be listed falls through to the refusal below, like one
      // that has entries.
      if (milestones && milestones->empty()) continue;
    }
    return false;
  }
  if (auto text = ReadFile(store.EventsPath(mission_id))) {
    for (std::size_t start = 0; start < text->size();) {
      // find returns npos for a last line without a newline, and min turns that into the end of
      // the text.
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
  // Only a missing directory counts as empty; any other listing error might hide documents.
  return documents ? documents->empty() : documents.error().IsNotFound();
}

// Removes such a mission: re-checked under the mission's and the index's locks, then its
// directory renamed out of the listing first, so no half-removed mission is ever listed.
Result<bool> removeLeftByCreate(const StorageManager& store, const std::string& mission_id) {
  // The mission's lock is taken before the index's. Code that needs both must keep this order, or
  // two commands could each wait for the lock the other holds.
  KESTROM_TRY_ASSIGN(auto mission_lock, state::LockMission(store, mission_id));
  KESTROM_TRY_ASSIGN(auto index_lock, state::LockSessionIndex(store));
  if (auto index = readSessionIndex(store)) {
    for (const auto& [session, named] : index->items()) {
      // A session may have been given this mission since the finding was made, in which case it is
      // in use.
      if (named == mission_id) return false;
    }
  } else if (PathExists(store.SessionMissionsPath())) {
    return false;
  }
  auto mission = store.WithoutRollForward().LoadMission(mission_id);
  // Repeats the full test on a freshly loaded record, since the mission may have gained a plan or
  // files in the meantime.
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
  // The result is ignored because the directory may not exist. If it could not be removed, the
  // next rmdir fails as well and reports it.
  rmdir(JoinPath({gone, "milestones"}).c_str());
  // rmdir refuses a directory that still has entries, so a file not named above stops the removal
  // with an error instead of being deleted.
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
    if (named.contains(id)) continue;
    auto mission = reading.LoadMission(id);
    // A record that fails to load is left to checkMission, which reports it.
    if (!mission || mission->Plan) continue;
    const std::string problem =
        "no session names this mission and it has no plan (left by an interrupted `mission "
        "create`?)";
    // Only the first case offers a repair; a mission with more in it is mentioned and left to a
    // person.
    if (leftByCreate(store, id, *mission)) {
      report.Add(false, id, store.MissionDir(id), problem, "remove the empty mission",
                 Repair([store, id]() { return removeLeftByCreate(store, id); }));
    } else {
      report.Add(false, id, store.MissionDir(id),
                 problem + "; it holds more than a creation, so it is kept");
    }
  }
}

// What the milestone index should hold: each record file's milestone with the first mission (in
// listing order) that has it, and the entries that name no record.
struct IndexState {
  std::map<std::string, std::string> expected;  // milestone -> mission
  std::vector<std::string> wrong;               // missing, or naming another mission
  std::vector<std::string> stale;               // entries without a record where they point
};

// Reads the record files and the index and changes nothing, so the check and its repair can both
// call it and agree on what is wrong.
IndexState inspectMilestoneIndex(const StorageManager& store,
                                 const std::vector<std::string>& missions) {
  IndexState state;
  for (const auto& mission_id : missions) {
    auto entries = ListDir(store.MilestoneDir(mission_id));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (auto id = state::MilestoneIDOfFile(e.name, e.is_dir)) {
        // emplace leaves an existing key alone, which is how the first mission in listing order
        // wins when two hold the same milestone.
        state.expected.emplace(std::string(*id), mission_id);
      }
    }
  }
  for (const auto& [id, mission_id] : state.expected) {
    if (store.IndexedMission(id) != mission_id) state.wrong.push_back(id);
  }
  if (auto entries = ListDir(store.MilestoneIndexDir())) {
    for (const auto& e : *entries) {
      // Temporaries are passed over because checkTemporaryFiles and its age limit deal with such
      // files, not the index. An expected name is not stale either: if it points to the wrong
      // mission, it is already in `wrong`.
      if (e.is_dir || IsAtomicTemporaryName(e.name) || state.expected.contains(e.name)) continue;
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
        // Inspects again at repair time, because earlier repairs may have added or removed
        // records. Each id in `wrong` was taken from `expected`, so at() finds it.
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

}  // namespace

// Set whole_store only when `missions` lists the entire store. The index checks compare against
// that list, so with a partial one, entries of the missions left out would appear to name nothing.
Report Examine(const RunContext& run, const StorageManager& store,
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

// Updates the findings in place with `fixed` and `fix_error` and returns how many were fixed. The
// arguments must be those given to Examine for this report, since the second look uses them to
// decide what is gone.
long long RepairFindings(const RunContext& run, const StorageManager& store,
                         const std::vector<std::string>& missions, bool whole_store,
                         Report& report) {
  long long fixed = 0;
  // Holds the result for each repair key. Two owed commits of one mission share a key: the first
  // finding runs the repair, the second copies its outcome, error included.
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
      // False means the repair found its work already done or no longer due, so the finding is not
      // credited to this run.
      f.fix_error = "nothing to change any more";
    }
    // Provisional: the second look below can still take it back.
    f.fixed = done && *done;
  };
  // Journals first: the other repairs start from the completed change.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& f : report.Findings()) {
      const bool journal = f.path == state::JournalPath(store, f.mission_id);
      // Pass 0 takes findings whose path is their mission's journal, pass 1 the others, so each
      // finding with a repair is handled exactly once; those without one are skipped.
      if (f.repair && journal == (pass == 0)) repair(f);
    }
  }
  // Fixed is what a second look no longer finds.
  const Report after = Examine(run, store, missions, whole_store);
  for (auto& f : report.Findings()) {
    if (!f.fixed) continue;
    // Findings of the two looks are matched by mission, path and problem text, so a problem's
    // wording has to come out the same for an unchanged fault.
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
  return fixed;
}

}  // namespace kestrom::lr::upkeep
