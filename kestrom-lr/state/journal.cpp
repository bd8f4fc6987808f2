/*
 * Applies a mission change made of records, workspace documents and event lines so that a crash
 * leaves it either not begun or able to be finished. CommitMissionChange writes new contents to
 * temporaries, then a journal naming them with fingerprints, and only then lets ApplyPlan rename,
 * delete and append; the journal is removed last. RollForwardMission picks up a journal left
 * behind, decodes it, has CheckPlan compare it with the files and either applies the rest or sets
 * it aside. Both work under the mission's lock. SettleMission remembers per process which missions
 * have been dealt with.
 */
#include "kestrom-lr/state/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/fileio.h"
#include "common/json.h"
#include "common/syscall.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/lookup.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::state {

namespace {

constexpr std::string_view kMissionFile = "mission.json";
constexpr std::string_view kMilestonesDir = "milestones/";

// These names are stored in journals on disk. Changing one makes a pending journal with the old
// name fail to decode, and it is then set aside instead of completed.
constexpr std::pair<DocumentKind, std::string_view> kKindNames[] = {
    {DocumentKind::kDefinition, "definition"},    {DocumentKind::kFrozenPlan, "frozen"},
    {DocumentKind::kMissionPlan, "mission-plan"}, {DocumentKind::kDraftPlan, "draft"},
    {DocumentKind::kMilestonePlan, "plan"},       {DocumentKind::kSummary, "summary"},
};

std::string_view KindName(DocumentKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only by a kind missing from kKindNames. No entry has an empty name, so DecodeJournal
  // would refuse a journal holding it: a new kind needs its table entry first.
  return "";
}

std::optional<DocumentKind> KindOfName(std::string_view name) {
  for (const auto& [k, kind_name] : kKindNames) {
    if (kind_name == name) return k;
  }
  return std::nullopt;
}

// A record file path of a journal: "mission.json" or "milestones/<milestone id>.json".
Result<void> ValidateFilePath(std::string_view path, bool remove) {
  // mission.json may be written but not deleted; with remove set it falls through to the failure
  // at the end.
  if (path == kMissionFile && !remove) return {};
  if (StartsWith(path, kMilestonesDir) && EndsWith(path, ".json")) {
    // The prefix ends in a slash and the suffix begins with a dot, so the two cannot overlap and
    // the length cannot wrap. For "milestones/abc.json", 19 characters less 11 and 5 leave the 3
    // of "abc".
    const std::string_view id =
        path.substr(kMilestonesDir.size(), path.size() - kMilestonesDir.size() - 5);
    if (auto ok = ValidateID("milestone", id); !ok) return ok;
    return {};
  }
  return Failf("unexpected record file {}", Quote(path));
}

// A document path stays below the mission's workspace directory: relative, and no component
// empty, "." or "..".
Result<void> ValidateDocumentPath(std::string_view path) {
  bool ok = !path.empty() && path.front() != '/' && path.find('\0') == std::string_view::npos;
  std::size_t start = 0;
  // The <= gives one more pass after a trailing slash: "a/" yields "a" and then an empty part,
  // which is refused. When no slash follows, min turns npos into the path's length, so the last
  // part is checked and the loop ends.
  while (ok && start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    ok = !part.empty() && part != "." && part != "..";
    start = slash + 1;
  }
  if (!ok) return Failf("unexpected document path {}", Quote(path));
  return {};
}

constexpr std::string_view kEventsFile = "events.jsonl";
// DecodeJournal accepts exactly this number, so raising it makes pending journals of the former
// layout be set aside rather than misread.
constexpr long long kJournalVersion = 2;

std::string_view BaseNameOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Expects a path with a slash in it; without one the whole path comes back.
std::string DirNameOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Whether name is a temporary that WriteTemporaryFor makes for the file named base: it sits
// beside the file it replaces, so its rename stays in that directory.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kSuffix = 12;
  // The length is compared first, which fixes where each part must lie. For "mission.json" it is 1
  // + 12 + 5 + 12 = 30 characters: a dot, the name, the marker and the suffix.
  return name.size() == 1 + base.size() + kMarker.size() + kSuffix && name[0] == '.' &&
         name.substr(1, base.size()) == base &&
         name.substr(1 + base.size(), kMarker.size()) == kMarker && IsAtomicTemporaryName(name);
}

// The workspace documents a change may write, by kind: the mission's plan and milestones.json,
// and a milestone's documents in its own directory ("milestones/M<index>-<name>/<file>").
bool IsKnownDocument(DocumentKind kind, std::string_view path) {
  std::string_view file;
  switch (kind) {
    case DocumentKind::kMissionPlan:
      return path == "mission-plan.md";
    case DocumentKind::kFrozenPlan:
    case DocumentKind::kDraftPlan:
      return path == "milestones.json";
    case DocumentKind::kDefinition:
      file = "definition.md";
      break;
    case DocumentKind::kMilestonePlan:
      file = "plan.md";
      break;
    case DocumentKind::kSummary:
      file = "summary.md";
      break;
  }
  constexpr std::string_view kDir = "milestones/";
  // The length test must come first, or the unsigned subtractions could wrap. "milestones/plan.md"
  // has 18 characters, while 11 + 7 + 1 = 19 are needed, so it is refused before the directory
  // part is cut out.
  if (!StartsWith(path, kDir) || path.size() < kDir.size() + file.size() + 1 ||
      !EndsWith(path, file) || path[path.size() - file.size() - 1] != '/') {
    return false;
  }
  const std::string_view dir =
      path.substr(kDir.size(), path.size() - kDir.size() - file.size() - 1);
  if (dir.find('/') != std::string_view::npos || dir.empty() || dir[0] != 'M') return false;
  std::size_t i = 1;
  while (i < dir.size() && dir[i] >= '0' && dir[i] <= '9') ++i;
  // Asks for at least two digits and then a hyphen. "M01-setup" stops at i = 3 on the hyphen and
  // is accepted; "M1-setup" stops at i = 2 and is not.
  return i >= 3 && i < dir.size() && dir[i] == '-';
}

