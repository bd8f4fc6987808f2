#include "kestrom-lr/state/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_set>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {

namespace {

constexpr std::string_view kMissionPrefix = "mis_";
constexpr std::string_view kMilestonePrefix = "mst_";
constexpr std::string_view kContextTreeSuffix = "_context_tree.json";

// Names from the file system or from records end up in warnings; callers pass them through
// EscapeControls so that each warning stays one line.
void Warn(const std::string& text) { WriteWarning(text); }

// The text after the last ".", dot included; "" when there is none.
std::string_view Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Opens the log in append mode and writes the line with one call, so concurrent writers never
// interleave inside a line. O_NONBLOCK (no effect on a regular file) so that a FIFO planted as
// the log fails to open instead of hanging the command; O_NOFOLLOW so that a link planted as
// the log cannot create or grow a file elsewhere.
Result<void> AppendLine(const std::string& path, std::string_view line) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
              0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Failf("open events file: {} is a symbolic link", path);
    }
    return Wrap(PathError("open", path, err), "open events file");
  }
  if (struct stat st; fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Failf("open events file: {} is not a regular file", path);
  }
  std::size_t written = 0;
  Result<void> result;
  while (written < line.size()) {
    const ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Wrap(PathError("write", path, errno), "write event");
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  return result;
}

// Renames a damaged file to "<path>.bad-<UTC time>" (then "-2", "-3", ... when taken) and
// returns the new name. Callers hold the lock that serializes writers of path.
Result<std::string> KeepAside(const std::string& path) {
  const std::string base = path + ".bad-" + FormatBasicUTC(nowFunc());
  std::string target = base;
  struct stat st;
  for (int n = 2; lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
  if (rename(path.c_str(), target.c_str()) != 0) {
    return std::unexpected(PathError("rename", path, errno));
  }
  return target;
}

// The milestone identifier of a directory entry LoadAllMilestones reads: a non-directory named
// "<id>.json", not "..._context_tree.json", whose identifier begins with "mst_"; else nullopt.
std::optional<std::string_view> MilestoneIDOfFile(std::string_view name, bool is_dir) {
  if (is_dir || Extension(name) != ".json" || EndsWith(name, kContextTreeSuffix)) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(0, name.size() - 5);
  if (!StartsWith(id, kMilestonePrefix)) return std::nullopt;
  return id;
}

// The identifiers of the milestone files in dir, in listing order.
Result<std::vector<std::string>> MilestoneFileIDs(const std::string& dir, bool* not_found) {
  auto entries = ListDir(dir, not_found);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> ids;
  ids.reserve(entries->size());
  for (const auto& entry : *entries) {
    if (auto id = MilestoneIDOfFile(entry.name, entry.is_dir)) ids.emplace_back(*id);
  }
  return ids;
}

// Reads the whole file name under the directory dir_fd into buf (whose capacity is kept across
// calls) and returns its bytes; nullopt on any failure, and for anything but a regular file of
// at most kMaxFileSize bytes (the ordinary load then reports it). O_NONBLOCK so that a FIFO in
// the directory cannot stall a scan, O_NOFOLLOW as for every record.
std::optional<std::string_view> ReadRawAt(int dir_fd, const char* name, std::string& buf) {
  int fd;
  do {
    fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFileSize)) {
    close(fd);
    return std::nullopt;
  }
  if (buf.size() < 16384) buf.resize(16384);
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used > kMaxFileSize) {
      ok = false;
      break;
    }
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  if (!ok) return std::nullopt;
  return std::string_view(buf.data(), used);
}

// The identifiers of the milestone files of a mission (in listing order) whose bytes may hold
// the string value; files that cannot be read are kept, so the ordinary load reports them.
// nullopt when the directory cannot be listed, as LoadAllMilestones would fail.
std::optional<std::vector<std::string>> MilestoneFilesThatMayHold(const std::string& dir,
                                                                  std::string_view value,
                                                                  std::string& buf) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  DIR* listing = fdopendir(dir_fd);
  if (listing == nullptr) {
    close(dir_fd);
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(listing);
    if (e == nullptr) {
      if (errno != 0) {
        closedir(listing);
        return std::nullopt;
      }
      break;
    }
    bool is_dir = false;
#ifdef DT_DIR
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      is_dir = fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
#else
    struct stat st;
    is_dir = fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
#endif
    if (!MilestoneIDOfFile(e->d_name, is_dir)) continue;
    const auto raw = ReadRawAt(dir_fd, e->d_name, buf);
    if (raw && !MayDecodeToString(*raw, value)) continue;
    const std::string_view name = e->d_name;
    ids.emplace_back(name.substr(0, name.size() - 5));
  }
  closedir(listing);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Record files are read into one buffer that keeps its capacity: a fresh buffer per file, freed
