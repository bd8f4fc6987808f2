// The only way commands touch the state directory (~/.kestrom/lr), plus workspace path helpers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

// One line of a mission's event log: the record, and the object exactly as stored.
struct LoggedEvent {
  Event event;
  Json stored;
  long long line = 0;  // 1-based line number in events.jsonl
};

// Whether a directory exists (a mission's milestones directory: see VisitMilestones).
enum class DirPresence { kAbsent, kPresent };

class StorageManager {
 public:
  // ~/.kestrom/lr, or .kestrom/lr under the current directory when no home directory is known.
  static StorageManager NewStorageManager();
  static StorageManager NewStorageManagerWithBaseDir(std::string base_dir);

  const std::string& BaseDir() const { return base_dir_; }

  // Every load first completes a change that a killed command left in the mission's journal
  // (see journal.h). A store made by WithoutRollForward reads the files as they are: doctor
  // inspects with it, so that a report changes nothing.
  StorageManager WithoutRollForward() const;
  bool RollsForward() const { return roll_forward_; }

  std::string MissionDir(std::string_view mission_id) const;
  std::string MissionPath(std::string_view mission_id) const;
  std::string MilestoneDir(std::string_view mission_id) const;
  std::string MilestonePath(std::string_view mission_id, std::string_view milestone_id) const;
  std::string EventsPath(std::string_view mission_id) const;
  std::string SessionMissionsPath() const;

  // Identifiers used as path components are checked with ValidateID before the file system is
  // touched. Record files and the session index are replaced atomically.
  Result<void> SaveMission(const Mission& mission) const;
  Result<Mission> LoadMission(std::string_view mission_id) const;
  Result<void> SaveMilestone(const Milestone& milestone) const;
  Result<Milestone> LoadMilestone(std::string_view mission_id, std::string_view milestone_id) const;

  // Records in file-name order; unreadable and empty records are skipped with a warning on
  // stderr. An absent directory gives an empty list.
  Result<std::vector<Milestone>> LoadAllMilestones(std::string_view mission_id) const;
  // The same records one at a time, none kept: visit may move from each (listings that write
  // every record as it is read). Returns whether the milestones directory exists, so JSON
  // listings can show [] (no directory) versus null (directory without records).
  Result<DirPresence> VisitMilestones(std::string_view mission_id,
                                      const std::function<void(Milestone&)>& visit) const;
  Result<std::vector<std::string>> ListMissions() const;
  Result<std::string> FindMissionForMilestone(std::string_view milestone_id) const;

  struct SessionOwner {
    std::optional<Milestone> milestone;
    std::string mission_id;
  };
  Result<SessionOwner> FindMilestoneBySessionID(std::string_view session_id) const;

  Result<void> DeleteMilestone(std::string_view mission_id, std::string_view milestone_id) const;
  Result<std::vector<std::string>> DeleteAllMilestones(std::string_view mission_id) const;

  Result<void> AppendEvent(const Event& event) const;

  // The mission's event log, oldest first. An absent log is empty. A line that is not one JSON
  // object decoding as an Event (a torn last write, say) is skipped with "Warning: events.jsonl
  // line %d is not a valid event; skipped" (1-based) on stderr; empty lines are skipped silently.
  // Errors: "read events file: %w".
  Result<std::vector<LoggedEvent>> LoadEvents(std::string_view mission_id) const;

  // Records session -> mission in the session index; problems are warnings only. The entries
  // of an index that decodes as an object are kept where their values are strings (others are
  // dropped). An index that does not decode as an object is renamed to
  // "session-missions.json.bad-<YYYYMMDDTHHMMSSZ>" before the new one is written; one that
  // cannot be read (other than missing), or cannot be renamed, is left as it is and not updated.
  void WriteSessionMission(std::string_view session_id, std::string_view mission_id) const;
  // The mission the session index names for an LR Agent session. Errors: "read session index:
  // %w", "no mission for LR Agent session %q in the session index".
  Result<std::string> MissionForSession(std::string_view session_id) const;

 private:
  explicit StorageManager(std::string base_dir) : base_dir_(std::move(base_dir)) {}
  std::string base_dir_;
  bool roll_forward_ = true;
};

// Refuses identifiers that cannot be a single path component: empty, ".", "..", or containing
// "/" or NUL. kind is "mission" or "milestone" ("invalid mission id \"../x\"").
Result<void> ValidateID(std::string_view kind, std::string_view id);

std::string WorkspaceLRDir(std::string_view workspace, std::string_view mission_id);
std::string WorkspaceMilestoneDir(std::string_view workspace, std::string_view mission_id,
                                  long long index, std::string_view name);
std::string sanitizeDirName(std::string_view name);

// Refuses a path in the workspace that resolves, through links, to a place outside it, before
// anything is created or written there: "<path> resolves outside the workspace <workspace>".
// A link in the workspace (".kestrom", a document, .gitignore) must not carry writes elsewhere.
Result<void> CheckInsideWorkspace(std::string_view workspace, const std::string& path);

// WriteFile of a workspace document, after CheckInsideWorkspace.
Result<void> WriteWorkspaceFile(std::string_view workspace, const std::string& path,
                                std::string_view content);

// Writes dir/file_name (creating dir) after CheckInsideWorkspace.
Result<void> SaveWorkspaceDoc(std::string_view workspace, const std::string& dir,
                              std::string_view file_name, std::string_view content);

}  // namespace kestrom::lr::state