// The fingerprint of the file at path now; "" when there is none.
Result<std::string> FingerprintOf(const std::string& path) {
  auto text = ReadFile(path, Links::kRefuse);
  if (!text) {
    // The empty text cannot be confused with a real fingerprint, which starts with the byte count
    // even for an empty file. Other read errors are passed on, so an unreadable file is not
    // mistaken for an absent one.
    if (text.error().IsNotFound()) return std::string();
    return std::unexpected(text.error());
  }
  return Fingerprint(*text);
}

Json EncodeRename(const JournalPlan::Rename& r, bool document) {
  Json e = Json::object();
  e["path"] = r.path;
  e["temporary"] = r.temporary;
  e["after"] = r.after;
  if (document) {
    e["kind"] = KindName(r.kind);
    e["milestone_id"] = r.milestone_id;
  }
  return e;
}

// The keys and types must match what DecodeJournal reads. Records keep their order, because
// ApplyPlan renames them in the order listed.
Json EncodePlan(const JournalPlan& plan) {
  Json j = Json::object();
  j["version"] = kJournalVersion;
  j["mission_id"] = plan.mission_id;
  j["mission_before"] = plan.mission_before;
  Json records = Json::array();
  for (const auto& r : plan.records) records.push_back(EncodeRename(r, false));
  Json deletions = Json::array();
  for (const auto& d : plan.deletions) {
    deletions.push_back(Json::object({{"path", d.path}, {"before", d.before}}));
  }
  Json documents = Json::array();
  for (const auto& d : plan.documents) documents.push_back(EncodeRename(d, true));
  j["renames"] = std::move(records);
  j["deletions"] = std::move(deletions);
  j["documents"] = std::move(documents);
  // The key is written as null rather than left out when there is nothing to append, because
  // DecodeJournal refuses a journal without it.
  if (plan.events_temporary.empty()) {
    j["events"] = nullptr;
  } else {
    j["events"] = Json::object({{"temporary", plan.events_temporary},
                                {"after", plan.events_after},
                                {"ids", Json(plan.event_ids)}});
  }
  return j;
}

// The predicate is a method of Json such as &Json::is_array, so one call tests both presence and
// type. The argument has to be a JSON object already; the callers check that first.
const Json* Member(const Json& object, std::string_view key, bool (Json::*is_type)() const) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !((*it).*is_type)()) return nullptr;
  return &*it;
}

// Clears *ok on failure and otherwise leaves it alone, so a caller can read several keys in a row
// and test the flag once at the end.
std::string StringMember(const Json& object, std::string_view key, bool* ok) {
  const Json* value = object.is_object() ? Member(object, key, &Json::is_string) : nullptr;
  if (value == nullptr) {
    *ok = false;
    return "";
  }
  return value->get<std::string>();
}

// Makes renames and removals in dir survive a power cut where the system allows it. Failures to
// open or sync are ignored, so callers cannot learn of them.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes the journal durably: a journal that came back after a power cut would be set aside
// as made from an older state, but it must not be found at all.
void RemoveJournal(const StorageManager& store, std::string_view mission_id) {
  if (unlink(JournalPath(store, mission_id).c_str()) == 0) {
    SyncDirectory(store.MissionDir(mission_id));
  }
}

// Runs work(i) for every i below n, on several threads when n is large: writes and flushes of
// many small files wait for the disk and the scheduler, not for the processor. Returns the
// error of the smallest i that failed.
std::optional<Error> ForEachFile(std::size_t n,
                                 const std::function<std::optional<Error>(std::size_t)>& work) {
  std::vector<std::optional<Error>> errors(n);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // fetch_add hands each index to one thread, and a thread writes only the error slots of its
    // own indexes, so the vector needs no lock. A failure does not stop the others: the remaining
    // items are still worked on.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) errors[i] = work(i);
  };
  std::vector<std::thread> threads;
  // One worker per 16 files, kept between 1 and 8: 10 files give 0, raised to 1; 40 give 2; 200
  // give 12, cut to 8. The calling thread is one of the workers, so the loop below starts at 1.
  const std::size_t workers = std::clamp<std::size_t>(n / 16, 1, 8);
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  // The threads use local variables by reference and fill errors, so they must have ended before
  // the errors are read or the function returns.
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) return std::move(e);
  }
  return std::nullopt;
}

Error RecordWriteError(const Error& e, bool is_mission) {
  return Wrap(Wrap(e, is_mission ? "write mission file" : "write milestone file").error(),
              is_mission ? "save mission" : "save milestone")
      .error();
}

// The contexts of a document's failures: "<mkdir context>: %w", "<write context>: %w" (the bare
// error for an empty write context).
struct DocumentContexts {
  std::string_view mkdir;
  std::string_view write;
};
DocumentContexts ContextsOf(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::kFrozenPlan:
      return {"ensure workspace dir", "write frozen milestones.json"};
    case DocumentKind::kMissionPlan:
      return {"create workspace LR dir", "write mission-plan.md"};
    case DocumentKind::kDraftPlan:
      return {"ensure workspace dir", ""};
    case DocumentKind::kDefinition:
    case DocumentKind::kMilestonePlan:
    case DocumentKind::kSummary:
      break;
  }
  return {"create doc dir", "write doc file"};
}
Error DocumentWriteError(DocumentKind kind, const Error& e) {
  const auto context = ContextsOf(kind).write;
  return context.empty() ? e : Wrap(e, context).error();
}