// again after the next, costs more than decoding at the sizes a listing reads. A buffer that
// grew beyond kKeptReadBuffer for one large file is released after it.
constexpr std::size_t kKeptReadBuffer = std::size_t{1} << 20;

class ReadBuffer {
 public:
  // A second buffer in use at the same time (a read while another one's bytes are still needed)
  // gets one of its own.
  ReadBuffer() : buf_(Shared().in_use ? own_ : Shared().buf) {
    if (&buf_ != &own_) Shared().in_use = true;
  }
  ~ReadBuffer() {
    if (&buf_ == &own_) return;
    if (buf_.capacity() > kKeptReadBuffer) std::string().swap(buf_);
    Shared().in_use = false;
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  std::string& operator*() { return buf_; }

 private:
  struct State {
    std::string buf;
    bool in_use = false;
  };
  static State& Shared() {
    thread_local State state;
    return state;
  }
  std::string own_;
  std::string& buf_;
};

// Loads a milestone found by a scan; nullopt (after the warning LoadAllMilestones would give)
// when it fails to load or has no identifier.
std::optional<Milestone> LoadScanned(const StorageManager& store, const std::string& mission_id,
                                     const std::string& id) {
  auto m = store.LoadMilestone(mission_id, id);
  if (!m) {
    Warn(fmt::format("failed to load milestone {}: {}", EscapeControls(id),
                     EscapeControls(m.error().message())));
    return std::nullopt;
  }
  if (m->MilestoneID.empty()) {
    Warn(fmt::format("skipping empty milestone from file {}", EscapeControls(id + ".json")));
    return std::nullopt;
  }
  return std::move(*m);
}

// Identifiers carry their creation day ("mst_20261220_..."), and a milestone is created on or
// after its mission's day, so the owner is most likely the newest mission of that day or
// before. The key sorts after every mission identifier of that day (after every identifier at
// all when the milestone identifier has no day): missions up to it are the older ones.
std::string ProbeKey(std::string_view milestone_id) {
  std::string key = "\x7f";
  const std::string_view rest = milestone_id.substr(kMilestonePrefix.size());
  if (rest.size() > 9 && rest[8] == '_' &&
      std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    key = std::string(kMissionPrefix);
    key.append(rest.substr(0, 9));
    key.push_back('\x7f');
  }
  return key;
}

// Hands out missions in the order in which to probe them for a milestone's file: the older ones
// (see ProbeKey) newest first, then the later ones, oldest first. Heaps, so that a hit after a
// few probes costs no full sort.
class ProbeOrder {
 public:
  ProbeOrder(std::vector<std::string_view> missions, const std::string& key) {
    for (const std::string_view m : missions) (m <= key ? older_ : newer_).push_back(m);
    std::make_heap(older_.begin(), older_.end());
    std::make_heap(newer_.begin(), newer_.end(), std::greater<>());
  }

  // The mission Next() gives first, without building the order (one pass over the list).
  static std::optional<std::string_view> First(const std::vector<std::string_view>& missions,
                                               const std::string& key) {
    std::optional<std::string_view> older, newer;
    for (const std::string_view m : missions) {
      if (m <= key) {
        if (!older || *older < m) older = m;
      } else if (!newer || m < *newer) {
        newer = m;
      }
    }
    return older ? older : newer;
  }

