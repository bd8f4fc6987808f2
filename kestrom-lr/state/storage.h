// The only way commands touch the state directory (~/.kestrom/lr). Paths and writes in a
// mission's workspace are in workspace.h.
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

// The records of the state directory, one file each:
//   <base>/<mission id>/mission.json                  the Mission
//   <base>/<mission id>/milestones/<milestone id>.json one Milestone
//   <base>/<mission id>/events.jsonl                  the event log, one compact Event a line
//   <base>/session-missions.json                      the session index: session id -> mission
// A StorageManager is a value: it holds the base directory and nothing cached, so every call
// reads the files as they are now. It takes no lock: writers that read, change and save hold the
// mission's lock around their calls (workspace/locate.h opens records that way, see lock.h).
//
// Common to every call below: an identifier used as a path component is checked with ValidateID
// before the file system is touched (its error wrapped in the call's own context). Every load
// first completes a change that a killed command left in the mission's journal (SettleMission,
// whose error is returned unchanged), unless the store was made by WithoutRollForward. Record
// files and the session index are replaced atomically (WriteFileAtomic); a symbolic link in place
// of a record is refused, not followed. An absent file fails with an error that IsNotFound(),
// wrapped like any other: callers that treat absence as a case of its own test the kind.
class StorageManager {
 public:
  // ~/.kestrom/lr, or .kestrom/lr under the current directory when no home directory is known.
  static StorageManager NewStorageManager();
  static StorageManager NewStorageManagerWithBaseDir(std::string base_dir);

  const std::string& BaseDir() const { return base_dir_; }

  // The same store without the roll-forward on load: it reads the files as they are. Doctor
  // inspects with it, so that a report changes nothing.
  StorageManager WithoutRollForward() const;
  bool RollsForward() const { return roll_forward_; }

  // Paths of the layout above. Pure: nothing is checked or touched.
  std::string MissionDir(std::string_view mission_id) const;
  std::string MissionPath(std::string_view mission_id) const;
  std::string MilestoneDir(std::string_view mission_id) const;
  std::string MilestonePath(std::string_view mission_id, std::string_view milestone_id) const;
  std::string EventsPath(std::string_view mission_id) const;
  std::string SessionMissionsPath() const;
  // <base>/milestone-index/<milestone id>: {"mission_id": <the milestone's mission>}, so that
  // its record is found without a scan (see lookup.cpp).
  std::string MilestoneIndexDir() const;
  std::string MilestoneIndexPath(std::string_view milestone_id) const;

  // Points the milestone's index entry at mission_id (written only when it says otherwise), or
  // removes it when it names mission_id. Best effort and silent: the entry only speeds lookups
  // up, which tolerate a missing or wrong one and repair it.
  void IndexMilestone(std::string_view milestone_id, std::string_view mission_id) const;
  void UnindexMilestone(std::string_view milestone_id, std::string_view mission_id) const;
  // The mission the entry names: nullopt when there is none or it names no valid mission id.
  std::optional<std::string> IndexedMission(std::string_view milestone_id) const;

  // Writes mission.json (indented), creating the mission's directory when absent. Errors:
  // "marshal mission: %w" for a record too large to be read back (EncodeRecord, nothing
  // written), "create mission dir: %w", "write mission file: %w".
  Result<void> SaveMission(const Mission& mission) const;
  // The mission's record. Errors: "read mission file: %w" (IsNotFound when the mission has no
  // record), "unmarshal mission: %w" for a file that does not decode.
  Result<Mission> LoadMission(std::string_view mission_id) const;
  // Writes the milestone's file under its MissionID, creating milestones/ when absent. Errors:
  // "marshal milestone: %w" (as above), "create milestone dir: %w", "write milestone file: %w".
  Result<void> SaveMilestone(const Milestone& milestone) const;
  // The record in the file named after milestone_id; its own MilestoneID is not compared with
  // the name. Errors: "read milestone file: %w" (IsNotFound when there is no such file),
  // "unmarshal milestone: %w".
  Result<Milestone> LoadMilestone(std::string_view mission_id, std::string_view milestone_id) const;

  // The mission's milestone records: the files "mst_*.json" of milestones/ (not directories, not
  // "*_context_tree.json") in file-name order. A record that fails to load is skipped with
  // "Warning: failed to load milestone %s: %s", one without an identifier with "Warning: skipping
  // empty milestone from file %s". An absent directory (or mission) gives an empty list. Error:
  // "read milestone dir: %w" when the directory exists but cannot be listed.
  Result<std::vector<Milestone>> LoadAllMilestones(std::string_view mission_id) const;
  // The same records with the same warnings, one at a time and none kept: visit may move from
  // each (listings that write every record as it is read); each record is decoded into the
  // storage of the one before, so a reference to it lasts only for its call. Returns whether the
  // milestones directory exists, so JSON listings can show [] (no directory) versus null (directory
  // without records); see commands::MilestoneListing.
  Result<DirPresence> VisitMilestones(std::string_view mission_id,
                                      const std::function<void(Milestone&)>& visit) const;
  // The mission identifiers: directories of the base directory named "mis_*", in byte order.
  // An absent base directory gives an empty list. Error: "read lr dir: %w".
  Result<std::vector<std::string>> ListMissions() const;