// Where a journal's files are: the mission's directory, and its workspace directory.
struct Places {
  std::string mission_dir;
  std::string workspace;  // of the mission record; empty when the change writes no document
  // Record paths are relative to the mission's state directory and document paths to its workspace
  // directory, which is why the two kinds of rename are resolved separately.
  std::string RecordPath(const JournalPlan::Rename& r) const {
    return JoinPath({mission_dir, r.path});
  }
  std::string DocumentPath(std::string_view mission_id, const JournalPlan::Rename& d) const {
    return JoinPath({WorkspaceLRDir(workspace, mission_id), d.path});
  }
  // Journals hold only the bare name of a temporary. Its directory is taken from the target path,
  // so it is looked for beside the file it is to replace.
  static std::string TemporaryOf(const std::string& path, std::string_view name) {
    return JoinPath({DirNameOf(path), name});
  }
};

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link counts as present even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

// The last bytes of the event log, where the lines of an interrupted change are: every writer of
// the mission completes a journal before it appends anything.
std::string EventLogTail(const std::string& path, std::size_t length) {
  // O_NOFOLLOW refuses a link and O_NONBLOCK keeps the open from waiting on a FIFO. The S_ISREG
  // test then leaves the tail empty for whatever is not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string tail;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // A log of 10000 bytes and a length of 4300 start the read at 5700; a log shorter than the
    // length is read from 0. If fewer bytes arrive than expected, the resize after the loop cuts
    // the rest.
    const std::size_t start = size > length ? size - length : 0;
    tail.resize(size - start);
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n = RetryOnInterrupt([&] {
        return pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(start + got));
      });
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
  }
  close(fd);
  return tail;
}

// The event lines of lines not yet in the log (all of them unless checking).
std::string LinesNotLogged(const StorageManager& store, std::string_view mission_id,
                           std::string_view lines, const std::vector<std::string>& ids,
                           bool check) {
  if (!check) return std::string(lines);
  // The window is as long as the change's own lines plus some slack. An identifier further back
  // than that would count as not logged.
  const std::string tail = EventLogTail(store.EventsPath(mission_id), lines.size() + 4096);
  std::string missing;
  std::size_t start = 0;
  for (std::size_t i = 0; start < lines.size(); ++i) {
    // end is the last byte of the line, its newline included, so a missing line can be copied as
    // it stands. If the final newline is absent, the line runs to the end of the text.
    const std::size_t end = std::min(lines.find('\n', start), lines.size() - 1);
    const std::string_view line = lines.substr(start, end + 1 - start);
    // Line i is looked up by ids[i], so both must be in the same order. The search text has no
    // space after the colon because the lines are written with EncodeCompact; with another
    // spelling nothing would match and logged events would be appended twice.
    const bool logged =
        i < ids.size() &&
        tail.find(fmt::format("\"event_id\":{}", EncodeCompact(Json(ids[i])))) != std::string::npos;
    if (!logged) missing += line;
    start = end + 1;
  }
  return missing;
}

// What fails while a journal is applied: a record (the change cannot be completed) or, when
// completing another command's journal, a document or the events, which are warned about.
struct ApplyOutcome {
  std::optional<Error> error;
  std::vector<std::string> warnings;
};

// Makes the renames, deletions and the append that the journal lists, skipping what is done:
// a temporary that is gone was renamed, an absent record needs no deletion, an event in the log
// is not appended again. lenient: a document or the events that fail are warnings, not errors.
ApplyOutcome ApplyPlan(const StorageManager& store, const JournalPlan& plan, const Places& places,
                       bool check_events, bool lenient) {
  ApplyOutcome out;
  // The mission directory is synced even when only milestone records change: a milestones
  // directory newly made for this change has its entry there.
  std::set<std::string> dirs = {places.mission_dir};
  for (const auto& r : plan.records) {
    const std::string path = places.RecordPath(r);
    const std::string tmp = Places::TemporaryOf(path, r.temporary);
    // The journal is not rewritten as steps finish. Whether the temporary still exists is the only
    // mark of progress, which lets a second run start from the top.
    if (!Exists(tmp)) continue;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      out.error = RecordWriteError(PathError("rename", path, errno), r.path == kMissionFile);
      return out;
    }
    dirs.insert(DirNameOf(path));
  }
  for (const auto& d : plan.deletions) {
    const std::string path = JoinPath({places.mission_dir, d.path});
    if (auto ok = RemoveFile(path); !ok && !ok.error().IsNotFound()) {
      out.error =
          Wrap(Wrap(ok.error(), "remove milestone file").error(), "delete milestone file").error();
      return out;
    }
    dirs.insert(DirNameOf(path));
  }
  // Durable before anything else is done: the documents and the events follow the records.
  for (const auto& dir : dirs) SyncDirectory(dir);
  dirs.clear();
  for (const auto& d : plan.documents) {
    const std::string path = places.DocumentPath(plan.mission_id, d);
    const std::string tmp = Places::TemporaryOf(path, d.temporary);
    Result<void> done;
    // Tested before looking for the temporary, so a document path outside the workspace fails even
    // when there is nothing left to rename.
    if (auto inside = CheckInsideWorkspace(places.workspace, path); !inside) {
      done = std::unexpected(inside.error());
    } else if (!Exists(tmp)) {
      continue;
    } else if (rename(tmp.c_str(), path.c_str()) != 0) {
      done = std::unexpected(PathError("rename", path, errno));
    }
    if (!done) {
      const Error e = DocumentWriteError(d.kind, done.error());
      if (!lenient) {
        out.error = e;
        return out;
      }
      // In lenient mode the change goes on without this document. The journal is removed once the
      // pass succeeds, so no later run would find this temporary through it.
      unlink(tmp.c_str());
      out.warnings.push_back(
          fmt::format("failed to write {} while completing an interrupted change to mission {}: {}",
                      path, plan.mission_id, e.message()));
      continue;
    }
    dirs.insert(DirNameOf(path));
  }
  for (const auto& dir : dirs) SyncDirectory(dir);
  if (!plan.events_temporary.empty()) {
    const std::string log = store.EventsPath(plan.mission_id);
    const std::string tmp = Places::TemporaryOf(log, plan.events_temporary);
    // The temporary is deleted only after the append. A crash between the two leaves the lines in
    // the log and the temporary on disk, which is the case check_events is for. After a failure in
    // strict mode it stays, so that the next try still has the lines.
    if (Exists(tmp)) {
      Result<void> appended;
      if (auto lines = ReadFile(tmp, Links::kRefuse); !lines) {
        appended = std::unexpected(lines.error());
      } else if (auto missing =
                     LinesNotLogged(store, plan.mission_id, *lines, plan.event_ids, check_events);
                 !missing.empty()) {
        appended = store.AppendEventLines(plan.mission_id, missing);
        // Best effort, as for a directory: the log is synced where the system can.
        if (appended) (void)SyncPath(log);
      }
      if (!appended) {
        const Error e = Wrap(appended.error(), "append event").error();
        if (!lenient) {
          out.error = e;
          return out;
        }
        out.warnings.push_back(
            fmt::format("failed to append the events of an interrupted change to mission {}: {}",
                        plan.mission_id, e.message()));
      }
      unlink(tmp.c_str());
    }
  }
  return out;
}

