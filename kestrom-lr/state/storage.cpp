/*
 * Keeps mission, milestone, event and session records as files under one base directory. A save
 * checks the identifiers, encodes the record, makes the directory and then replaces the file
 * atomically; a record load checks the identifiers, lets SettleMission finish a journaled change
 * unless roll_forward_ is off, then reads and decodes. LoadAllMilestones and DeleteAllMilestones
 * both rest on the scan in VisitMilestones. Two indexes sit beside the records: the milestone
 * index is a silent hint, while problems updating the session index are reported as warnings. The
 * only state shared between calls is the per-thread read buffer.
 */
#include "kestrom-lr/state/storage.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/lookup.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {

namespace {

// The identifiers of the milestone files in dir, in listing order.
Result<std::vector<std::string>> MilestoneFileIDs(const std::string& dir) {
  // A listing error leaves here without context of its own: VisitMilestones tests it for
  // IsNotFound and adds the wrapping.
  KESTROM_TRY_ASSIGN(auto entries, ListDir(dir));
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) {
    // Entries for which MilestoneIDOfFile gives no identifier are passed over silently. The
    // identifier is copied into a string of its own because entries ends with this function.
    if (auto id = MilestoneIDOfFile(entry.name, entry.is_dir)) ids.emplace_back(*id);
  }
  return ids;
}

// Record files are read into one buffer that keeps its capacity: a fresh buffer per file, freed
// again after the next, costs more than decoding at the sizes a listing reads. A buffer that
// grew beyond kKeptReadBuffer for one large file is released after it.
constexpr std::size_t kKeptReadBuffer = std::size_t{1} << 20;

// A scoped claim on the thread's shared string: the constructor takes it when it is free and the
// destructor gives it back. The string may still hold the last reader's bytes, so a user has to
// replace its contents, not append to them. What is read lasts only until the object ends or the
// next read into it.
class ReadBuffer {
 public:
  // A second buffer in use at the same time (a read while another one's bytes are still needed)
  // gets one of its own.
  ReadBuffer() : buf_(Shared().in_use ? own_ : Shared().buf) {
    // The address tells which string was bound. Only the holder of the shared one sets the flag,
    // so a nested buffer that fell back to own_ leaves the outer claim alone.
    if (&buf_ != &own_) Shared().in_use = true;
  }
  // An object on own_ must not clear in_use: the outer holder still needs the shared bytes, and a
  // third buffer would then overwrite them.
  ~ReadBuffer() {
    if (&buf_ == &own_) return;
    // Swapping with a temporary gives the memory back, which clear() need not do. After a 3 MiB
    // file the capacity is above the 1 MiB limit and is released; after a 200 KiB file it is kept
    // for the next read.
    if (buf_.capacity() > kKeptReadBuffer) std::string().swap(buf_);
    Shared().in_use = false;
  }
  // A copy would release the same claim a second time, or refer to another object's own_.
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  std::string& operator*() { return buf_; }

 private:
  struct State {
    std::string buf;
    bool in_use = false;
  };
  // One State per thread, made on first use, so threads never share a buffer and in_use needs no
  // lock.
  static State& Shared() {
    thread_local State state;
    return state;
  }
  std::string own_;
  // Bound once, to own_ or to the shared string, without copying either.
  std::string& buf_;
};

}  // namespace

// Looks only at whether the text can be one path component, not at its prefix or at whether a
// record exists. "../x" is refused for its slash and ".." by name, since joined to the base
// directory they would lead out of it; "mis_1" passes. A NUL is refused because system calls end a
// path there.
Result<void> ValidateID(std::string_view kind, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Failf("invalid {} id {}", kind, Quote(id));
  }
  return {};
}

// With no home directory the base stays relative, so each call resolves it against the working
// directory of that moment.
StorageManager StorageManager::NewStorageManager() {
  std::string home = HomeDir();
  if (home.empty()) home = ".";
  return StorageManager(JoinPath({home, ".kestrom", "lr"}));
}

StorageManager StorageManager::NewStorageManagerWithBaseDir(std::string base_dir) {
  return StorageManager(std::move(base_dir));
}

