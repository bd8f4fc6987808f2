// Preparing a mission's workspace: the ".kestrom/lr/<mission-id>/" directory, the ".gitignore"
// entry that keeps it out of version control, and the default ".gitignore" at execution start.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::workspace {

// The ignore line for the mission documents.
inline constexpr std::string_view kLRGitignoreEntry = ".kestrom/lr/";

// The file ensureGitignore creates when a workspace has none (92 bytes).
inline constexpr std::string_view kDefaultGitignore =
    "node_modules/\ndist/\nbuild/\ncoverage/\n__pycache__/\n.venv/\n.env\n.env.local\n"
    ".env.*.local\n*.log\n";

struct workspaceLRDocsResult {
  std::string WorkspaceDir;
  std::string MissionPlanPath;
  std::string MilestonesPath;
  bool GitignoreUpdated = false;
};

// path made absolute against the current directory and cleaned lexically; it need not exist.
Result<std::string> getAbsPath(const std::string& path);

// Adds the line ".kestrom/lr/" to <workspace>/.gitignore unless a line (trimmed, CR removed)
// already equals it; creates the file when missing. Lines of 64 KiB or more end the search (the
// entry then counts as missing). Returns whether the entry was added. The user's file is never
// rewritten: under the workspace's lock (on <workspace>/.kestrom/lr) the line is appended in one
// write, synced, and cut off again if that fails; a missing file is made whole and linked into
// place. So a crash, a full disk or a parallel command leaves the file as it was or with the
// whole line added, once. Nothing is written where the path resolves outside the workspace.
Result<bool> appendLRGitignoreEntry(const std::string& workspace);

// Warns when <workspace>/.kestrom/lr-drafts is a directory left from an earlier layout.
void warnIfLegacyDraftDir(const std::string& workspace);

// Creates the mission's workspace directory, adds the ignore entry unless skip_gitignore (a failure
// there is a warning), gives the mission a plan header pointing at mission-plan.md and saves it.
Result<workspaceLRDocsResult> initWorkspaceLRForMission(const state::StorageManager& store,
                                                        state::Mission& mission,
                                                        bool skip_gitignore);

// Creates <workspace>/.gitignore with kDefaultGitignore when it does not exist, whole or not at
// all, under the workspace's lock; an existing file (one made meanwhile included) is never
// touched. Problems are warnings.
void ensureGitignore(const std::string& workspace);

}  // namespace kestrom::lr::workspace