// Removes what the change wrote but never renamed: a change that fails before its journal is
// durable leaves nothing behind.
void RemoveTemporaries(const JournalPlan& plan, const Places& places, const StorageManager& store) {
  for (const auto& r : plan.records)
    unlink(Places::TemporaryOf(places.RecordPath(r), r.temporary).c_str());
  for (const auto& d : plan.documents) {
    unlink(Places::TemporaryOf(places.DocumentPath(plan.mission_id, d), d.temporary).c_str());
  }
  if (!plan.events_temporary.empty()) {
    unlink(Places::TemporaryOf(store.EventsPath(plan.mission_id), plan.events_temporary).c_str());
  }
}

// Why a journal must not be applied (a reason), or an error that says nothing about it (a
// record that cannot be read now): the journal then stays.
using Verdict = Result<std::optional<std::string>>;

// Checks every file a journal names against the mission as it is, before anything is done, and
// finds the mission's workspace in its record.
Verdict CheckPlan(const StorageManager& store, const JournalPlan& plan, Places* places) {
  // A load during this check must not set out to complete the very journal being checked.
  const StorageManager plain = store.WithoutRollForward();
  places->mission_dir = store.MissionDir(plan.mission_id);
  std::optional<Mission> record;  // the mission as the change leaves it
  bool mission_renamed = false;
  for (const auto& r : plan.records) {
    const std::string path = places->RecordPath(r);
    const std::string tmp = Places::TemporaryOf(path, r.temporary);
    const bool is_mission = r.path == kMissionFile;
    if (!Exists(tmp)) {
      // Renamed already: the record must be what the change left.
      KESTROM_TRY_ASSIGN(auto now, FingerprintOf(path));
      if (now != r.after) {
        return std::optional<std::string>(
            fmt::format("{} is not as the change left it: the mission has moved on", r.path));
      }
      if (is_mission) mission_renamed = true;
      continue;
    }
    auto text = ReadFile(tmp, Links::kRefuse);
    if (!text) return std::optional<std::string>(text.error().message());
    if (Fingerprint(*text) != r.after) {
      return std::optional<std::string>(
          fmt::format("{} does not hold the content the journal names", r.temporary));
    }
    // Matching the fingerprint is not enough: the content must also decode, and its identifiers
    // must agree with the mission and with the file name, less its five characters of ".json",
    // before it may replace a record.
    if (is_mission) {
      auto m = DecodeMission(*text);
      if (!m || m->MissionID != plan.mission_id) {
        return std::optional<std::string>(
            fmt::format("{} does not decode as this mission's record", r.temporary));
      }
      record = std::move(*m);
    } else {
      auto m = DecodeMilestone(*text);
      const std::string_view id = BaseNameOf(r.path).substr(0, BaseNameOf(r.path).size() - 5);
      if (!m || m->MilestoneID != id || m->MissionID != plan.mission_id) {
        return std::optional<std::string>(
            fmt::format("{} does not decode as the record of milestone {}", r.temporary, id));
      }
    }
  }
  // The mission's own record: as the change found it, or as it left it.
  KESTROM_TRY_ASSIGN(auto mission_now, FingerprintOf(plain.MissionPath(plan.mission_id)));
  // When mission.json has already been renamed, the loop above compared it with the content the
  // change left, and the earlier fingerprint no longer applies. Otherwise this catches a mission
  // saved since, even if the change itself does not write mission.json.
  if (!mission_renamed && mission_now != plan.mission_before) {
    return std::optional<std::string>(
        "mission.json is not as the change found it: the mission has moved on");
  }
  for (const auto& d : plan.deletions) {
    KESTROM_TRY_ASSIGN(auto now, FingerprintOf(JoinPath({places->mission_dir, d.path})));
    // An empty fingerprint means the record is gone, so an earlier run already made this deletion.
    // Only a record that is present with other content is an objection.
    if (!now.empty() && now != d.before) {
      return std::optional<std::string>(
          fmt::format("{} is not as the change found it: the mission has moved on", d.path));
    }
  }
  // Still empty when the change does not write mission.json or has already renamed it, so the
  // stored record supplies the workspace. Failing to load it matters only if there are documents
  // to place.
  if (!record) {
    auto m = plain.LoadMission(plan.mission_id);
    if (m) {
      record = std::move(*m);
    } else if (!m.error().IsNotFound()) {
      if (!plan.documents.empty()) return std::optional<std::string>(m.error().message());
    }
  }
  if (record) places->workspace = record->Workspace;
  for (const auto& d : plan.documents) {
    if (!record) return std::optional<std::string>("no mission record to place its documents");
    const std::string path = places->DocumentPath(plan.mission_id, d);
    if (auto inside = CheckInsideWorkspace(places->workspace, path); !inside) {
      return std::optional<std::string>(inside.error().message());
    }
    const std::string tmp = Places::TemporaryOf(path, d.temporary);
    // A document already renamed is not compared with its fingerprint, unlike a record, so its
    // present content does not decide whether the journal applies.
    if (!Exists(tmp)) continue;
    auto text = ReadFile(tmp, Links::kRefuse);
    if (!text) return std::optional<std::string>(text.error().message());
    if (Fingerprint(*text) != d.after) {
      return std::optional<std::string>(
          fmt::format("{} does not hold the content the journal names", d.temporary));
    }
  }
  if (!plan.events_temporary.empty()) {
    const std::string tmp =
        Places::TemporaryOf(store.EventsPath(plan.mission_id), plan.events_temporary);
    if (Exists(tmp)) {
      auto text = ReadFile(tmp, Links::kRefuse);
      if (!text) return std::optional<std::string>(text.error().message());
      if (Fingerprint(*text) != plan.events_after) {
        return std::optional<std::string>(
            fmt::format("{} does not hold the events the journal names", plan.events_temporary));
      }
      std::size_t start = 0, i = 0;
      // Line i must be an event of this mission with the identifier listed at position i. With ids
      // a and b, the lines a, b pass and b, a fail at once; a alone leaves i at 1, which the count
      // after the loop refuses.
      for (; start < text->size(); ++i) {
        const std::size_t end = std::min(text->find('\n', start), text->size());
        auto doc = Decode(std::string_view(*text).substr(start, end - start));
        auto event = doc ? EventFromJson(*doc) : Result<Event>(std::unexpected(doc.error()));
        if (!event || event->MissionID != plan.mission_id || i >= plan.event_ids.size() ||
            event->EventID != plan.event_ids[i]) {
          return std::optional<std::string>("an event line is not one of this change's events");
        }
        start = end + 1;
      }
      if (i != plan.event_ids.size()) {
        return std::optional<std::string>("the event lines are not the change's events");
      }
    }
  }
  // An empty optional means there is no objection and the journal may be applied.
  return std::optional<std::string>();
}

