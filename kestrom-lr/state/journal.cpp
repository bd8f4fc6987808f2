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

constexpr std::pair<DocumentKind, std::string_view> kKindNames[] = {
    {DocumentKind::kDefinition, "definition"},    {DocumentKind::kFrozenPlan, "frozen"},
    {DocumentKind::kMissionPlan, "mission-plan"}, {DocumentKind::kDraftPlan, "draft"},
    {DocumentKind::kMilestonePlan, "plan"},       {DocumentKind::kSummary, "summary"},
};

std::string_view KindName(DocumentKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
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
  if (path == kMissionFile && !remove) return {};
  if (StartsWith(path, kMilestonesDir) && EndsWith(path, ".json")) {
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
  while (ok && start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    ok = !part.empty() && part != "." && part != "..";
    start = slash + 1;
  }
  if (!ok) return Failf("unexpected document path {}", Quote(path));
  return {};
}

Json EncodeChange(const MissionChange& change) {
  Json files = Json::array();
  for (const auto& f : change.Files()) {
    Json entry = Json::object();
    entry["path"] = f.path;
    if (f.remove) {
      entry["delete"] = true;
    } else {
      entry["content"] = f.content;
    }
    files.push_back(std::move(entry));
  }
  Json documents = Json::array();
  for (const auto& d : change.Documents()) {
    Json entry = Json::object();
    entry["kind"] = KindName(d.kind);
    entry["path"] = d.path;
    entry["content"] = d.content;
    entry["milestone_id"] = d.milestone_id;
    documents.push_back(std::move(entry));
  }
  Json events = Json::array();
  for (const auto& e : change.Events()) {
    Json entry = Json::object();
    entry["event"] = ToJson(e.event);
    entry["count_failed_definitions"] = e.count_failed_definitions;
    events.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["mission_id"] = change.MissionID();
  j["workspace"] = change.Workspace();
  j["files"] = std::move(files);
  j["documents"] = std::move(documents);
  j["events"] = std::move(events);
  return j;
}

const Json* Member(const Json& object, std::string_view key, bool (Json::*is_type)() const) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !((*it).*is_type)()) return nullptr;
  return &*it;
}

std::string StringMember(const Json& object, std::string_view key, bool* ok) {
  const Json* value = Member(object, key, &Json::is_string);
  if (value == nullptr) {
    *ok = false;
    return "";
  }
  return value->get<std::string>();
}

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes the journal durably: a journal that came back after a power cut would redo an old
// change over newer ones.
void RemoveJournal(const StorageManager& store, std::string_view mission_id) {
  if (unlink(JournalPath(store, mission_id).c_str()) == 0) {
    SyncDirectory(store.MissionDir(mission_id));
  }
}

Result<void> ApplyDeletions(const StorageManager& store, const MissionChange& change) {
  const std::string& mission_id = change.MissionID();
  for (const auto& f : change.Files()) {
    if (!f.remove) continue;
    const std::string path = JoinPath({store.MissionDir(mission_id), f.path});
    if (auto ok = RemoveFile(path); !ok && !ok.error().IsNotFound()) {
      return Wrap(Wrap(ok.error(), "remove milestone file").error(), "delete milestone file");
    }
  }
  return {};
}

// Runs work(i) for every i below n, on several threads when n is large: writes and flushes of
// many small files wait for the disk and the scheduler, not for the processor. Returns the
// error of the smallest i that failed.
std::optional<Error> ForEachFile(std::size_t n,
                                 const std::function<std::optional<Error>(std::size_t)>& work) {
  std::vector<std::optional<Error>> errors(n);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) errors[i] = work(i);
  };
  std::vector<std::thread> threads;
  const std::size_t workers = std::clamp<std::size_t>(n / 16, 1, 8);
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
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

// The milestone records first, then mission.json, whose plan may name them.
Result<void> ApplyWrites(const StorageManager& store, const MissionChange& change,
                         Durability durability) {
  const std::string& mission_id = change.MissionID();
  std::vector<const MissionChange::File*> records;
  const MissionChange::File* mission = nullptr;
  for (const auto& f : change.Files()) {
    if (f.remove) continue;
    if (f.path == kMissionFile) {
      mission = &f;
    } else {
      records.push_back(&f);
    }
  }
  if (!records.empty()) {
    if (auto ok = MkdirAll(store.MilestoneDir(mission_id)); !ok) {
      return Wrap(Wrap(ok.error(), "create milestone dir").error(), "save milestone");
    }
    // In parallel only when a journal holds the content: an unjournaled write is one file.
    const std::size_t parallel = durability == Durability::kLater ? records.size() : 1;
    for (std::size_t start = 0; start < records.size(); start += parallel) {
      const std::size_t count = std::min(parallel, records.size() - start);
      auto failed = ForEachFile(count, [&](std::size_t i) -> std::optional<Error> {
        const auto& f = *records[start + i];
        auto ok = WriteFileAtomic(JoinPath({store.MissionDir(mission_id), f.path}), f.content,
                                  durability);
        if (!ok) return RecordWriteError(ok.error(), false);
        return std::nullopt;
      });
      if (failed) return std::unexpected(std::move(*failed));
    }
  }
  if (mission != nullptr) {
    if (auto ok = MkdirAll(store.MissionDir(mission_id)); !ok) {
      return Wrap(Wrap(ok.error(), "create mission dir").error(), "save mission");
    }
    auto ok = WriteFileAtomic(JoinPath({store.MissionDir(mission_id), mission->path}),
                              mission->content, durability);
    if (!ok) return std::unexpected(RecordWriteError(ok.error(), true));
  }
  return {};
}

