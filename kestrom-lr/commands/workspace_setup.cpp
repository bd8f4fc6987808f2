/*
 * Prepares the files a mission needs inside its workspace and records their location in the
 * mission. initWorkspaceLRForMission checks that the target directory lies inside the workspace,
 * creates it, adds the ignore entry, and saves the mission last, so a saved plan path refers to a
 * directory that was made. Failures of the directory or the save are returned, while ignore-file
 * trouble there becomes a warning. ensureGitignore is independent of that path and writes a
 * default file only where none is found. Both ignore-file routines tell a missing file from a
 * failed lookup through StatPath.
 */
#include "kestrom-lr/commands/workspace_setup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::commands {

namespace {

// Lines this long (line feed not counted) end the search for the entry.
constexpr std::size_t kMaxGitignoreLine = std::size_t{64} << 10;

// Three outcomes instead of a bool, so that a lookup failure is not mistaken for a missing file
// and answered by creating one.
enum class Presence { kExists, kMissing, kError };

// Whether path exists; on a failure other than "does not exist" *error holds "stat <path>: ...".
Presence StatPath(const std::string& path, std::string* error) {
  // stat follows symbolic links, so a link whose target is gone reports ENOENT and counts as
  // missing.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::kExists;
  if (errno == ENOENT) return Presence::kMissing;
  *error = fmt::format("stat {}: {}", path, SystemErrorText(errno));
  return Presence::kError;
}

// Compares whole trimmed lines, so "# .kestrom/lr/" or "/.kestrom/lr/" does not count as the
// entry.
bool HasEntryLine(std::string_view content) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    if (line.size() >= kMaxGitignoreLine) return false;
    if (TrimSpace(line) == kLRGitignoreEntry) return true;
    // Steps over the line feed. For a last line without one, end is content.size(), so pos passes
    // the size and the loop ends.
    pos = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> getAbsPath(const std::string& path) { return AbsolutePath(path); }

Result<bool> appendLRGitignoreEntry(const std::string& workspace) {
  const std::string path = JoinPath({workspace, ".gitignore"});
  std::string stat_error;
  const Presence presence = StatPath(path, &stat_error);
  // Comes before the first read or write, so a path refused here leaves the file untouched.
  if (auto inside = state::CheckInsideWorkspace(workspace, path); !inside) {
    return std::unexpected(inside.error());
  }
  if (presence == Presence::kMissing) {
    if (auto w = WriteFile(path, std::string(kLRGitignoreEntry) + "\n"); !w) {
      return std::unexpected(w.error());
    }
    return true;
  }
  // Reached for kError as well as kExists; the result of the read then decides, and stat_error is
  // not reported.
  auto content = ReadFile(path);
  if (!content) return std::unexpected(content.error());
  if (HasEntryLine(*content)) return false;

  std::string updated = *content;
  // Without this the entry would be glued to an unterminated last line: "dist/" would turn into
  // "dist/.kestrom/lr/" instead of two lines.
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += kLRGitignoreEntry;
  updated += '\n';
  if (auto w = WriteFile(path, updated); !w) return std::unexpected(w.error());
  return true;
}

void warnIfLegacyDraftDir(const std::string& workspace) {
  const std::string legacy = JoinPath({workspace, ".kestrom", "lr-drafts"});
  if (IsDirectory(legacy)) {
    WriteWarning(fmt::format(
        "legacy {} detected; new docs go under .kestrom/lr/. Clean it up manually if no longer "
        "needed.",
        legacy));
  }
}

Result<workspaceLRDocsResult> initWorkspaceLRForMission(const state::StorageManager& store,
                                                        state::Mission& mission,
                                                        bool skip_gitignore) {
  workspaceLRDocsResult result;
  result.WorkspaceDir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  if (auto inside = state::CheckInsideWorkspace(mission.Workspace, result.WorkspaceDir); !inside) {
    return Wrap(inside.error(), "create workspace LR dir");
  }
  if (auto made = MkdirAll(result.WorkspaceDir); !made) {
    return Wrap(made.error(), "create workspace LR dir");
  }
  result.MissionPlanPath = JoinPath({result.WorkspaceDir, "mission-plan.md"});
  result.MilestonesPath = JoinPath({result.WorkspaceDir, "milestones.json"});

  // GitignoreUpdated stays false in three cases: the step was skipped, the update failed, or the
  // entry was already there.
  if (!skip_gitignore) {
    auto added = appendLRGitignoreEntry(mission.Workspace);
    if (!added) {
      WriteWarning(fmt::format("failed to update .gitignore: {}", added.error().message()));
    } else {
      result.GitignoreUpdated = *added;
    }
  }

  // An existing plan is kept and only its WorkspacePath is replaced.
  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);
  mission.UpdatedAt = NowRFC3339();
  // If the save fails, the directory, the ignore entry and the changes to the caller's mission
  // object remain; nothing is rolled back.
  if (auto saved = store.SaveMission(mission); !saved) return Wrap(saved.error(), "save mission");
  return result;
}

void ensureGitignore(const std::string& workspace) {
  const std::string path = JoinPath({workspace, ".gitignore"});
  std::string stat_error;
  switch (StatPath(path, &stat_error)) {
    case Presence::kExists:
      return;
    case Presence::kError:
      WriteWarning(fmt::format("cannot stat .gitignore: {}", stat_error));
      return;
    case Presence::kMissing:
      // The file was seen as missing just above, so this branch is the only one that writes.
      if (auto w = state::WriteWorkspaceFile(workspace, path, kDefaultGitignore); !w) {
        WriteWarning(fmt::format("failed to create .gitignore: {}", w.error().message()));
      }
      return;
  }
}

}  // namespace kestrom::lr::commands