  std::optional<std::string_view> Next() {
    if (!older_.empty()) {
      std::pop_heap(older_.begin(), older_.end());
      const std::string_view m = older_.back();
      older_.pop_back();
      return m;
    }
    if (!newer_.empty()) {
      std::pop_heap(newer_.begin(), newer_.end(), std::greater<>());
      const std::string_view m = newer_.back();
      newer_.pop_back();
      return m;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string_view> older_;  // max-heap
  std::vector<std::string_view> newer_;  // min-heap
};

enum class Probe { kAbsent, kHit, kOther };

// Whether the mission's milestones directory has a file named after the milestone that holds
// that milestone's record (kHit), no such file (kAbsent), or one holding something else or
// nothing readable (kOther; *error, when given, then holds the load's error if it failed).
Probe ProbeMilestoneFile(const StorageManager& store, std::string_view mission_id,
                         const std::string& milestone_id, std::optional<Error>* error = nullptr) {
  // The file may be one that an interrupted change has yet to write.
  if (store.RollsForward()) (void)SettleMission(store, mission_id);
  struct stat st;
  if (lstat(store.MilestonePath(mission_id, milestone_id).c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode)) {
    return Probe::kAbsent;
  }
  auto m = store.LoadMilestone(mission_id, milestone_id);
  if (!m) {
    if (error != nullptr) *error = m.error();
    return Probe::kOther;
  }
  return m->MilestoneID == milestone_id ? Probe::kHit : Probe::kOther;
}

// The mission identifiers that appear as strings in the session index ("mis_..." without
// escapes, usable as one path component). Only hints: every one is checked by a probe.
std::vector<std::string_view> IndexedMissions(std::string_view raw) {
  std::vector<std::string_view> ids;
  const std::string needle = "\"" + std::string(kMissionPrefix);
  for (std::size_t pos = raw.find(needle); pos != std::string_view::npos;
       pos = raw.find(needle, pos)) {
    const std::size_t start = pos + 1;
    const std::size_t end = raw.find('"', start);
    if (end == std::string_view::npos) break;
    const std::string_view id = raw.substr(start, end - start);
    if (id.find('\\') == std::string_view::npos && ValidateID("mission", id)) ids.push_back(id);
    pos = end + 1;
  }
  return ids;
}

}  // namespace

Result<void> ValidateID(std::string_view kind, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Failf("invalid {} id {}", kind, Quote(id));
  }
  return {};
}

StorageManager StorageManager::NewStorageManager() {
  std::string home = HomeDir();
  if (home.empty()) home = ".";
  return StorageManager(JoinPath({home, ".kestrom", "lr"}));
}

StorageManager StorageManager::NewStorageManagerWithBaseDir(std::string base_dir) {
  return StorageManager(std::move(base_dir));
}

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

Result<void> StorageManager::SaveMission(const Mission& mission) const {
  if (auto ok = ValidateID("mission", mission.MissionID); !ok) {
    return Wrap(ok.error(), "create mission dir");
  }
  if (auto ok = MkdirAll(MissionDir(mission.MissionID)); !ok) {
    return Wrap(ok.error(), "create mission dir");
  }
  const std::string data = EncodeIndent(ToJson(mission));
  if (auto ok = WriteFileAtomic(MissionPath(mission.MissionID), data); !ok) {
    return Wrap(ok.error(), "write mission file");
  }
  return {};
}

Result<Mission> StorageManager::LoadMission(std::string_view mission_id) const {
  if (auto ok = ValidateID("mission", mission_id); !ok) {
    return Wrap(ok.error(), "read mission file");
  }
  if (roll_forward_) {
    if (auto settled = SettleMission(*this, mission_id); !settled) {
      return std::unexpected(settled.error());
    }
  }
  ReadBuffer data;
  if (auto read = ReadFileInto(MissionPath(mission_id), *data, Links::kRefuse); !read) {
    return Wrap(read.error(), "read mission file");
  }
  auto mission = DecodeMission(*data);
  if (!mission) return Wrap(mission.error(), "unmarshal mission");
  return mission;
}

Result<void> StorageManager::SaveMilestone(const Milestone& milestone) const {
  if (auto ok = ValidateID("mission", milestone.MissionID); !ok) {
    return Wrap(ok.error(), "create milestone dir");
  }
  if (auto ok = ValidateID("milestone", milestone.MilestoneID); !ok) {
    return Wrap(ok.error(), "create milestone dir");
  }
  if (auto ok = MkdirAll(MilestoneDir(milestone.MissionID)); !ok) {
    return Wrap(ok.error(), "create milestone dir");
  }
  const std::string data = EncodeIndent(ToJson(milestone));
  if (auto ok = WriteFileAtomic(MilestonePath(milestone.MissionID, milestone.MilestoneID), data);
      !ok) {
    return Wrap(ok.error(), "write milestone file");
  }
  return {};
}

Result<Milestone> StorageManager::LoadMilestone(std::string_view mission_id,
                                                std::string_view milestone_id) const {
  if (auto ok = ValidateID("mission", mission_id); !ok) {
    return Wrap(ok.error(), "read milestone file");
  }
  if (auto ok = ValidateID("milestone", milestone_id); !ok) {
    return Wrap(ok.error(), "read milestone file");
  }
  if (roll_forward_) {
    if (auto settled = SettleMission(*this, mission_id); !settled) {
      return std::unexpected(settled.error());
    }
  }
  ReadBuffer data;
  if (auto read = ReadFileInto(MilestonePath(mission_id, milestone_id), *data, Links::kRefuse);
      !read) {
    return Wrap(read.error(), "read milestone file");
  }
  auto milestone = DecodeMilestone(*data);
  if (!milestone) return Wrap(milestone.error(), "unmarshal milestone");
  return milestone;
}

Result<std::vector<Milestone>> StorageManager::LoadAllMilestones(std::string_view mission_id,
                                                                 bool* dir_missing) const {
  std::vector<Milestone> milestones;
  auto visited = VisitMilestones(
      mission_id, [&](Milestone& m) { milestones.push_back(std::move(m)); }, dir_missing);
  if (!visited) return std::unexpected(visited.error());
  return milestones;
}

Result<void> StorageManager::VisitMilestones(std::string_view mission_id,
                                             const std::function<void(Milestone&)>& visit,
                                             bool* dir_missing) const {
  if (dir_missing != nullptr) *dir_missing = false;
  if (auto ok = ValidateID("mission", mission_id); !ok) {
    return Wrap(ok.error(), "read milestone dir");
  }
  if (roll_forward_) {
    if (auto settled = SettleMission(*this, mission_id); !settled) {
      return std::unexpected(settled.error());
    }
  }
  bool not_found = false;
  auto ids = MilestoneFileIDs(MilestoneDir(mission_id), &not_found);
  if (!ids) {
    if (not_found) {
      if (dir_missing != nullptr) *dir_missing = true;
      return {};
    }
    return Wrap(ids.error(), "read milestone dir");
  }

  const std::string mission(mission_id);
  for (const std::string& id : *ids) {
    if (auto milestone = LoadScanned(*this, mission, id)) visit(*milestone);
  }
  return {};
}

Result<std::vector<std::string>> StorageManager::ListMissions() const {
  bool not_found = false;
  auto entries = ListDir(base_dir_, &not_found);
  if (!entries) {
    if (not_found) return std::vector<std::string>{};
    return Wrap(entries.error(), "read lr dir");
  }
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    if (entry.is_dir && StartsWith(entry.name, kMissionPrefix)) ids.push_back(entry.name);
  }
  return ids;
}