// Makes the files written with Durability::kLater durable, and the renames and deletions with
// them: one flush per file and directory at the end instead of two per file as it is written.
Result<void> SyncFiles(const StorageManager& store, const MissionChange& change) {
  const std::string& mission_id = change.MissionID();
  bool milestones = false;
  std::vector<const MissionChange::File*> written;
  for (const auto& f : change.Files()) {
    milestones = milestones || f.path != kMissionFile;
    if (!f.remove) written.push_back(&f);
  }
  auto failed = ForEachFile(written.size(), [&](std::size_t i) -> std::optional<Error> {
    if (auto ok = SyncPath(JoinPath({store.MissionDir(mission_id), written[i]->path})); !ok) {
      return RecordWriteError(ok.error(), written[i]->path == kMissionFile);
    }
    return std::nullopt;
  });
  if (failed) return std::unexpected(std::move(*failed));
  // Best effort, as for every replaced file: some file systems cannot sync a directory.
  if (milestones) (void)SyncPath(store.MilestoneDir(mission_id));
  (void)SyncPath(store.MissionDir(mission_id));
  return {};
}

// Writes come before deletions, so that a reader racing the change never finds a plan naming a
// record that is not there yet, nor one whose records are already gone. With a journal in place
// the files are synced once at the end: until the journal is removed it holds their content.
Result<void> ApplyFiles(const StorageManager& store, const MissionChange& change, bool journaled) {
  const auto durability = journaled ? Durability::kLater : Durability::kNow;
  if (auto ok = ApplyWrites(store, change, durability); !ok) return ok;
  if (auto ok = ApplyDeletions(store, change); !ok) return ok;
  if (journaled) return SyncFiles(store, change);
  return {};
}

// A document written in place, after the check that it stays inside the workspace: "<mkdir
// context>: %w", or "<write context>: %w" (the bare error for an empty write context).
Result<void> WriteDocument(std::string_view workspace, const std::string& path,
                           std::string_view content, std::string_view mkdir_context,
                           std::string_view write_context) {
  auto wrapped = [&](const Error& e) -> Result<void> {
    if (write_context.empty()) return std::unexpected(e);
    return Wrap(e, write_context);
  };
  if (auto inside = CheckInsideWorkspace(workspace, path); !inside) return wrapped(inside.error());
  if (auto made = MkdirAll(path.substr(0, path.rfind('/'))); !made) {
    return Wrap(made.error(), mkdir_context);
  }
  if (auto w = WriteFile(path, content); !w) return wrapped(w.error());
  return {};
}

std::vector<DocumentFailure> ApplyDocuments(const MissionChange& change) {
  std::vector<DocumentFailure> failures;
  const std::string root = WorkspaceLRDir(change.Workspace(), change.MissionID());
  for (const auto& d : change.Documents()) {
    const std::string path = JoinPath({root, d.path});
    const auto slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    Result<void> written;
    switch (d.kind) {
      case DocumentKind::kDefinition:
      case DocumentKind::kMilestonePlan:
      case DocumentKind::kSummary:
        written = state::SaveWorkspaceDoc(change.Workspace(), dir, name, d.content);
        break;
      case DocumentKind::kFrozenPlan:
        written = WriteDocument(change.Workspace(), path, d.content, "ensure workspace dir",
                                "write frozen milestones.json");
        break;
      case DocumentKind::kMissionPlan:
        written = WriteDocument(change.Workspace(), path, d.content, "create workspace LR dir",
                                "write mission-plan.md");
        break;
      case DocumentKind::kDraftPlan:
        written = WriteDocument(change.Workspace(), path, d.content, "ensure workspace dir", "");
        break;
    }
    if (!written) failures.push_back({d.kind, d.milestone_id, path, written.error().message()});
  }
  return failures;
}

