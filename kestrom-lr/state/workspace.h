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

// WriteFile of a workspace document, after CheckInsideWorkspace.
Result<void> WriteWorkspaceFile(std::string_view workspace, const std::string& path,
                                std::string_view content);

// Writes dir/file_name (creating dir) after CheckInsideWorkspace.
Result<void> SaveWorkspaceDoc(std::string_view workspace, const std::string& dir,
                              std::string_view file_name, std::string_view content);

}  // namespace kestrom::lr::state