// Only the copy's flag changes; this store keeps its own setting, and both name the same files.
StorageManager StorageManager::WithoutRollForward() const {
  StorageManager store = *this;
  store.roll_forward_ = false;
  return store;
}

std::string StorageManager::MissionDir(std::string_view mission_id) const {
  return JoinPath({base_dir_, mission_id});
}

std::string StorageManager::MissionPath(std::string_view mission_id) const {
  return JoinPath({base_dir_, mission_id, "mission.json"});
}

std::string StorageManager::MilestoneDir(std::string_view mission_id) const {
  return JoinPath({base_dir_, mission_id, "milestones"});
}

// With base "/b", mission "mis_1" and milestone "mst_2" this gives
// "/b/mis_1/milestones/mst_2.json". The identifiers go in as given, so callers that touch the file
// check them first.
std::string StorageManager::MilestonePath(std::string_view mission_id,
                                          std::string_view milestone_id) const {
  const std::string file = std::string(milestone_id) + ".json";
  return JoinPath({base_dir_, mission_id, "milestones", file});
}

std::string StorageManager::EventsPath(std::string_view mission_id) const {
  return JoinPath({base_dir_, mission_id, "events.jsonl"});
}

std::string StorageManager::SessionMissionsPath() const {
  return JoinPath({base_dir_, "session-missions.json"});
}

std::string StorageManager::MilestoneIndexDir() const {
  return JoinPath({base_dir_, "milestone-index"});
}

// The file name is the bare milestone identifier, without an extension.
std::string StorageManager::MilestoneIndexPath(std::string_view milestone_id) const {
  return JoinPath({MilestoneIndexDir(), milestone_id});
}

// An unreadable file, bad JSON, a wrong type and an invalid identifier all give nullopt, so
// callers see one case: no usable entry.
std::optional<std::string> StorageManager::IndexedMission(std::string_view milestone_id) const {
  if (!ValidateID("milestone", milestone_id)) return std::nullopt;
  auto text = ReadFile(MilestoneIndexPath(milestone_id), Links::kRefuse);
  if (!text) return std::nullopt;
  auto entry = Decode(*text);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto it = entry->find("mission_id");
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  std::string mission_id = it->get<std::string>();
  // The name comes from a file and callers go on to build paths from it, so it passes the same
  // check as an identifier given by a caller.
  if (!ValidateID("mission", mission_id)) return std::nullopt;
  return mission_id;
}

void StorageManager::IndexMilestone(std::string_view milestone_id,
                                    std::string_view mission_id) const {
  if (!ValidateID("milestone", milestone_id) || !ValidateID("mission", mission_id)) return;
  // An absent entry is nullopt and compares unequal to every mission, so it is written; an entry
  // that already agrees costs one read and no write.
  if (IndexedMission(milestone_id) == mission_id) return;
  if (!MkdirAll(MilestoneIndexDir())) return;
  (void)WriteFileAtomic(MilestoneIndexPath(milestone_id),
                        EncodeIndent(Json::object({{"mission_id", std::string(mission_id)}})));
}

void StorageManager::UnindexMilestone(std::string_view milestone_id,
                                      std::string_view mission_id) const {
  // An entry that names another mission stays. If it says "mis_b" and the milestone is deleted
  // under "mis_a", the entry still serves the record in "mis_b". With no entry the comparison is
  // unequal too, and nothing is removed.
  if (IndexedMission(milestone_id) != mission_id) return;
  (void)RemoveFile(MilestoneIndexPath(milestone_id));
}

Result<void> StorageManager::SaveMission(const Mission& mission) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission.MissionID), "create mission dir");
  // Encoded first: a record too large to be read back is refused before anything is made.
  KESTROM_TRY_ASSIGN_WRAP(auto data, EncodeRecord(mission), "marshal mission");
  // The directory has to exist before the write below can put a file in it.
  KESTROM_TRY_WRAP(MkdirAll(MissionDir(mission.MissionID)), "create mission dir");
  KESTROM_TRY_WRAP(WriteFileAtomic(MissionPath(mission.MissionID), data), "write mission file");
  return {};
}