  // The mission that holds the milestone's record, found without decoding every record (see
  // lookup.cpp): the mission its milestone-index entry names is probed first (a constant number
  // of file operations however many missions there are), then the file named after the
  // milestone in the missions of the session index, then in the listed ones, and the full scan in
  // mission order decides when no probe hits or a probed file does not hold its own record. For
  // every well-formed store (each record in the file named after it, each milestone identifier in
  // one mission) the answer is the plain scan's: the first mission in order whose record has that
  // identifier. Outside that it may differ: with the same identifier in two missions (a copied
  // mission directory) a later mission than the scan's first may answer; a record kept under
  // another file name in an earlier mission loses to a later mission's file named after it; a
  // milestones directory that can be searched but not listed can still answer through a probe. Only
  // the files that may hold the identifier are decoded, so a damaged file that cannot hold it is
  // not warned about (listings still warn). Errors: "load milestone: %w" when nothing holds the
  // identifier but a file named after it cannot be loaded (the record gone bad), "list missions:
  // %w", and "could not find mission for milestone %s". An answer the index entry did not give
  // repairs the entry (best effort).
  Result<std::string> FindMissionForMilestone(std::string_view milestone_id) const;

  struct SessionOwner {
    std::optional<Milestone> milestone;  // absent when no milestone has the session
    std::string mission_id;
  };
  // The first milestone, in mission order and then in LoadAllMilestones order, with a session
  // record of that identifier. Only the files whose bytes may hold the identifier are decoded
  // (MayDecodeToString), so as with FindMissionForMilestone a damaged file that cannot hold it is
  // not warned about. No owner is not an error: the result then holds no milestone. Error:
  // "list missions: %w".
  Result<SessionOwner> FindMilestoneBySessionID(std::string_view session_id) const;

  // Removes the milestone's file; an absent file is success. Error: "remove milestone file: %w".
  Result<void> DeleteMilestone(std::string_view mission_id, std::string_view milestone_id) const;
  // Removes the file of every record LoadAllMilestones gives and returns their identifiers; one
  // that cannot be removed is left with "Warning: failed to delete milestone %s: %s". Error:
  // "load existing milestones: %w". Not one change: commands replace milestones through a
  // MissionChange (journal.h) instead.
  Result<std::vector<std::string>> DeleteAllMilestones(std::string_view mission_id) const;

  // Appends the event as one compact line with one write call, so concurrent writers never
  // interleave inside a line; creates the mission's directory and the log when absent. After a
  // torn last line the write starts with a line feed, so the event is not glued onto it. A FIFO
  // or a symbolic link in place of the log is refused, not followed. Errors: "create mission
  // dir: %w", "open events file: %w", "write event: %w".
  Result<void> AppendEvent(const Event& event) const;
  // The same for lines already encoded (each ending with a line feed), in one write call.
  Result<void> AppendEventLines(std::string_view mission_id, std::string_view lines) const;

  // The mission's event log, oldest first. An absent log is empty. A line that is not one JSON
  // object decoding as an Event (a torn last write, say) is skipped with "Warning: events.jsonl
  // line %d is not a valid event; skipped" (1-based) on stderr; empty lines are skipped silently.
  // Errors: "read events file: %w".
  Result<std::vector<LoggedEvent>> LoadEvents(std::string_view mission_id) const;

  // Records session -> mission in the session index under the index lock; problems are warnings
  // only ("Warning: failed to write session-missions: %s" and the ones below). The entries of an
  // index that decodes as an object are kept where their values are strings (others are
  // dropped). An index that does not decode as an object is renamed to
  // "session-missions.json.bad-<YYYYMMDDTHHMMSSZ>" before the new one is written ("Warning:
  // session index %s could not be read; kept as %s"); one that cannot be read (other than
  // missing), or cannot be renamed, is left as it is and not updated ("Warning: session index %s
  // could not be read: %s; not updated").
  void WriteSessionMission(std::string_view session_id, std::string_view mission_id) const;
  // The mission the session index names for an LR Agent session. Errors: "read session index:
  // %w", "no mission for LR Agent session %q in the session index" (also for an index that is
  // absent or does not decode as an object).
  Result<std::string> MissionForSession(std::string_view session_id) const;

 private:
  // FindMissionForMilestone without the milestone index (probe: whether id can name a record
  // file).
  Result<std::string> FindMissionForMilestoneBySearch(const std::string& id, bool probe) const;
  explicit StorageManager(std::string base_dir) : base_dir_(std::move(base_dir)) {}
  std::string base_dir_;
  bool roll_forward_ = true;
};

// Refuses identifiers that cannot be a single path component: empty, ".", "..", or containing
// "/" or NUL. kind is "mission" or "milestone" ("invalid mission id \"../x\"").
Result<void> ValidateID(std::string_view kind, std::string_view id);

}  // namespace kestrom::lr::state