// Renames the journal aside, so that it is never applied and the mission opens.
Result<void> SetAside(const StorageManager& store, std::string_view mission_id,
                      const std::string& reason) {
  const std::string path = JournalPath(store, mission_id);
  const auto nanos = UnixNanos(nowFunc());
  // If the rename fails, the error goes back to the caller and the journal stays where it was. The
  // time in the suffix tells apart journals set aside at different moments.
  KESTROM_TRY_ASSIGN(auto aside, RenameAside(path, fmt::format(".bad-{}", nanos)));
  SyncDirectory(store.MissionDir(mission_id));
  WriteWarning(fmt::format("kept the change journal of mission {} aside as {}: {}", mission_id,
                           aside, reason));
  return {};
}

std::mutex& SettledMutex() {
  static std::mutex mutex;
  return mutex;
}
// Directories of missions that this process has found without a pending journal or has brought up
// to date. Keying by directory keeps equal mission identifiers in different stores apart. The set
// may be touched only while SettledMutex is held.
std::set<std::string>& Settled() {
  static std::set<std::string> missions;
  return missions;
}

}  // namespace

// The byte count followed by a 64-bit FNV-1a hash, so zero bytes give "0:cbf29ce484222325". The
// text is stored in journals: changing the format would make pending ones fail their checks and be
// set aside.
std::string Fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the
    // same file would get different fingerprints on different platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{}:{:016x}", bytes.size(), h);
}

MissionChange::MissionChange(std::string mission_id, std::string workspace)
    : mission_id_(std::move(mission_id)), workspace_(std::move(workspace)) {}

// The last request for a path wins and moves to the end. Saving a milestone and then deleting it
// in the same change leaves only the deletion, so a path is not listed twice in the journal.
void MissionChange::PutFile(File file) {
  auto same = [&](const File& f) { return f.path == file.path; };
  files_.erase(std::remove_if(files_.begin(), files_.end(), same), files_.end());
  files_.push_back(std::move(file));
}

void MissionChange::SaveMission(const Mission& mission) {
  // Encoded at once, so later edits to the caller's object do not reach the change. A failure is
  // kept as the refusal and comes back from CommitMissionChange before anything is written.
  auto text = EncodeRecord(mission);
  if (!text) {
    Refuse(Wrap(text.error(), "marshal mission").error());
    return;
  }
  PutFile({std::string(kMissionFile), false, std::move(*text)});
}

void MissionChange::SaveMilestone(const Milestone& milestone) {
  auto text = EncodeRecord(milestone);
  if (!text) {
    Refuse(Wrap(text.error(), "marshal milestone").error());
    return;
  }
  PutFile(
      {fmt::format("{}{}.json", kMilestonesDir, milestone.MilestoneID), false, std::move(*text)});
}

void MissionChange::Refuse(Error error) {
  // The first refusal is kept, since later ones may merely follow from it.
  if (!refusal_) refusal_ = std::move(error);
}

void MissionChange::DeleteMilestone(std::string_view milestone_id) {
  PutFile({fmt::format("{}{}.json", kMilestonesDir, milestone_id), true, ""});
}

void MissionChange::SaveWorkspaceDoc(DocumentKind kind, std::string relative_path,
                                     std::string content, std::string milestone_id) {
  // As with records, a second document for the same path replaces the first, even if its kind
  // differs.
  auto same = [&](const Document& d) { return d.path == relative_path; };
  documents_.erase(std::remove_if(documents_.begin(), documents_.end(), same), documents_.end());
  documents_.push_back(
      {kind, std::move(relative_path), std::move(content), std::move(milestone_id)});
}

// The second argument names a key in the event's Data, or is empty. The number of definitions that
// could not be written is not known until the commit, so CommitMissionChange fills it in there.
void MissionChange::AppendEvent(const Event& event, std::string count_failed_definitions) {
  events_.push_back({event, std::move(count_failed_definitions)});
}

std::string JournalPath(const StorageManager& store, std::string_view mission_id) {
  return JoinPath({store.MissionDir(mission_id), kJournalFile});
}