Result<Mission> StorageManager::LoadMission(std::string_view mission_id) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "read mission file");
  // Settling comes before the read, so the record returned already includes a change that a killed
  // command left half done.
  if (roll_forward_) {
    KESTROM_TRY(SettleMission(*this, mission_id));
  }
  // Claimed after the settling, so reads made there on this thread can use the shared string as
  // well.
  ReadBuffer data;
  KESTROM_TRY_WRAP(ReadFileInto(MissionPath(mission_id), *data, Links::kRefuse),
                   "read mission file");
  // The decoded record must own its text: the buffer goes to the next reader when this call
  // returns.
  auto mission = DecodeMission(*data);
  if (!mission) return Wrap(mission.error(), "unmarshal mission");
  return mission;
}

Result<void> StorageManager::SaveMilestone(const Milestone& milestone) const {
  KESTROM_TRY_WRAP(ValidateID("mission", milestone.MissionID), "create milestone dir");
  KESTROM_TRY_WRAP(ValidateID("milestone", milestone.MilestoneID), "create milestone dir");
  // As in SaveMission, encoding comes before the directory is made, so a refused record leaves
  // nothing behind.
  KESTROM_TRY_ASSIGN_WRAP(auto data, EncodeRecord(milestone), "marshal milestone");
  KESTROM_TRY_WRAP(MkdirAll(MilestoneDir(milestone.MissionID)), "create milestone dir");
  // The index entry of a new record comes first: a crash then leaves at most an entry without a
  // record, which lookups pass over.
  if (EntryTypeOf(MilestonePath(milestone.MissionID, milestone.MilestoneID)) == EntryType::kNone) {
    // Only a record whose file does not exist yet is indexed here; saving over an existing one
    // leaves the index untouched. A failure is silent and does not stop the save.
    IndexMilestone(milestone.MilestoneID, milestone.MissionID);
  }
  if (auto ok = WriteFileAtomic(MilestonePath(milestone.MissionID, milestone.MilestoneID), data);
      !ok) {
    return Wrap(ok.error(), "write milestone file");
  }
  return {};
}

Result<Milestone> StorageManager::LoadMilestone(std::string_view mission_id,
                                                std::string_view milestone_id) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "read milestone file");
  KESTROM_TRY_WRAP(ValidateID("milestone", milestone_id), "read milestone file");
  if (roll_forward_) {
    KESTROM_TRY(SettleMission(*this, mission_id));
  }
  ReadBuffer data;
  if (auto read = ReadFileInto(MilestonePath(mission_id, milestone_id), *data, Links::kRefuse);
      !read) {
    return Wrap(read.error(), "read milestone file");
  }
  // The identifier inside the record is not checked against the one asked for, so a caller that
  // depends on their being equal has to compare them.
  auto milestone = DecodeMilestone(*data);
  if (!milestone) return Wrap(milestone.error(), "unmarshal milestone");
  return milestone;
}

Result<std::vector<Milestone>> StorageManager::LoadAllMilestones(
    std::string_view mission_id) const {
  std::vector<Milestone> milestones;
  // Moving from the record is allowed because VisitMilestones does not look at it again after the
  // call. Whether the directory exists is dropped here: absent and empty both give an empty list.
  auto visited =
      VisitMilestones(mission_id, [&](Milestone& m) { milestones.push_back(std::move(m)); });
  if (!visited) return std::unexpected(visited.error());
  return milestones;
}

Result<DirPresence> StorageManager::VisitMilestones(
    std::string_view mission_id, const std::function<void(Milestone&)>& visit) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "read milestone dir");
  // Settled once, before the listing, so that the names and the records both show the mission
  // after the change.
  if (roll_forward_) {
    KESTROM_TRY(SettleMission(*this, mission_id));
  }
  auto ids = MilestoneFileIDs(MilestoneDir(mission_id));
  if (!ids) {
    if (ids.error().IsNotFound()) return DirPresence::kAbsent;
    return Wrap(ids.error(), "read milestone dir");
  }

  ScannedMilestones scanned(*this, std::string(mission_id));
  for (const std::string& id : *ids) {
    // A null pointer means the record was skipped, and the scan goes on with the next file. The
    // storage is reused by the next Load, so visit must not keep the reference.
    if (Milestone* milestone = scanned.Load(id)) visit(*milestone);
  }
  return DirPresence::kPresent;
}