// Record files are named after their milestone, so the owner is the mission whose milestones
// directory has "<id>.json" holding that identifier: one lookup per mission probed instead of
// decoding every record. The session index names (nearly) every mission, and reading it costs
// far less than listing a state directory of thousands of missions, so its missions are probed
// first, then the listed ones. When a probed file does not hold its own record, or no probe
// hits, the full scan in mission order decides, decoding only the files that may hold the
// identifier. When nothing holds it, a file named after the milestone that cannot be loaded
// (the first in mission order) is that milestone's record gone bad: its load error is the
// answer, not "could not find".
Result<std::string> StorageManager::FindMissionForMilestone(std::string_view milestone_id) const {
  const std::string id(milestone_id);
  const bool probe = ValidateID("milestone", id) && MilestoneIDOfFile(id + ".json", false);
  const std::string key = probe ? ProbeKey(id) : std::string();
  // A mission probed once is not probed again: the index names a mission once per session, and
  // the listing names the indexed ones again.
  std::unordered_set<std::string_view> probed;
  std::string index;
  bool probed_other = false;
  auto probe_in = [&](std::string_view mission_id) {
    if (!probed.insert(mission_id).second) return Probe::kAbsent;
    return ProbeMilestoneFile(*this, mission_id, id);
  };
  if (probe && ReadFileInto(SessionMissionsPath(), index, Links::kRefuse)) {
    const std::vector<std::string_view> indexed = IndexedMissions(index);
    // Most lookups hit the first mission in probe order, found without building the order.
    if (const auto first = ProbeOrder::First(indexed, key)) {
      const Probe p = probe_in(*first);
      if (p == Probe::kHit) return std::string(*first);
      probed_other = p == Probe::kOther;
    }
    if (!probed_other) {
      ProbeOrder order(indexed, key);
      while (auto mission_id = order.Next()) {
        const Probe p = probe_in(*mission_id);
        if (p == Probe::kHit) return std::string(*mission_id);
        if (p == Probe::kOther) {
          probed_other = true;
          break;
        }
      }
    }
  }

  auto missions = ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  if (probe && !probed_other) {
    ProbeOrder order(std::vector<std::string_view>(missions->begin(), missions->end()), key);
    while (auto mission_id = order.Next()) {
      const Probe p = probe_in(*mission_id);
      if (p == Probe::kHit) return std::string(*mission_id);
      if (p == Probe::kOther) break;
    }
  }

  std::string buf;
  for (const auto& mission_id : *missions) {
    if (roll_forward_) (void)SettleMission(*this, mission_id);
    auto ids = MilestoneFilesThatMayHold(MilestoneDir(mission_id), id, buf);
    if (!ids) continue;
    for (const std::string& file_id : *ids) {
      auto m = LoadScanned(*this, mission_id, file_id);
      if (m && m->MilestoneID == id) return mission_id;
    }
  }
  if (probe) {
    for (const auto& mission_id : *missions) {
      std::optional<Error> unreadable;
      ProbeMilestoneFile(*this, mission_id, id, &unreadable);
      if (unreadable) return Wrap(*unreadable, "load milestone");
    }
  }
  return Failf("could not find mission for milestone {}", milestone_id);
}

