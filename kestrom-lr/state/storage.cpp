#include "kestrom-lr/state/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fileio.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timeutil.h"

namespace kestrom::lr::state {

namespace {

constexpr std::string_view kMissionPrefix = "mis_";
constexpr std::string_view kMilestonePrefix = "mst_";
constexpr std::string_view kContextTreeSuffix = "_context_tree.json";

// Names from the file system or from records end up in warnings; callers pass them through
// EscapeControls so that each warning stays one line.
void Warn(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The text after the last ".", dot included; "" when there is none.
std::string_view Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Opens the log in append mode and writes the line with one call, so concurrent writers never
// interleave inside a line.
Result<void> AppendLine(const std::string& path, std::string_view line) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Wrap(PathError("open", path, errno), "open events file");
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
  auto data = ReadFile(MissionPath(mission_id));
  if (!data) return Wrap(data.error(), "read mission file");
  auto json = Decode(*data);
  if (!json) return Wrap(json.error(), "unmarshal mission");
  auto mission = MissionFromJson(*json);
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
  auto data = ReadFile(MilestonePath(mission_id, milestone_id));
  if (!data) return Wrap(data.error(), "read milestone file");
  auto json = Decode(*data);
  if (!json) return Wrap(json.error(), "unmarshal milestone");
  auto milestone = MilestoneFromJson(*json);
  if (!milestone) return Wrap(milestone.error(), "unmarshal milestone");
  return milestone;
}

Result<std::vector<Milestone>> StorageManager::LoadAllMilestones(std::string_view mission_id,
                                                                 bool* dir_missing) const {
  if (dir_missing != nullptr) *dir_missing = false;
  if (auto ok = ValidateID("mission", mission_id); !ok) {
    return Wrap(ok.error(), "read milestone dir");
  }
  bool not_found = false;
  auto entries = ListDir(MilestoneDir(mission_id), &not_found);
  if (!entries) {
    if (not_found) {
      if (dir_missing != nullptr) *dir_missing = true;
      return std::vector<Milestone>{};
    }
    return Wrap(entries.error(), "read milestone dir");
  }

  std::vector<Milestone> milestones;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    if (Extension(entry.name) != ".json") continue;
    if (EndsWith(entry.name, kContextTreeSuffix)) continue;
    const std::string id = entry.name.substr(0, entry.name.size() - 5);
    if (!StartsWith(id, kMilestonePrefix)) continue;

    auto milestone = LoadMilestone(mission_id, id);
    if (!milestone) {
      Warn(fmt::format("Warning: failed to load milestone {}: {}\n", EscapeControls(id),
                       EscapeControls(milestone.error().message())));
      continue;
    }
    if (milestone->MilestoneID.empty()) {
      Warn(fmt::format("Warning: skipping empty milestone from file {}\n",
                       EscapeControls(entry.name)));
      continue;
    }
    milestones.push_back(std::move(*milestone));
  }
  return milestones;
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

Result<std::string> StorageManager::FindMissionForMilestone(std::string_view milestone_id) const {
  auto missions = ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  for (const auto& mission_id : *missions) {
    auto milestones = LoadAllMilestones(mission_id);
    if (!milestones) continue;
    for (const auto& m : *milestones) {
      if (m.MilestoneID == milestone_id) return mission_id;
    }
  }
  return Failf("could not find mission for milestone {}", milestone_id);
}

Result<StorageManager::SessionOwner> StorageManager::FindMilestoneBySessionID(
    std::string_view session_id) const {
  auto missions = ListMissions();
  if (!missions) return Wrap(missions.error(), "list missions");
  for (const auto& mission_id : *missions) {
    auto milestones = LoadAllMilestones(mission_id);
    if (!milestones) continue;
    for (auto& m : *milestones) {
      if (!m.Sessions) continue;
      for (const auto& s : *m.Sessions) {
        if (s.SessionID == session_id) return SessionOwner{std::move(m), mission_id};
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
      Warn(fmt::format("Warning: failed to delete milestone {}: {}\n",
                       EscapeControls(m.MilestoneID), EscapeControls(ok.error().message())));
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

void StorageManager::WriteSessionMission(std::string_view session_id,
                                         std::string_view mission_id) const {
  const std::string path = SessionMissionsPath();
  std::vector<std::pair<std::string, Json>> entries;
  if (auto data = ReadFile(path)) {
    if (auto existing = Decode(*data); existing && existing->is_object()) {
      for (const auto& [key, value] : existing->items()) {
        // Entries that are not strings are not session index entries; they are dropped.
        if (value.is_string() && key != session_id) entries.emplace_back(key, value);
      }
    }
  }
  entries.emplace_back(std::string(session_id), Json(std::string(mission_id)));
  const std::string encoded = EncodeIndent(SortedObject(std::move(entries)));

  if (auto ok = MkdirAll(base_dir_); !ok) {
    Warn(fmt::format("Warning: failed to create dir for session-missions: {}\n",
                     ok.error().message()));
    return;
  }
  if (auto ok = WriteFileAtomic(path, encoded); !ok) {
    Warn(fmt::format("Warning: failed to write session-missions: {}\n", ok.error().message()));
  }
}

std::string WorkspaceLRDir(std::string_view workspace, std::string_view mission_id) {
  return JoinPath({workspace, ".kestrom", "lr", mission_id});
}

std::string WorkspaceMilestoneDir(std::string_view workspace, std::string_view mission_id,
                                  long long index, std::string_view name) {
  const std::string dir = fmt::format("M{:02d}-{}", index + 1, sanitizeDirName(name));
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

Result<void> SaveWorkspaceDoc(const std::string& dir, std::string_view file_name,
                              std::string_view content) {
  if (auto ok = MkdirAll(dir); !ok) return Wrap(ok.error(), "create doc dir");
  if (auto ok = WriteFile(JoinPath({dir, file_name}), content); !ok) {
    return Wrap(ok.error(), "write doc file");
  }
  return {};
}

}  // namespace kestrom::lr::state