std::string MilestoneDocPath(const Mission& mission, const Milestone& milestone,
                             std::string_view file) {
  const std::string root = WorkspaceLRDir(mission.Workspace, mission.MissionID);
  const std::string dir = WorkspaceMilestoneDir(mission.Workspace, mission.MissionID,
                                                milestone.Index, DisplayName(&milestone));
  // Cuts the root and its slash off the front, leaving the relative form that SaveWorkspaceDoc
  // takes. This relies on the milestone's directory lying below the mission's workspace directory.
  return JoinPath({dir.substr(root.size() + 1), file});
}

// Checks only the journal's own text and touches no file; comparing it with the disk is left to
// CheckPlan. One bad entry refuses the whole journal, so a partly valid plan does not come out.
Result<JournalPlan> DecodeJournal(std::string_view text, std::string_view mission_id) {
  KESTROM_TRY_ASSIGN(auto doc, Decode(text));
  if (!doc.is_object()) return Fail("not a JSON object");
  const Json* version = Member(doc, "version", &Json::is_number_integer);
  if (version == nullptr || version->get<long long>() != kJournalVersion) {
    return Failf("not a journal of version {}", kJournalVersion);
  }
  bool ok = true;
  JournalPlan plan;
  plan.mission_id = StringMember(doc, "mission_id", &ok);
  plan.mission_before = StringMember(doc, "mission_before", &ok);
  const Json* renames = Member(doc, "renames", &Json::is_array);
  const Json* deletions = Member(doc, "deletions", &Json::is_array);
  const Json* documents = Member(doc, "documents", &Json::is_array);
  const auto events = doc.find("events");
  if (!ok || renames == nullptr || deletions == nullptr || documents == nullptr ||
      events == doc.end() || !(events->is_null() || events->is_object())) {
    return Fail(
        "missing or mistyped mission_id, mission_before, renames, deletions, documents or events");
  }
  if (plan.mission_id != mission_id) return Failf("journal of mission {}", Quote(plan.mission_id));

  // Shared by renames and deletions, so a record cannot be both replaced and removed by one
  // journal. PutFile keeps CommitMissionChange from producing such a pair.
  std::set<std::string> records;
  auto rename_of = [&](const Json& r, bool document) -> Result<JournalPlan::Rename> {
    JournalPlan::Rename out;
    out.path = StringMember(r, "path", &ok);
    out.temporary = StringMember(r, "temporary", &ok);
    out.after = StringMember(r, "after", &ok);
    if (document) {
      const auto kind = KindOfName(StringMember(r, "kind", &ok));
      out.milestone_id = StringMember(r, "milestone_id", &ok);
      if (!ok || !kind) return Fail("a document entry lacks its kind, path, temporary or after");
      out.kind = *kind;
      KESTROM_TRY(ValidateDocumentPath(out.path));
      if (!IsKnownDocument(out.kind, out.path)) {
        return Failf("unexpected document path {}", Quote(out.path));
      }
    } else {
      if (!ok) return Fail("a rename entry lacks its path, temporary or after");
      KESTROM_TRY(ValidateFilePath(out.path, false));
    }
    // Ties each temporary to its target by name, so that a damaged journal cannot have ApplyPlan
    // rename some unrelated file over a record.
    if (!IsTemporaryOf(out.temporary, BaseNameOf(out.path))) {
      return Failf("unexpected temporary {} for {}", Quote(out.temporary), Quote(out.path));
    }
    return out;
  };
  for (const Json& r : *renames) {
    KESTROM_TRY_ASSIGN(auto rename, rename_of(r, false));
    if (!records.insert(rename.path).second) return Failf("{} listed twice", Quote(rename.path));
    plan.records.push_back(std::move(rename));
  }
  for (const Json& d : *deletions) {
    JournalPlan::Deletion deletion{StringMember(d, "path", &ok), StringMember(d, "before", &ok)};
    if (!ok) return Fail("a deletion entry lacks its path or before");
    if (auto valid = ValidateFilePath(deletion.path, true);
        !valid || deletion.path == kMissionFile) {
      return Failf("unexpected record file {}", Quote(deletion.path));
    }
    if (!records.insert(deletion.path).second) {
      return Failf("{} listed twice", Quote(deletion.path));
    }
    plan.deletions.push_back(std::move(deletion));
  }
  std::set<std::string> paths;
  for (const Json& d : *documents) {
    KESTROM_TRY_ASSIGN(auto rename, rename_of(d, true));
    if (!paths.insert(rename.path).second) return Failf("{} listed twice", Quote(rename.path));
    plan.documents.push_back(std::move(rename));
  }
  if (events->is_object()) {
    plan.events_temporary = StringMember(*events, "temporary", &ok);
    plan.events_after = StringMember(*events, "after", &ok);
    const Json* ids = Member(*events, "ids", &Json::is_array);
    if (!ok || ids == nullptr) return Fail("the events entry lacks its temporary, after or ids");
    if (!IsTemporaryOf(plan.events_temporary, kEventsFile)) {
      return Failf("unexpected temporary {} for {}", Quote(plan.events_temporary), kEventsFile);
    }
    // The identifiers are kept in journal order, because CheckPlan and LinesNotLogged match them
    // to the event lines by position.
    for (const Json& id : *ids) {
      if (!id.is_string() || id.get<std::string>().empty())
        return Fail("an event id is not a string");
      plan.event_ids.push_back(id.get<std::string>());
    }
  }
  return plan;
}