// The last bytes of the event log, where the lines of an interrupted change are: every writer of
// the mission completes a journal before it appends anything.
std::string EventLogTail(const std::string& path, std::size_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string tail;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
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

// Appends the change's events; when redoing, those already in the log are left out.
void ApplyEvents(const StorageManager& store, const MissionChange& change,
                 const std::vector<DocumentFailure>& failures, bool redo) {
  if (change.Events().empty()) return;
  const auto failed_definitions = static_cast<long long>(
      std::count_if(failures.begin(), failures.end(),
                    [](const DocumentFailure& f) { return f.kind == DocumentKind::kDefinition; }));
  std::vector<Event> events;
  std::size_t length = 4096;
  for (const auto& e : change.Events()) {
    Event event = e.event;
    if (!e.count_failed_definitions.empty()) {
      event.Data[e.count_failed_definitions] = failed_definitions;
    }
    length += EncodeCompact(ToJson(event)).size() + 1;
    events.push_back(std::move(event));
  }
  const std::string tail = redo ? EventLogTail(store.EventsPath(change.MissionID()), length) : "";
  for (const auto& event : events) {
    if (redo && tail.find(fmt::format("\"event_id\":{}", EncodeCompact(Json(event.EventID)))) !=
                    std::string::npos) {
      continue;
    }
    (void)store.AppendEvent(event);
  }
}

std::mutex& SettledMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& Settled() {
  static std::set<std::string> missions;
  return missions;
}

}  // namespace

MissionChange::MissionChange(std::string mission_id, std::string workspace)
    : mission_id_(std::move(mission_id)), workspace_(std::move(workspace)) {}

void MissionChange::PutFile(File file) {
  auto same = [&](const File& f) { return f.path == file.path; };
  files_.erase(std::remove_if(files_.begin(), files_.end(), same), files_.end());
  files_.push_back(std::move(file));
}

void MissionChange::SaveMission(const Mission& mission) {
  auto text = EncodeRecord(mission);
  if (!text) return Refuse(Wrap(text.error(), "marshal mission").error());
  PutFile({std::string(kMissionFile), false, std::move(*text)});
}

void MissionChange::SaveMilestone(const Milestone& milestone) {
  auto text = EncodeRecord(milestone);
  if (!text) return Refuse(Wrap(text.error(), "marshal milestone").error());
  PutFile(
      {fmt::format("{}{}.json", kMilestonesDir, milestone.MilestoneID), false, std::move(*text)});
}

void MissionChange::Refuse(Error error) {
  if (!refusal_) refusal_ = std::move(error);
}

void MissionChange::DeleteMilestone(std::string_view milestone_id) {
  PutFile({fmt::format("{}{}.json", kMilestonesDir, milestone_id), true, ""});
}

void MissionChange::SaveWorkspaceDoc(DocumentKind kind, std::string relative_path,
                                     std::string content, std::string milestone_id) {
  auto same = [&](const Document& d) { return d.path == relative_path; };
  documents_.erase(std::remove_if(documents_.begin(), documents_.end(), same), documents_.end());
  documents_.push_back(
      {kind, std::move(relative_path), std::move(content), std::move(milestone_id)});
}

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
  return JoinPath({dir.substr(root.size() + 1), file});
}

Result<MissionChange> DecodeJournal(std::string_view text, std::string_view mission_id) {
  auto doc = Decode(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("not a JSON object");
  bool ok = true;
  const std::string id = StringMember(*doc, "mission_id", &ok);
  const std::string workspace = StringMember(*doc, "workspace", &ok);
  const Json* files = Member(*doc, "files", &Json::is_array);
  const Json* documents = Member(*doc, "documents", &Json::is_array);
  const Json* events = Member(*doc, "events", &Json::is_array);
  if (!ok || files == nullptr || documents == nullptr || events == nullptr) {
    return Fail("missing or mistyped mission_id, workspace, files, documents or events");
  }
  if (id != mission_id) return Failf("journal of mission {}", Quote(id));

  MissionChange change(id, workspace);
  for (const Json& f : *files) {
    if (!f.is_object()) return Fail("a file entry is not an object");
    const std::string path = StringMember(f, "path", &ok);
    const bool remove =
        Member(f, "delete", &Json::is_boolean) != nullptr && f["delete"].get<bool>();
    const std::string content = remove ? "" : StringMember(f, "content", &ok);
    if (!ok) return Fail("a file entry lacks its path or content");
    if (auto valid = ValidateFilePath(path, remove); !valid) return std::unexpected(valid.error());
    change.PutFile({path, remove, content});
  }
  for (const Json& d : *documents) {
    if (!d.is_object()) return Fail("a document entry is not an object");
    const std::string kind = StringMember(d, "kind", &ok);
    const std::string path = StringMember(d, "path", &ok);
    const std::string content = StringMember(d, "content", &ok);
    const std::string milestone_id = StringMember(d, "milestone_id", &ok);
    const auto known = KindOfName(kind);
    if (!ok || !known)
      return Fail("a document entry lacks its kind, path, content or milestone_id");
    if (auto valid = ValidateDocumentPath(path); !valid) return std::unexpected(valid.error());
    change.SaveWorkspaceDoc(*known, path, content, milestone_id);
  }
  for (const Json& e : *events) {
    const Json* event = e.is_object() ? Member(e, "event", &Json::is_object) : nullptr;
    const std::string count = e.is_object() ? StringMember(e, "count_failed_definitions", &ok) : "";
    if (event == nullptr || !ok) return Fail("an event entry lacks its event");
    auto decoded = EventFromJson(*event);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->MissionID != id || decoded->EventID.empty()) {
      return Fail("an event entry names another mission or no event id");
    }
    change.AppendEvent(*decoded, count);
  }
  return change;
}