Result<std::vector<std::string>> StorageManager::ListMissions() const {
  auto entries = ListDir(base_dir_);
  if (!entries) {
    if (entries.error().IsNotFound()) return std::vector<std::string>{};
    return Wrap(entries.error(), "read lr dir");
  }
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    // Both tests matter: the base directory also holds session-missions.json, a file, and
    // milestone-index, a directory without the mission prefix.
    if (entry.is_dir && StartsWith(entry.name, kMissionPrefix)) ids.push_back(entry.name);
  }
  return ids;
}

Result<void> StorageManager::DeleteMilestone(std::string_view mission_id,
                                             std::string_view milestone_id) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "remove milestone file");
  KESTROM_TRY_WRAP(ValidateID("milestone", milestone_id), "remove milestone file");
  if (auto ok = RemoveFile(MilestonePath(mission_id, milestone_id)); !ok) {
    // Returns before the index is looked at, so an entry left from an earlier crash stays; lookups
    // tolerate it.
    if (ok.error().IsNotFound()) return {};
    return Wrap(ok.error(), "remove milestone file");
  }
  // The record goes first: a crash between the two steps leaves an entry without a record, the
  // same state a crash in SaveMilestone can leave.
  UnindexMilestone(milestone_id, mission_id);
  return {};
}

Result<std::vector<std::string>> StorageManager::DeleteAllMilestones(
    std::string_view mission_id) const {
  // All records are loaded before the first removal, so the directory is not changed while it is
  // being scanned. A failed load of the list removes nothing.
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, LoadAllMilestones(mission_id),
                          "load existing milestones");
  std::vector<std::string> deleted;
  for (const auto& m : milestones) {
    // One failure does not stop the rest, so a successful result can cover only part of the
    // milestones; callers compare the returned identifiers to learn what was left.
    if (auto ok = DeleteMilestone(mission_id, m.MilestoneID); !ok) {
      WriteWarning(fmt::format("failed to delete milestone {}: {}", EscapeControls(m.MilestoneID),
                               EscapeControls(ok.error().message())));
      continue;
    }
    deleted.push_back(m.MilestoneID);
  }
  return deleted;
}

Result<void> StorageManager::AppendEvent(const Event& event) const {
  KESTROM_TRY_WRAP(ValidateID("mission", event.MissionID), "create mission dir");
  KESTROM_TRY_WRAP(MkdirAll(MissionDir(event.MissionID)), "create mission dir");
  std::string line = EncodeCompact(ToJson(event));
  // LoadEvents splits the log at line feeds, so each event has to end with one. Line feeds inside
  // JSON strings are escaped and do not break the line.
  line += '\n';
  return AppendEventLines(event.MissionID, line);
}

Result<void> StorageManager::AppendEventLines(std::string_view mission_id,
                                              std::string_view lines) const {
  // Checked here as well as in AppendEvent, because callers with lines already encoded come in
  // directly.
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "create mission dir");
  KESTROM_TRY_WRAP(MkdirAll(MissionDir(mission_id)), "create mission dir");
  // No link followed: a link planted as the log must not create or grow a file elsewhere.
  KESTROM_TRY_ASSIGN_WRAP(auto log, AppendOnlyFile::Open(EventsPath(mission_id), Links::kRefuse),
                          "open events file");
  KESTROM_TRY_WRAP(log.AppendLines(lines), "write event");
  return {};
}