// An error means the change was not made. A returned list means it was made, or is journaled and
// will be completed, and names the documents that could not be written. Callers therefore have to
// look at the list even on success.
Result<std::vector<DocumentFailure>> CommitMissionChange(const StorageManager& store,
                                                         const MissionChange& change) {
  const std::string& mission_id = change.MissionID();
  if (change.Refusal()) return std::unexpected(*change.Refusal());
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "write journal");
  bool saves_mission = false;
  for (const auto& f : change.Files()) {
    KESTROM_TRY_WRAP(ValidateFilePath(f.path, f.remove), "write journal");
    saves_mission = saves_mission || f.path == kMissionFile;
  }
  for (const auto& d : change.Documents()) {
    KESTROM_TRY_WRAP(ValidateDocumentPath(d.path), "write journal");
  }
  // The lock is normally held already, from the command's first load.
  if (auto made = MkdirAll(store.MissionDir(mission_id)); !made) {
    auto e = Wrap(made.error(), "create mission dir");
    return saves_mission ? Wrap(e.error(), "save mission") : e;
  }
  // Held until the function returns. The fingerprints taken below describe the files only as long
  // as no other writer gets in before the renames.
  KESTROM_TRY_ASSIGN(auto lock, LockMission(store, mission_id));
  // One journal at a time: one still there (a change of this process that failed to complete)
  // is completed first.
  if (Exists(JournalPath(store, mission_id))) {
    KESTROM_TRY(RollForwardMission(store, mission_id));
  }

  // A record the change creates is in the milestone index before it exists: a crash can leave
  // an entry without its record, which lookups tolerate, never the other way round.
  IndexCreatedMilestones(store, change);
  JournalPlan plan;
  plan.mission_id = mission_id;
  Places places{store.MissionDir(mission_id), change.Workspace()};
  KESTROM_TRY_ASSIGN_WRAP(auto before, FingerprintOf(store.MissionPath(mission_id)),
                          "write journal");
  // Empty for a mission that does not exist yet. CheckPlan gets the same empty value while
  // mission.json is still absent, so the creation of a mission can be completed too.
  plan.mission_before = before;

  // Every file's content first, whole and synced beside the file it replaces.
  std::vector<const MissionChange::File*> writes;
  const MissionChange::File* mission = nullptr;
  for (const auto& f : change.Files()) {
    if (f.remove) {
      KESTROM_TRY_ASSIGN_WRAP(auto found, FingerprintOf(JoinPath({places.mission_dir, f.path})),
                              "write journal");
      // Deleting a record that is not there drops out of the plan, so it does not add to the count
      // that decides whether a journal is needed.
      if (!found.empty()) plan.deletions.push_back({f.path, found});
    } else if (f.path == kMissionFile) {
      mission = &f;
    } else {
      writes.push_back(&f);
    }
  }
  // The milestone records first, then mission.json, whose plan may name them.
  if (mission != nullptr) writes.push_back(mission);
  // True when there is at least one milestone record to write; mission.json alone does not need
  // the milestone directory.
  if (writes.size() > (mission != nullptr ? 1 : 0)) {
    if (auto ok = MkdirAll(store.MilestoneDir(mission_id)); !ok) {
      return Wrap(Wrap(ok.error(), "create milestone dir").error(), "save milestone");
    }
  }
  // Sized before the threads start, so that each fills its own element. Growing the vector from
  // several threads would move the elements under them.
  plan.records.resize(writes.size());
  auto failed = ForEachFile(writes.size(), [&](std::size_t i) -> std::optional<Error> {
    const auto& f = *writes[i];
    auto tmp = WriteTemporaryFor(JoinPath({places.mission_dir, f.path}), f.content);
    if (!tmp) return RecordWriteError(tmp.error(), f.path == kMissionFile);
    plan.records[i] = {f.path, std::string(BaseNameOf(*tmp)), Fingerprint(f.content), {}, {}};
    return std::nullopt;
  });
  auto abandon = [&](Error e) -> Result<std::vector<DocumentFailure>> {
    RemoveTemporaries(plan, places, store);
    return std::unexpected(std::move(e));
  };
  if (failed) {
    // Slots whose write failed have no temporary name, and joining an empty name would point the
    // removal at the directory itself. The temporaries that were written are then removed by
    // abandon.
    std::erase_if(plan.records, [](const auto& r) { return r.temporary.empty(); });
    return abandon(std::move(*failed));
  }

  std::vector<DocumentFailure> failures;
  const std::string root = WorkspaceLRDir(change.Workspace(), mission_id);
  // A document that fails is noted and the loop goes on, while a record that fails ends the
  // change. The commit then proceeds without that document.
  for (const auto& d : change.Documents()) {
    const std::string path = JoinPath({root, d.path});
    const auto contexts = ContextsOf(d.kind);
    Result<std::string> tmp;
    if (auto inside = CheckInsideWorkspace(change.Workspace(), path); !inside) {
      tmp = std::unexpected(DocumentWriteError(d.kind, inside.error()));
    } else if (auto made = MkdirAll(DirNameOf(path)); !made) {
      tmp = Wrap(made.error(), contexts.mkdir);
    } else if (tmp = WriteTemporaryFor(path, d.content); !tmp) {
      tmp = std::unexpected(DocumentWriteError(d.kind, tmp.error()));
    }
    if (!tmp) {
      failures.push_back({d.kind, d.milestone_id, path, tmp.error().message()});
      continue;
    }
    plan.documents.push_back(
        {d.path, std::string(BaseNameOf(*tmp)), Fingerprint(d.content), d.kind, d.milestone_id});
  }

  // The event lines, complete: how many definitions could not be written is known now.
  const auto failed_definitions = static_cast<long long>(
      std::count_if(failures.begin(), failures.end(),
                    [](const DocumentFailure& f) { return f.kind == DocumentKind::kDefinition; }));
  std::string lines;
  for (const auto& e : change.Events()) {
    Event event = e.event;
    if (!e.count_failed_definitions.empty()) {
      event.Data[e.count_failed_definitions] = failed_definitions;
    }
    lines += EncodeCompact(ToJson(event));
    lines += '\n';
    // Collected in the order of the lines, since line i is later recognised by identifier i.
    plan.event_ids.push_back(event.EventID);
  }
  if (!lines.empty()) {
    auto tmp = WriteTemporaryFor(store.EventsPath(mission_id), lines);
    if (!tmp) return abandon(Wrap(tmp.error(), "write journal").error());
    plan.events_temporary = std::string(BaseNameOf(*tmp));
    plan.events_after = Fingerprint(lines);
  }

  const std::size_t files = plan.records.size() + plan.deletions.size() + plan.documents.size();
  // One rename or deletion is a single step that either happened or did not, so it needs no
  // journal. Saving only mission.json gives a count of 1 and goes without; adding an event makes
  // it two steps, and the journal is written.
  const bool journaled = files > 1 || !plan.events_temporary.empty();
  if (journaled) {
    // Comes after the temporaries, so a journal found later names files that were written in full.
    // Written any earlier, a crash could leave it pointing to contents that do not exist.
    if (auto ok = WriteFileAtomic(JournalPath(store, mission_id), EncodeIndent(EncodePlan(plan)));
        !ok) {
      return abandon(Wrap(ok.error(), "write journal").error());
    }
  }
  // From here on the change is done: what fails is tried again, by this command or the next.
  ApplyOutcome applied = ApplyPlan(store, plan, places, /*check_events=*/false, /*lenient=*/false);
  if (applied.error && !journaled) {
    // Without a journal only one file is involved. A lone document is reported in the list, just
    // as when its temporary cannot be written; a lone record or deletion fails the change.
    if (!plan.documents.empty()) {
      failures.push_back({plan.documents[0].kind, plan.documents[0].milestone_id,
                          places.DocumentPath(mission_id, plan.documents[0]),
                          applied.error->message()});
      RemoveTemporaries(plan, places, store);
      return failures;
    }
    return abandon(std::move(*applied.error));
  }
  if (applied.error) {
    applied = ApplyPlan(store, plan, places, /*check_events=*/true, /*lenient=*/false);
  }
  if (applied.error) {
    WriteWarning(fmt::format("the change is recorded and will be completed by the next command: {}",
                             applied.error->message()));
    // The journal is still there, so the mission must leave the settled set. Otherwise
    // SettleMission would return early for the rest of this process and not try to complete it.
    std::lock_guard<std::mutex> guard(SettledMutex());
    Settled().erase(store.MissionDir(mission_id));
    return failures;
  }
  if (journaled) RemoveJournal(store, mission_id);
  // Done after the records are gone, mirroring the order at creation: a crash in between leaves an
  // index entry without a record, not a record without an entry.
  UnindexDeletedMilestones(store, change);
  // What a change killed before its journal left beside these documents: the lock's cleanup
  // covers the state directory only.
  std::set<std::string> dirs;
  for (const auto& d : plan.documents) dirs.insert(DirNameOf(places.DocumentPath(mission_id, d)));
  for (const auto& dir : dirs) RemoveStaleTemporaries(dir, kStaleTemporaryAge);
  return failures;
}

