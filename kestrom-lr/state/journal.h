// Multi-file changes of one mission, made atomic by a journal of renames.
//
// A mission is several files: mission.json, one record per milestone, the event log and the
// workspace documents rendered from them. A command that changes more than one of them, or a
// record and its events, builds a MissionChange and commits it. Under the mission's lock every
// file's new content is first written whole to a temporary file beside it and synced, the event
// lines likewise beside the event log; then <mission dir>/journal.json, which lists only the
// renames, the deletions and the event lines' file (never the content, so it stays small), is
// written atomically; then the renames, deletions and the append are made, and the journal is
// removed. Whoever opens the mission next and finds a journal checks all of it before it does
// anything (see RollForwardMission) and completes what is still there: a rename whose temporary
// is gone is done, an absent file needs no deletion, an event already in the log is not
// appended twice. So a crash, a full disk or a read error leaves either the state before the
// change (no journal yet) or one that the next command completes.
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
// A journal that fails its checks is renamed to "journal.json.bad-<unix nanoseconds>" and never
// applied.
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
// yet). A change of one file and no event needs no journal: its temporary is renamed over it.
// A change with a Refusal() fails with it before anything is written.
// Errors, all before the journal is durable, so that nothing changed: "write journal: %w",
// those of the record files as commands report them ("save mission: write mission file: %w",
// "save milestone: create milestone dir: %w"). A document whose temporary cannot be written
// ("create doc dir: %w", ...) is left out of the change and returned; the rest goes on. Once the
// journal is durable the change is done: what fails while applying it is tried once more, and
// failing again is the warning "the change is recorded and will be completed by the next
// command: %v", the journal staying for the next command; the result is then success.
Result<std::vector<DocumentFailure>> CommitMissionChange(const StorageManager& store,
                                                         const MissionChange& change);

// Completes and removes a journal left in the mission's directory, taking the mission's lock, and
// writes "Warning: completed an interrupted change to mission %s". Before anything is done the
// whole journal is checked: it must be a regular file that decodes, of this mission, its paths
// this mission's record files and known workspace documents (placed in the workspace of the
// mission record, never one the journal names), the mission's records as the change found or
// left them (else the mission has moved on since), and every pending temporary the content the
// journal names, a record's decoding as the record it replaces. A journal that fails is renamed
// aside ("Warning: kept the change journal of mission %s aside as %s: %v") and nothing of it is
// applied. A document or the event lines that cannot be completed are warned about and
// dropped, so that they never block the mission. Returns whether a journal was applied. Error:
// "complete interrupted change to mission %s: %w" (the journal stays).
Result<bool> RollForwardMission(const StorageManager& store, std::string_view mission_id);

// RollForwardMission once per process and mission: what every load calls before it reads.
// A mission without a journal costs one stat.
Result<void> SettleMission(const StorageManager& store, std::string_view mission_id);

std::string JournalPath(const StorageManager& store, std::string_view mission_id);

// The path of file (e.g. "plan.md") in a milestone's workspace directory, relative to
// WorkspaceLRDir: what MissionChange::SaveWorkspaceDoc takes.
std::string MilestoneDocPath(const Mission& mission, const Milestone& milestone,
                             std::string_view file);

// What a journal holds: the renames, deletions and event lines of one change, each file's new
// content already in its temporary file, in the directory of the file it replaces.
struct JournalPlan {
  struct Rename {
    std::string path;       // records: below the mission directory; documents: WorkspaceLRDir
    std::string temporary;  // the temporary's file name
    std::string after;      // Fingerprint of the new content
    DocumentKind kind = DocumentKind::kDefinition;  // documents only
    std::string milestone_id;                       // documents only (may be empty)
  };
  struct Deletion {
    std::string path;    // "milestones/<id>.json"
    std::string before;  // Fingerprint of the record the change deletes
  };
  std::string mission_id;
  std::string mission_before;   // Fingerprint of mission.json as the change found it; "" absent
  std::vector<Rename> records;  // milestone records, then mission.json
  std::vector<Deletion> deletions;
  std::vector<Rename> documents;
  // The change's event lines, in a temporary beside events.jsonl (empty name: none).
  std::string events_temporary;
  std::string events_after;
  std::vector<std::string> event_ids;
};

// The identity of a file's content: its size and a 64-bit hash ("<size>:<16 hex digits>").
std::string Fingerprint(std::string_view bytes);

// Decodes a journal's text, checking its shape and paths (not yet the files it names); for
// doctor and the roll-forward. mission_id must match the journal.
Result<JournalPlan> DecodeJournal(std::string_view text, std::string_view mission_id);

}  // namespace kestrom::lr::state