Result<std::vector<LoggedEvent>> StorageManager::LoadEvents(std::string_view mission_id) const {
  KESTROM_TRY_WRAP(ValidateID("mission", mission_id), "read events file");
  std::vector<LoggedEvent> events;
  const std::string path = EventsPath(mission_id);
  if (!PathExists(path)) return events;
  KESTROM_TRY_ASSIGN_WRAP(auto text, ReadFile(path, Links::kRefuse), "read events file");
  // rest and line are views into text, which therefore has to outlive the loop.
  std::string_view rest = text;
  long long line_number = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++line_number;
    if (TrimSpace(line).empty()) continue;
    auto doc = Decode(line);
    // Starts as an error, so bad JSON, a value that is not an object and a refused event all reach
    // the same warning below.
    Result<Event> event = Fail("not an object");
    if (doc && doc->is_object()) event = EventFromJson(*doc);
    if (!event) {
      WriteWarning(fmt::format("events.jsonl line {} is not a valid event; skipped", line_number));
      continue;
    }
    // doc holds a value here, since event can only have succeeded after it decoded to an object.
    // The line number counts blank and skipped lines, so it matches the file.
    events.push_back(LoggedEvent{std::move(*event), std::move(*doc), line_number});
  }
  return events;
}

Result<std::string> StorageManager::MissionForSession(std::string_view session_id) const {
  const std::string path = SessionMissionsPath();
  std::optional<Json> index;
  if (PathExists(path)) {
    KESTROM_TRY_ASSIGN_WRAP(auto data, ReadFile(path, Links::kRefuse), "read session index");
    // An index that does not decode is treated like an absent one and ends in the error below;
    // only a failed read has an error of its own.
    if (auto decoded = Decode(data); decoded && decoded->is_object()) index = std::move(*decoded);
  }
  if (index) {
    // An empty string or a value of another type counts as no entry.
    if (auto it = index->find(std::string(session_id));
        it != index->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return Failf("no mission for LR Agent session {} in the session index", Quote(session_id));
}

void StorageManager::WriteSessionMission(std::string_view session_id,
                                         std::string_view mission_id) const {
  const std::string path = SessionMissionsPath();
  // The directory comes first: the index lock lives on it.
  if (auto ok = MkdirAll(base_dir_); !ok) {
    WriteWarning(fmt::format("failed to create dir for session-missions: {}",
                             EscapeControls(ok.error().message())));
    return;
  }
  // Held from the read to the write, so parallel mission creates keep each other's entries.
  auto lock = LockSessionIndex(*this);
  if (!lock) {
    WriteWarning(fmt::format("failed to write session-missions: {}",
                             EscapeControls(lock.error().message())));
    return;
  }
  // Every other session's routing lives in this file: one that cannot be read is left alone, and
  // one that does not decode is kept aside before a new index replaces it.
  std::vector<std::pair<std::string, Json>> entries;
  auto data = ReadFile(path, Links::kRefuse);
  // A missing index is the normal first write: it passes this test and the next block, and the new
  // index holds just the one entry.
  if (!data && !data.error().IsNotFound()) {
    WriteWarning(fmt::format("session index {} could not be read: {}; not updated",
                             EscapeControls(path), EscapeControls(data.error().message())));
    return;
  }
  if (data) {
    auto existing = Decode(*data);
    if (existing && existing->is_object()) {
      // The session's old pair is left out here, so the one added below replaces it and the key
      // does not appear twice.
      for (const auto& [key, value] : existing->items()) {
        // Entries that are not strings are not session index entries; they are dropped.
        if (value.is_string() && key != session_id) entries.emplace_back(key, value);
      }
    } else {
      // If the rename fails, the function returns without writing, since a new index would destroy
      // the only copy of the old bytes. After a successful rename entries is still empty, and the
      // new index starts with this session alone.
      auto kept = RenameAside(path, ".bad-" + FormatBasicUTC(nowFunc()));
      if (!kept) {
        WriteWarning(fmt::format("session index {} could not be read: {}; not updated",
                                 EscapeControls(path), EscapeControls(kept.error().message())));
        return;
      }
      WriteWarning(fmt::format("session index {} could not be read; kept as {}",
                               EscapeControls(path), EscapeControls(*kept)));
    }
  }
  entries.emplace_back(std::string(session_id), Json(std::string(mission_id)));
  const std::string encoded = EncodeIndent(SortedObject(std::move(entries)));

  if (auto ok = WriteFileAtomic(path, encoded); !ok) {
    WriteWarning(
        fmt::format("failed to write session-missions: {}", EscapeControls(ok.error().message())));
  }
}

}  // namespace kestrom::lr::state
