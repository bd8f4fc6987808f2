// Multi-file changes of one mission, made atomic by a redo journal.
//
// A mission is several files: mission.json, one record per milestone, the event log and the
// workspace documents rendered from them. A command that changes more than one of them builds a
// MissionChange and commits it: under the mission's lock the final content (or deletion) of
// every file is first written, atomically, into <mission dir>/journal.json, then applied, then
// the journal is removed. Whoever opens the mission next and finds a journal applies it again
// before anything else; applying is idempotent (files get their final bytes, deletions of absent
// files are no-ops, an event already in the log is not appended twice). So a crash, a full disk
// or a read error between two writes leaves either the state before the change (no journal yet)
// or one that the next command completes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::state {

inline constexpr std::string_view kJournalFile = "journal.json";
// An undecodable journal is renamed to "journal.json.bad-<unix nanoseconds>" and never applied.
inline constexpr std::string_view kBadJournalPrefix = "journal.json.bad-";

// The kinds of workspace document a change writes; they decide the error texts of a failed
// write: "create doc dir: %w" / "write doc file: %w" for a milestone's definition.md, plan.md
// and summary.md, "ensure workspace dir: %w" / "write frozen milestones.json: %w" for the frozen
// plan, "create workspace LR dir: %w" / "write mission-plan.md: %w" for the mission's plan,
// "ensure workspace dir: %w" / the write's own error for the draft milestones.json.
enum class DocumentKind {
  kDefinition,
  kFrozenPlan,
  kMissionPlan,
  kDraftPlan,
  kMilestonePlan,
  kSummary
};

// The files one command changes in one mission, in the order they are applied: record files,
// then workspace documents, then event lines. Later entries for the same file replace earlier
// ones.
class MissionChange {
 public:
  // workspace: the mission's workspace, under whose ".kestrom/lr/<mission>" documents are written.
  MissionChange(std::string mission_id, std::string workspace);

  void SaveMission(const Mission& mission);
  void SaveMilestone(const Milestone& milestone);
  void DeleteMilestone(std::string_view milestone_id);
  // relative_path is below WorkspaceLRDir(workspace, mission), e.g. "milestones.json".
  // milestone_id names the milestone a document belongs to in failure reports (may be empty).
  void SaveWorkspaceDoc(DocumentKind kind, std::string relative_path, std::string content,
                        std::string milestone_id = "");
  // count_failed_definitions: a data key of the event set, when the event is appended, to the
  // number of definition documents of this change whose write failed (empty: none).
  void AppendEvent(const Event& event, std::string count_failed_definitions = "");

  bool Empty() const { return files_.empty() && documents_.empty() && events_.empty(); }
  // Set when a record staged here could not be stored (one too large to be read back): the
  // change is then refused as a whole, before anything is written.
  const std::optional<Error>& Refusal() const { return refusal_; }
  const std::string& MissionID() const { return mission_id_; }
  const std::string& Workspace() const { return workspace_; }

  struct File {
    std::string path;  // relative to the mission directory: "mission.json", "milestones/<id>.json"
    bool remove = false;
    std::string content;
  };
  struct Document {
    DocumentKind kind;
    std::string path;  // relative to WorkspaceLRDir
    std::string content;
    std::string milestone_id;
  };
  struct PendingEvent {
    Event event;
    std::string count_failed_definitions;
  };
  const std::vector<File>& Files() const { return files_; }
  const std::vector<Document>& Documents() const { return documents_; }
  const std::vector<PendingEvent>& Events() const { return events_; }

 private:
  friend Result<MissionChange> DecodeJournal(std::string_view text, std::string_view mission_id);
  void PutFile(File file);
  void Refuse(Error error);

  std::string mission_id_;
  std::string workspace_;
  std::vector<File> files_;
  std::vector<Document> documents_;
  std::vector<PendingEvent> events_;
  std::optional<Error> refusal_;
};

// A workspace document whose write failed.
struct DocumentFailure {
  DocumentKind kind;
  std::string milestone_id;
  std::string path;   // full path
  std::string error;  // "write doc file: open ...: no space left on device"
};

// Applies the change under the mission's lock (taken here when this process does not hold it
// yet). A change of one record file and no document needs no journal and is applied directly.
// A change with a Refusal() fails with it before anything is written.
// Errors: "write journal: %w" (nothing changed), then those of the record files, as commands
// report them ("save mission: write mission file: %w", "save milestone: create milestone dir:
// %w", "delete milestone file: remove milestone file: %w"): the journal stays and the next
// command completes the change. Documents that cannot be written are returned
// and leave the journal in place too, so the next command tries them again; events are
// best effort.
Result<std::vector<DocumentFailure>> CommitMissionChange(const StorageManager& store,
                                                         const MissionChange& change);

// Applies and removes a journal left in the mission's directory, taking the mission's lock, and
// writes "Warning: completed an interrupted change to mission %s". A journal that does not
// decode is renamed aside ("Warning: kept the undecodable change journal of mission %s aside as
// %s: %v") and nothing of it is applied. Documents that fail again are warned about and dropped.
// Returns whether a journal was applied. Error: "complete interrupted change to mission %s: %w"
// (the journal stays).
Result<bool> RollForwardMission(const StorageManager& store, std::string_view mission_id);

// RollForwardMission once per process and mission: what every load calls before it reads.
// A mission without a journal costs one stat.
Result<void> SettleMission(const StorageManager& store, std::string_view mission_id);

std::string JournalPath(const StorageManager& store, std::string_view mission_id);

// The path of file (e.g. "plan.md") in a milestone's workspace directory, relative to
// WorkspaceLRDir: what MissionChange::SaveWorkspaceDoc takes.
std::string MilestoneDocPath(const Mission& mission, const Milestone& milestone,
                             std::string_view file);

// Decodes a journal's text; for doctor and the roll-forward. mission_id must match the journal.
Result<MissionChange> DecodeJournal(std::string_view text, std::string_view mission_id);

}  // namespace kestrom::lr::state