// Scans in the order LoadAllMilestones gives, decoding only the files whose bytes may hold the
// session identifier; the first milestone with a session record of that identifier wins.
Result<StorageManager::SessionOwner> StorageManager::FindMilestoneBySessionID(
    std::string_view session_id) const {
  auto missions = ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  std::string buf;
  for (const auto& mission_id : *missions) {
    if (roll_forward_) (void)SettleMission(*this, mission_id);
    auto ids = MilestoneFilesThatMayHold(MilestoneDir(mission_id), session_id, buf);
    if (!ids) continue;
    for (const std::string& id : *ids) {
      auto m = LoadScanned(*this, mission_id, id);
      if (!m || !m->Sessions) continue;
      for (const auto& s : *m->Sessions) {
        if (s.SessionID == session_id) return SessionOwner{std::move(*m), mission_id};
      }
    }
  }
  return SessionOwner{};
}

Result<void> StorageManager::DeleteMilestone(std::string_view mission_id,
                                             std::string_view milestone_id) const {
  if (auto ok = ValidateID("mission", mission_id); !ok) {
    return Wrap(ok.error(), "remove milestone file");
  }
  if (auto ok = ValidateID("milestone", milestone_id); !ok) {
    return Wrap(ok.error(), "remove milestone file");
  }
  bool not_found = false;
  if (auto ok = RemoveFile(MilestonePath(mission_id, milestone_id), &not_found); !ok) {
    if (not_found) return {};
    return Wrap(ok.error(), "remove milestone file");
  }
  return {};
}

Result<std::vector<std::string>> StorageManager::DeleteAllMilestones(
    std::string_view mission_id) const {
  auto milestones = LoadAllMilestones(mission_id);
  if (!milestones) return Wrap(milestones.error(), "load existing milestones");
  std::vector<std::string> deleted;
  for (const auto& m : *milestones) {
    if (auto ok = DeleteMilestone(mission_id, m.MilestoneID); !ok) {
      Warn(fmt::format("failed to delete milestone {}: {}", EscapeControls(m.MilestoneID),
                       EscapeControls(ok.error().message())));
      continue;
    }
    deleted.push_back(m.MilestoneID);
  }
  return deleted;
}

Result<void> StorageManager::AppendEvent(const Event& event) const {
  if (auto ok = ValidateID("mission", event.MissionID); !ok) {
    return Wrap(ok.error(), "create mission dir");
  }
  if (auto ok = MkdirAll(MissionDir(event.MissionID)); !ok) {
    return Wrap(ok.error(), "create mission dir");
  }
  std::string line = EncodeCompact(ToJson(event));
  line += '\n';
  return AppendLine(EventsPath(event.MissionID), line);
}

Result<std::vector<LoggedEvent>> StorageManager::LoadEvents(std::string_view mission_id) const {
  if (auto ok = ValidateID("mission", mission_id); !ok) return Wrap(ok.error(), "read events file");
  std::vector<LoggedEvent> events;
  const std::string path = EventsPath(mission_id);
  if (!PathExists(path)) return events;
  auto text = ReadFile(path, Links::kRefuse);
  if (!text) return Wrap(text.error(), "read events file");
  std::string_view rest = *text;
  long long line_number = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++line_number;
    if (TrimSpace(line).empty()) continue;
    auto doc = Decode(line);
    Result<Event> event = Fail("not an object");
    if (doc && doc->is_object()) event = EventFromJson(*doc);
    if (!event) {
      Warn(fmt::format("events.jsonl line {} is not a valid event; skipped", line_number));
      continue;
    }
    events.push_back(LoggedEvent{std::move(*event), std::move(*doc), line_number});
  }
  return events;
}

