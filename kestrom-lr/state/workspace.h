// Paths and writes in a mission's workspace: the directory of its documents
// (<workspace>/.kestrom/lr/<mission id>), one directory per milestone, and writes that refuse to
// leave the workspace through a symbolic link.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrom::lr::state {

// <workspace>/.kestrom/lr/<mission id>.
std::string WorkspaceLRDir(std::string_view workspace, std::string_view mission_id);

// <WorkspaceLRDir>/milestones/M<index + 1, two digits at least>-<sanitizeDirName(name)>.
std::string WorkspaceMilestoneDir(std::string_view workspace, std::string_view mission_id,
                                  long long index, std::string_view name);
// The first 30 code points of name with " ", "/", "\\", ":" and every control and
// bidirectional character (see ReplaceControls) turned into "-", trailing "-" removed.
std::string sanitizeDirName(std::string_view name);

// Refuses a path in the workspace that resolves, through links, to a place outside it, before
// anything is created or written there: "<path> resolves outside the workspace <workspace>".
// A link in the workspace (".kestrom", a document, .gitignore) must not carry writes elsewhere.
Result<void> CheckInsideWorkspace(std::string_view workspace, const std::string& path);

// Replaces a workspace document whole (WriteFileAtomic: a temporary file beside it, synced and
// renamed over it, its permission bits kept), after CheckInsideWorkspace. A crash or a full disk
// leaves the old text or the new, and a hard link to the document elsewhere keeps the old text.
Result<void> WriteWorkspaceFile(std::string_view workspace, const std::string& path,
                                std::string_view content);

// Replaces dir/file_name (creating dir) as WriteWorkspaceFile does.
Result<void> SaveWorkspaceDoc(std::string_view workspace, const std::string& dir,
                              std::string_view file_name, std::string_view content);

}  // namespace kestrom::lr::state
