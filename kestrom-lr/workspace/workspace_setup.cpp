#include "kestrom-lr/workspace/workspace_setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fileio.h"
#include "common/syscall.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::workspace {

namespace {

// Lines this long (line feed not counted) end the search for the entry.
constexpr std::size_t kMaxGitignoreLine = std::size_t{64} << 10;

enum class Presence { kExists, kMissing, kError };

// Whether path exists; on a failure other than "does not exist" *error holds "stat <path>: ...".
Presence StatPath(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::kExists;
  if (errno == ENOENT) return Presence::kMissing;
  *error = fmt::format("stat {}: {}", path, SystemErrorText(errno));
  return Presence::kError;
}

bool HasEntryLine(std::string_view content) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    if (line.size() >= kMaxGitignoreLine) return false;
    if (TrimSpace(line) == kLRGitignoreEntry) return true;
    pos = end + 1;
  }
  return false;
}

// <workspace>/.kestrom/lr: shared by every mission of the workspace and ignored by git once the
// entry is in place.
std::string LRRoot(const std::string& workspace) { return JoinPath({workspace, ".kestrom", "lr"}); }

// The lock that serialises kestrom-lr's writes of the workspace's own files (.gitignore), held on
// <workspace>/.kestrom/lr (made when missing), so parallel commands in one workspace, of one
// mission or of several, never both add the entry or interleave their writes. Error: "lock
// workspace <workspace>: timed out after 30s waiting for another kestrom-lr command".
Result<state::FileLock> LockWorkspaceFiles(const std::string& workspace) {
  const std::string root = LRRoot(workspace);
  KESTROM_TRY(state::CheckInsideWorkspace(workspace, root));
  KESTROM_TRY(MkdirAll(root));
  return state::LockDirectory(root, "workspace " + workspace, state::LockTimeout(),
                              /*missing_ok=*/false);
}

// Writes all of data at fd's position; 0 or the errno of the failed write (ENOSPC for a write
// that stopped short).
int WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends line to the file at path unless a line of it already equals the entry: the whole
// addition in one write to the end of the file, synced, and cut off again when the write or the
// sync fails, so the file reads as before or with the whole line added. Returns whether it was
// added; nullopt when path does not exist.
Result<std::optional<bool>> AppendLineOnce(const std::string& path, std::string_view line) {
  const int fd = RetryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<bool>();
    return std::unexpected(PathError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    return Failf("{} is larger than 64 MiB", path);
  }
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = RetryOnInterrupt([&] {
      return ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    });
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  if (HasEntryLine(content)) return std::optional<bool>(false);

  std::string addition;
  if (!content.empty() && content.back() != '\n') addition += '\n';
  addition += line;
  const off_t old_size = static_cast<off_t>(content.size());
  int err = WriteAllTo(fd, addition);
  std::string_view op = "write";
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = "sync";
  }
  if (err != 0) {
    (void)RetryOnInterrupt([&] { return ::ftruncate(fd, old_size); });
    return std::unexpected(PathError(op, path, err));
  }
  return std::optional<bool>(true);
}

// A new file made in place where no hard link can be made: created exclusively, written in one
// go and synced, and removed again when that fails, so it is never left part-written.
Result<bool> CreateInPlace(const std::string& path, std::string_view content) {
  const int fd = RetryOnInterrupt([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  });
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(PathError("open", path, errno));
  }
  int err = WriteAllTo(fd, content);
  std::string_view op = "write";
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = "sync";
  }
  ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(PathError(op, path, err));
  }
  return true;
}

// Where a new .gitignore is written before it is linked into place. One name is enough: only
// the holder of the workspace lock writes it, and one left by a killed command is written over.
constexpr std::string_view kDraftName = "..gitignore.tmp-000000000000";

// Creates path with content, whole or not at all: the content is written and synced in a draft
// in draft_dir (same workspace), which is then hard-linked at path. Returns false, touching
// nothing, when something is at path already (a dangling link included). Where the file system
// has no hard links the file is created in place and removed again if its one write fails.
Result<bool> CreateWhole(const std::string& path, const std::string& draft_dir,
                         std::string_view content) {
  const std::string draft = JoinPath({draft_dir, kDraftName});
  const int fd = RetryOnInterrupt([&] {
    return ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  });
  if (fd < 0) return std::unexpected(PathError("open", draft, errno));
  int err = WriteAllTo(fd, content);
  std::string_view op = "write";
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = "sync";
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) {
    ::unlink(draft.c_str());
    return std::unexpected(PathError(op, draft, err));
  }
  const int linked = ::link(draft.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(draft.c_str());
  if (linked != 0) {
    if (link_err == EEXIST) return false;
    if (link_err != EPERM && link_err != EXDEV && link_err != ENOTSUP && link_err != EMLINK) {
      return std::unexpected(PathError("link", path, link_err));
    }
    return CreateInPlace(path, content);
  }
  // The new name is made durable too; the file itself already is.
  (void)SyncPath(path.substr(0, path.rfind('/')));
  return true;
}

}  // namespace

Result<std::string> getAbsPath(const std::string& path) { return AbsolutePath(path); }

Result<bool> appendLRGitignoreEntry(const std::string& workspace) {
  const std::string path = JoinPath({workspace, ".gitignore"});
  KESTROM_TRY(state::CheckInsideWorkspace(workspace, path));
  KESTROM_TRY_ASSIGN(auto lock, LockWorkspaceFiles(workspace));
  const std::string entry = std::string(kLRGitignoreEntry) + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto appended = AppendLineOnce(path, entry);
    if (!appended || appended->has_value()) {
      if (!appended) return std::unexpected(appended.error());
      return **appended;
    }
    // No .gitignore: made whole, unless someone made one meanwhile, which is then appended to.
    auto created = CreateWhole(path, LRRoot(workspace), entry);
    if (!created || *created) return created;
  }
  return Failf("{} keeps appearing and disappearing", path);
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
  KESTROM_TRY_WRAP(state::CheckInsideWorkspace(mission.Workspace, result.WorkspaceDir),
                   "create workspace LR dir");
  KESTROM_TRY_WRAP(MkdirAll(result.WorkspaceDir), "create workspace LR dir");
  result.MissionPlanPath = JoinPath({result.WorkspaceDir, "mission-plan.md"});
  result.MilestonesPath = JoinPath({result.WorkspaceDir, "milestones.json"});

  if (!skip_gitignore) {
    auto added = appendLRGitignoreEntry(mission.Workspace);
    if (!added) {
      WriteWarning(fmt::format("failed to update .gitignore: {}", added.error().message()));
    } else {
      result.GitignoreUpdated = *added;
    }
  }

  if (!mission.Plan) mission.Plan = state::MissionPlan{};
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);
  mission.UpdatedAt = NowRFC3339();
  KESTROM_TRY_WRAP(store.SaveMission(mission), "save mission");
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
      break;
  }
  auto created = [&]() -> Result<bool> {
    KESTROM_TRY(state::CheckInsideWorkspace(workspace, path));
    KESTROM_TRY_ASSIGN(auto lock, LockWorkspaceFiles(workspace));
    // A file made meanwhile, by a person or a parallel command, is theirs and stays as it is.
    return CreateWhole(path, LRRoot(workspace), kDefaultGitignore);
  }();
  if (!created) {
    WriteWarning(fmt::format("failed to create .gitignore: {}", created.error().message()));
  }
}

}  // namespace kestrom::lr::workspace
