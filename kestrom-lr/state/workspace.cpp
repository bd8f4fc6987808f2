#include "kestrom-lr/state/workspace.h"

#include <fmt/format.h>

#include "common/fileio.h"
#include "common/text.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::state {

std::string WorkspaceLRDir(std::string_view workspace, std::string_view mission_id) {
  return JoinPath({workspace, ".kestrom", "lr", mission_id});
}

std::string WorkspaceMilestoneDir(std::string_view workspace, std::string_view mission_id,
                                  long long index, std::string_view name) {
  const std::string dir = fmt::format("M{:0>2}-{}", OneBased(index), sanitizeDirName(name));
  return JoinPath({WorkspaceLRDir(workspace, mission_id), "milestones", dir});
}

std::string sanitizeDirName(std::string_view name) {
  // Line breaks, other controls and reordering marks are no part of a directory name.
  std::string result = ReplaceControls(Utf8Prefix(name, 30), '-');
  for (char& c : result) {
    if (c == ' ' || c == '/' || c == '\\' || c == ':') c = '-';
  }
  while (!result.empty() && result.back() == '-') result.pop_back();
  return result;
}

Result<void> CheckInsideWorkspace(std::string_view workspace, const std::string& path) {
  const std::string root(workspace);
  KESTROM_TRY_ASSIGN(auto inside, ResolvesInside(root, path));
  if (!inside) return Failf("{} resolves outside the workspace {}", path, root);
  return {};
}

Result<void> WriteWorkspaceFile(std::string_view workspace, const std::string& path,
                                std::string_view content) {
  if (auto ok = CheckInsideWorkspace(workspace, path); !ok) return ok;
  return WriteFileAtomic(path, content);
}

Result<void> SaveWorkspaceDoc(std::string_view workspace, const std::string& dir,
                              std::string_view file_name, std::string_view content) {
  const std::string path = JoinPath({dir, file_name});
  KESTROM_TRY_WRAP(CheckInsideWorkspace(workspace, path), "write doc file");
  KESTROM_TRY_WRAP(MkdirAll(dir), "create doc dir");
  KESTROM_TRY_WRAP(WriteFileAtomic(path, content), "write doc file");
  return {};
}

}  // namespace kestrom::lr::state