// True only when a journal was completed. False covers an invalid identifier, no journal, one
// completed by someone else and one set aside. On an error the journal has not been removed, so a
// later call can try again.
Result<bool> RollForwardMission(const StorageManager& store, std::string_view mission_id) {
  if (!ValidateID("mission", mission_id)) return false;
  const std::string path = JournalPath(store, mission_id);
  struct stat st;
  // A first look without the lock, so a mission with nothing pending costs one lstat. It is
  // repeated under the lock, because the answer may have changed while waiting.
  if (lstat(path.c_str(), &st) != 0) return false;
  const std::string context = fmt::format("complete interrupted change to mission {}", mission_id);

  // This call completes the journal: the lock must not try to first (its error would carry the
  // context twice).
  KESTROM_TRY_ASSIGN_WRAP(auto lock, LockMission(store.WithoutRollForward(), mission_id), context);
  if (lstat(path.c_str(), &st) != 0) return false;  // completed meanwhile
  auto set_aside = [&](const std::string& reason) -> Result<bool> {
    KESTROM_TRY_WRAP(SetAside(store, mission_id, reason), context);
    return false;
  };
  // A link, a directory or a FIFO is no journal this system wrote.
  if (!S_ISREG(st.st_mode)) return set_aside(path + " is not a regular file");
  auto text = ReadFile(path, Links::kRefuse);
  if (!text) {
    if (text.error().IsNotFound()) return false;
    // A journal over the size limit would fail to read on each attempt and block the mission, so
    // it is set aside. Other read errors may pass, so they are returned and the journal stays.
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) return set_aside(text.error().message());
    return Wrap(text.error(), context);
  }
  auto plan = DecodeJournal(*text, mission_id);
  if (!plan) return set_aside(plan.error().message());
  Places places;
  // An error here says nothing about the journal and leaves it in place; a returned reason
  // condemns it, and it is set aside.
  KESTROM_TRY_ASSIGN_WRAP(auto verdict, CheckPlan(store, *plan, &places), context);
  if (verdict) return set_aside(*verdict);

  const ApplyOutcome applied =
      ApplyPlan(store, *plan, places, /*check_events=*/true, /*lenient=*/true);
  // In lenient mode only a failed record or deletion gets here, and the journal is kept. Failed
  // documents or events are just warned about, so they do not keep the mission from opening.
  if (applied.error) return Wrap(*applied.error, context);
  for (const auto& w : applied.warnings) WriteWarning(w);
  RemoveJournal(store, mission_id);
  WriteWarning(fmt::format("completed an interrupted change to mission {}", mission_id));
  return true;
}

Result<void> SettleMission(const StorageManager& store, std::string_view mission_id) {
  const std::string key = store.MissionDir(mission_id);
  {
    std::lock_guard<std::mutex> guard(SettledMutex());
    // Later calls in this process stop here without touching the disk, so a journal left by this
    // process has to take the mission out of the set itself, as CommitMissionChange does.
    if (Settled().contains(key)) return {};
  }
  // The mutex guards only the set and is not held during the file work, so settling one mission
  // does not hold up another. A failure returns before the insert, and the next call tries again.
  KESTROM_TRY(RollForwardMission(store, mission_id));
  std::lock_guard<std::mutex> guard(SettledMutex());
  Settled().insert(key);
  return {};
}

}  // namespace kestrom::lr::state