Result<std::vector<DocumentFailure>> CommitMissionChange(const StorageManager& store,
                                                         const MissionChange& change) {
  const std::string& mission_id = change.MissionID();
  if (change.Refusal()) return std::unexpected(*change.Refusal());
  if (auto ok = ValidateID("mission", mission_id); !ok) return Wrap(ok.error(), "write journal");
  for (const auto& f : change.Files()) {
    if (auto ok = ValidateFilePath(f.path, f.remove); !ok) return Wrap(ok.error(), "write journal");
  }
  for (const auto& d : change.Documents()) {
    if (auto ok = ValidateDocumentPath(d.path); !ok) return Wrap(ok.error(), "write journal");
  }
  // The lock is normally held already, from the command's first load.
  if (auto made = MkdirAll(store.MissionDir(mission_id)); !made) {
    return Wrap(made.error(), "create mission dir");
  }
  auto lock = LockMission(store, mission_id);
  if (!lock) return std::unexpected(lock.error());

  IndexCreatedMilestones(store, change);
  const bool journaled = change.Files().size() + change.Documents().size() > 1;
  if (journaled) {
    if (auto ok =
            WriteFileAtomic(JournalPath(store, mission_id), EncodeIndent(EncodeChange(change)));
        !ok) {
      return Wrap(ok.error(), "write journal");
    }
  }
  if (auto ok = ApplyFiles(store, change, journaled); !ok) return std::unexpected(ok.error());
  UnindexDeletedMilestones(store, change);
  auto failures = ApplyDocuments(change);
  ApplyEvents(store, change, failures, /*redo=*/false);
  if (journaled && failures.empty()) RemoveJournal(store, mission_id);
  return failures;
}

Result<bool> RollForwardMission(const StorageManager& store, std::string_view mission_id) {
  if (!ValidateID("mission", mission_id)) return false;
  const std::string path = JournalPath(store, mission_id);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  const std::string context = fmt::format("complete interrupted change to mission {}", mission_id);

  // This call completes the journal: the lock must not try to first (its error would carry the
  // context twice).
  auto lock = LockMission(store.WithoutRollForward(), mission_id);
  if (!lock) return Wrap(lock.error(), context);
  auto text = ReadFile(path, Links::kRefuse);
  if (!text) {
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;  // completed meanwhile
    return Wrap(text.error(), context);
  }
  auto change = DecodeJournal(*text, mission_id);
  if (!change) {
    const auto nanos = UnixNanos(nowFunc());
    const std::string aside =
        JoinPath({store.MissionDir(mission_id), fmt::format("{}{}", kBadJournalPrefix, nanos)});
    if (rename(path.c_str(), aside.c_str()) != 0) {
      return Wrap(PathError("rename", path, errno), context);
    }
    SyncDirectory(store.MissionDir(mission_id));
    WriteWarning(fmt::format("kept the undecodable change journal of mission {} aside as {}: {}",
                             mission_id, aside, change.error().message()));
    return false;
  }
  if (auto ok = ApplyFiles(store, *change, /*journaled=*/true); !ok) {
    return Wrap(ok.error(), context);
  }
  const auto failures = ApplyDocuments(*change);
  for (const auto& f : failures) {
    WriteWarning(
        fmt::format("failed to write {} while completing an interrupted change to "
                    "mission {}: {}",
                    f.path, mission_id, f.error));
  }
  ApplyEvents(store, *change, failures, /*redo=*/true);
  RemoveJournal(store, mission_id);
  WriteWarning(fmt::format("completed an interrupted change to mission {}", mission_id));
  return true;
}

Result<void> SettleMission(const StorageManager& store, std::string_view mission_id) {
  const std::string key = store.MissionDir(mission_id);
  {
    std::lock_guard<std::mutex> guard(SettledMutex());
    if (Settled().count(key) != 0) return {};
  }
  auto done = RollForwardMission(store, mission_id);
  if (!done) return std::unexpected(done.error());
  std::lock_guard<std::mutex> guard(SettledMutex());
  Settled().insert(key);
  return {};
}

}  // namespace kestrom::lr::state