Result<std::string> StorageManager::MissionForSession(std::string_view session_id) const {
  const std::string path = SessionMissionsPath();
  std::optional<Json> index;
  if (PathExists(path)) {
    auto data = ReadFile(path, Links::kRefuse);
    if (!data) return Wrap(data.error(), "read session index");
    if (auto decoded = Decode(*data); decoded && decoded->is_object()) index = std::move(*decoded);
  }
  if (index) {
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
    Warn(fmt::format("failed to create dir for session-missions: {}",
                     EscapeControls(ok.error().message())));
    return;
  }
  // Held from the read to the write, so parallel mission creates keep each other's entries.
  auto lock = LockSessionIndex(*this);
  if (!lock) {
    Warn(fmt::format("failed to write session-missions: {}",
                     EscapeControls(lock.error().message())));
    return;
  }
  // Every other session's routing lives in this file: one that cannot be read is left alone, and
  // one that does not decode is kept aside before a new index replaces it.
  std::vector<std::pair<std::string, Json>> entries;
  bool not_found = false;
  auto data = ReadFile(path, Links::kRefuse, &not_found);
  if (!data && !not_found) {
    Warn(fmt::format("session index {} could not be read: {}; not updated", EscapeControls(path),
                     EscapeControls(data.error().message())));
    return;
  }
  if (data) {
    auto existing = Decode(*data);
    if (existing && existing->is_object()) {
      for (const auto& [key, value] : existing->items()) {
        // Entries that are not strings are not session index entries; they are dropped.
        if (value.is_string() && key != session_id) entries.emplace_back(key, value);
      }
    } else {
      auto kept = KeepAside(path);
      if (!kept) {
        Warn(fmt::format("session index {} could not be read: {}; not updated",
                         EscapeControls(path), EscapeControls(kept.error().message())));
        return;
      }
      Warn(fmt::format("session index {} could not be read; kept as {}", EscapeControls(path),
                       EscapeControls(*kept)));
    }
  }
  entries.emplace_back(std::string(session_id), Json(std::string(mission_id)));
  const std::string encoded = EncodeIndent(SortedObject(std::move(entries)));

  if (auto ok = WriteFileAtomic(path, encoded); !ok) {
    Warn(fmt::format("failed to write session-missions: {}", EscapeControls(ok.error().message())));
  }
}

std::string WorkspaceLRDir(std::string_view workspace, std::string_view mission_id) {
  return JoinPath({workspace, ".kestrom", "lr", mission_id});
}

std::string WorkspaceMilestoneDir(std::string_view workspace, std::string_view mission_id,
                                  long long index, std::string_view name) {
  const std::string dir = fmt::format("M{:0>2}-{}", OneBased(index), sanitizeDirName(name));
  return JoinPath({WorkspaceLRDir(workspace, mission_id), "milestones", dir});
}

std::string sanitizeDirName(std::string_view name) {
  std::string result = Utf8Prefix(name, 30);
  for (char& c : result) {
    if (c == ' ' || c == '/' || c == '\\' || c == ':') c = '-';
  }
  while (!result.empty() && result.back() == '-') result.pop_back();
  return result;
}

Result<void> CheckInsideWorkspace(std::string_view workspace, const std::string& path) {
  const std::string root(workspace);
  auto inside = ResolvesInside(root, path);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return Failf("{} resolves outside the workspace {}", path, root);
  return {};
}

Result<void> WriteWorkspaceFile(std::string_view workspace, const std::string& path,
                                std::string_view content) {
  if (auto ok = CheckInsideWorkspace(workspace, path); !ok) return ok;
  return WriteFile(path, content);
}

Result<void> SaveWorkspaceDoc(std::string_view workspace, const std::string& dir,
                              std::string_view file_name, std::string_view content) {
  const std::string path = JoinPath({dir, file_name});
  if (auto ok = CheckInsideWorkspace(workspace, path); !ok)
    return Wrap(ok.error(), "write doc file");
  if (auto ok = MkdirAll(dir); !ok) return Wrap(ok.error(), "create doc dir");
  if (auto ok = WriteFile(path, content); !ok) return Wrap(ok.error(), "write doc file");
  return {};
}

}  // namespace kestrom::lr::state
