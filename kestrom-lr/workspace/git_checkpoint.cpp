/*
 * Stages and commits everything in a project workspace by running git, and works through the
 * milestone commits a mission still owes. gitCommit and gitBaselineCommit add, then commit, and
 * return nothing to the caller. For owed commits, settleCheckpointsOf takes the mission's lock and
 * reloads its record, settleCheckpoints tries the entries in order through attemptMilestoneCommit,
 * and what remains owed is saved back. The last functions read the .git layout and the process
 * list to tell a held index.lock from a leftover one, and checkpointRemedy turns that into advice.
 * TriedCommits carries state from one call to the next for the life of the process.
 */
#include "kestrom-lr/workspace/git_checkpoint.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "common/build_config.h"
#include "common/fileio.h"
#include "common/process.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/lock.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::workspace {

namespace {

// Runs git in dir; the error text is the start failure or the exit status.
Result<void> RunGit(const std::string& dir, const std::vector<std::string>& args,
                    std::string stdin_data, std::string* output) {
  ProcessOptions options;
  options.cwd = dir;
  options.stdin_data = std::move(stdin_data);
  return RunProcessCombined("git", args, options, output);
}

}  // namespace

std::string composeCommitMessage(std::string_view title, std::string_view body) {
  const std::string trimmed = TrimSpace(body);
  if (trimmed.empty()) return std::string(title);
  return fmt::format("{}\n\n{}\n", title, trimmed);
}

// The match is on git's wording because the exit status does not tell this failure from others.
// Both phrases hold single spaces only, so checkpointRemedy can still find them in an error that
// Capped has flattened to one line.
bool isGitIdentityError(std::string_view output) {
  return output.find("Please tell me who you are") != std::string_view::npos ||
         output.find("Author identity unknown") != std::string_view::npos;
}

Result<void> gitAdd(const std::string& dir) {
  std::string output;
  auto run = RunGit(dir, {"add", "."}, "", &output);
  if (!run) {
    WriteWarning(fmt::format("git add failed: {} ({})", run.error().message(),
                             TrimTrailingLineBreaks(output)));
    return run;
  }
  return {};
}

Result<void> gitCommitWithIdentityFallback(const std::string& dir, std::string_view title,
                                           std::string_view body) {
  const std::string message = composeCommitMessage(title, body);
  std::string output;
  // The message goes through stdin, so a title that starts with a dash or a body of many lines is
  // never parsed as an argument.
  auto first = RunGit(dir, {"commit", "-F", "-"}, message, &output);
  if (first) return {};
  // Any other failure, such as a refusing hook or an empty commit, is returned at once; a second
  // run with another identity would not change it.
  if (!isGitIdentityError(output)) {
    return Failf("{} ({})", first.error().message(), TrimTrailingLineBreaks(output));
  }
  // The -c options belong to git itself and so must come before the commit subcommand. They hold
  // for this one run and leave the repository's configuration as it was.
  auto retry =
      RunGit(dir,
             {"-c", "user.name=Kestrom", "-c",
              std::string("user.email=") + KESTROM_GIT_FALLBACK_EMAIL, "commit", "-F", "-"},
             message, &output);
  if (retry) return {};
  return Failf("{} ({})", retry.error().message(), TrimTrailingLineBreaks(output));
}

void gitCommit(const std::string& dir, std::string_view title, std::string_view body) {
  // gitAdd has already written its warning, so there is nothing more to report here.
  if (!gitAdd(dir)) return;
  if (auto commit = gitCommitWithIdentityFallback(dir, title, body); !commit) {
    WriteWarning(
        fmt::format("git commit failed (may have no changes): {}", commit.error().message()));
  }
}

void gitBaselineCommit(const std::string& dir, std::string_view title, std::string_view body) {
  // A failed add still warns, from inside gitAdd; only the commit's own failure is dropped.
  if (!gitAdd(dir)) return;
  (void)gitCommitWithIdentityFallback(dir, title, body);
}

}  // namespace kestrom::lr::workspace

// ---- The completion commit, owed until made ---------------------------------------------------

namespace kestrom::lr::workspace {

namespace {

// An error recorded in the mission and shown by `mission next` stays readable: hooks may print
// pages.
constexpr std::size_t kMaxRecordedError = 2000;

// A lock this old is taken for stale where running processes cannot be listed.
constexpr std::chrono::minutes kUnlistedLockAge{10};

// text on one line (git's output spans several), capped.
std::string Capped(std::string text) {
  // Runs of line breaks and tabs become one space, and those at the start vanish: "a\n\nb" gives
  // "a b". A blank that follows a space already copied adds nothing.
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t';
    if (!blank) {
      flat.push_back(c);
    } else if (!flat.empty() && flat.back() != ' ') {
      flat.push_back(' ');
    }
  }
  text = std::move(flat);
  // Callers wrap git's output in parentheses, so its final line break ends up as a space before
  // the closing one. For "x (y )" end moves from 5 to 4 and one character is erased, leaving "x
  // (y)".
  if (!text.empty() && text.back() == ')') {
    std::size_t end = text.size() - 1;
    while (end > 0 && text[end - 1] == ' ') --end;
    text.erase(end, text.size() - 1 - end);
  }
  if (Utf8Count(text) <= kMaxRecordedError) return text;
  return Utf8Prefix(text, kMaxRecordedError) + "…";
}

// Commits already tried by this process ("<mission> <title>"): a command that meets an owed
// commit twice (when it opens the mission and when it saves) tries and logs it once.
std::set<std::string>& TriedCommits() {
  static std::set<std::string> tried;
  return tried;
}

// A plain prefix test would take "/a/bc" to be inside "/a/b"; the character after the prefix must
// be a slash, unless dir itself ends in one, as "/" does.
bool IsInside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

}  // namespace

std::string milestoneCommitTitle(const state::Milestone& milestone) {
  return fmt::format("M{}: {}", state::OneBased(milestone.Index), state::DisplayName(&milestone));
}

CheckpointAttempt attemptMilestoneCommit(const std::string& dir, std::string_view title,
                                         std::string_view body, bool warn_no_changes) {
  std::string output;
  // Runs the add directly instead of through gitAdd, because git's output is needed for the error
  // that gets recorded.
  if (auto added = RunGit(dir, {"add", "."}, "", &output); !added) {
    WriteWarning(fmt::format("git add failed: {} ({})", added.error().message(), output));
    std::string probe;
    // The probe separates a workspace with no repository, where the commit can never be made and
    // the entry may go, from a real failure, where it must stay. It also fails when git cannot be
    // started.
    if (!RunGit(dir, {"rev-parse", "--git-dir"}, "", &probe)) {
      return {CheckpointOutcome::kNoRepository, ""};
    }
    return {CheckpointOutcome::kFailed,
            Capped(fmt::format("git add failed: {} ({})", added.error().message(), output))};
  }
  auto commit = gitCommitWithIdentityFallback(dir, title, body);
  if (commit) return {CheckpointOutcome::kCommitted, ""};
  std::string diff;
  // With --quiet, diff exits 0 only when the index matches the last commit. If a hook refused the
  // commit, the changes are still staged, diff exits 1 and the outcome is kFailed, so the commit
  // stays owed.
  if (RunGit(dir, {"diff", "--cached", "--quiet"}, "", &diff)) {
    if (warn_no_changes) {
      WriteWarning(
          fmt::format("git commit failed (may have no changes): {}", commit.error().message()));
    }
    return {CheckpointOutcome::kNothingToCommit, ""};
  }
  WriteWarning(fmt::format("git commit failed: {}", commit.error().message()));
  return {CheckpointOutcome::kFailed, Capped("git commit failed: " + commit.error().message())};
}

Result<void> settleCheckpoints(const RunContext& run, const state::StorageManager& store,
                               state::Mission& mission, std::string_view completing) {
  // In test mode the entries are left untouched, not dropped.
  if (mission.PendingCheckpoints.empty() || run.test_mode) return {};
  state::MissionChange change(mission.MissionID, mission.Workspace);
  std::vector<state::PendingCheckpoint> owed;
  std::optional<Error> failure;
  bool changed = false;
  for (auto& c : mission.PendingCheckpoints) {
    // After the first failure the later entries are carried over untried, which keeps the commits
    // in order.
    if (failure) {
      owed.push_back(std::move(c));
      continue;
    }
    const bool tried = !TriedCommits().insert(mission.MissionID + " " + c.Title).second;
    // An entry already tried here whose error is recorded gives that error again without running
    // git, and without setting changed, so no second event is logged. An error left by an earlier
    // process does not count as tried, and the commit is attempted again.
    if (tried && c.Error) {
      failure = Error(*c.Error);
      owed.push_back(std::move(c));
      continue;
    }
    // A milestone that cannot be loaded does not hold up its commit; the body is then empty and
    // the message is the title alone.
    auto milestone = store.LoadMilestone(mission.MissionID, c.MilestoneID);
    const std::string body =
        milestone && milestone->OutputSummary ? *milestone->OutputSummary : std::string();
    const CheckpointAttempt attempt =
        attemptMilestoneCommit(mission.Workspace, c.Title, body, c.MilestoneID == completing);
    // Committed, nothing to commit and no repository all settle the entry: it is left out of owed
    // and so disappears from the record.
    if (attempt.outcome != CheckpointOutcome::kFailed) {
      changed = true;
      continue;
    }
    WriteWarning(fmt::format(
        "the commit {} of a completed milestone is still to be made; the next command tries "
        "again (`kestrom-lr mission next` says what blocks it)",
        Quote(c.Title)));
    state::Metadata data;
    data["title"] = c.Title;
    data["error"] = attempt.error;
    change.AppendEvent(state::NewEvent(mission.MissionID, c.MilestoneID,
                                       state::kMilestoneCheckpointFailed, std::move(data)));
    changed = true;
    // The error is stored before the entry is moved into owed, so the saved record and the
    // returned failure carry the same text.
    c.Error = attempt.error;
    failure = Error(attempt.error);
    owed.push_back(std::move(c));
  }
  // Needed even when nothing changed, since the loop has moved entries out of the old list.
  mission.PendingCheckpoints = std::move(owed);
  if (changed) {
    change.SaveMission(mission);
    // If this save fails after a commit was made, the entry is still owed on disk. A later run
    // over an unchanged tree finds nothing to commit and drops it then.
    if (auto saved = state::CommitMissionChange(store, change); !saved) {
      WriteWarning(fmt::format("record the completion commits of mission {}: {}", mission.MissionID,
                               saved.error().message()));
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

Result<void> settleCheckpointsOf(const RunContext& run, const state::StorageManager& store,
                                 std::string_view mission_id) {
  // Readers such as `mission next` take no lock: only a mission that owes a commit is locked.
  if (auto peek = store.LoadMission(mission_id); !peek || peek->PendingCheckpoints.empty()) {
    return {};
  }
  // The first read was made without the lock, so another process may have settled the commits
  // since; the record is loaded again under the lock, which is held until settleCheckpoints has
  // saved.
  auto lock = state::LockMission(store, mission_id);
  if (!lock) return {};
  auto mission = store.LoadMission(mission_id);
  if (!mission) return {};
  // So that doctor --fix does not count as made a commit test mode never tries.
  if (run.test_mode && !mission->PendingCheckpoints.empty()) {
    return Fail("test mode makes no git checkpoints");
  }
  return settleCheckpoints(run, store, *mission);
}

std::optional<GitRepository> findGitRepository(const std::string& workspace) {
  std::string dir = workspace;
  // Walks up from the workspace: "/a/b" is tried first, then "/a", then "/", where the search
  // ends. The nearest .git decides; one that cannot be used gives no repository instead of letting
  // the search go on to a parent.
  while (!dir.empty()) {
    const std::string dot_git = JoinPath({dir, ".git"});
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return GitRepository{dir, dot_git};
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      // A linked work tree or a submodule: "gitdir: <path>", relative to dir when not absolute.
      auto text = ReadFile(dot_git);
      if (!text || !StartsWith(*text, "gitdir:")) return std::nullopt;
      // Skips the seven characters of "gitdir:"; trimming removes the space after it and the line
      // break at the end of the file.
      std::string target = TrimSpace(std::string_view(*text).substr(7));
      if (target.empty()) return std::nullopt;
      if (target.front() != '/') target = JoinPath({dir, target});
      return GitRepository{dir, target};
    }
    if (dir == "/") break;
    const auto slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return std::nullopt;
}

bool gitRunningIn(const GitRepository& repo, const std::string& index_lock) {
  DIR* proc = ::opendir("/proc");
  // Having /proc is not enough: without the cwd links the scan below could not place a process, so
  // the lock's age decides instead. A lock 599 seconds old counts as held, one of 600 does not,
  // and a missing one means nothing is running.
  if (proc == nullptr || !PathExists("/proc/self/cwd")) {
    if (proc != nullptr) ::closedir(proc);
    struct stat st;
    if (::stat(index_lock.c_str(), &st) != 0) return false;
    const auto age = std::chrono::seconds(std::time(nullptr) - st.st_mtime);
    return age < kUnlistedLockAge;
  }
  bool running = false;
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = "/proc/" + std::string(pid);
    auto comm = ReadFile(base + "/comm");
    // The comm file ends in a line break, hence the trim. A file that cannot be read usually means
    // the process has just ended.
    if (!comm || TrimSpace(*comm) != "git") continue;
    char cwd[4096];
    // readlink does not terminate the string, so the path is built from the returned length.
    const ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n < 0) {
      // Gone meanwhile, or not ours to look at: the latter may well be working there.
      if (errno == ENOENT) continue;
      running = true;
      break;
    }
    const std::string where(cwd, static_cast<std::size_t>(n));
    if (IsInside(where, repo.top) || IsInside(where, repo.git_dir)) {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

std::optional<std::string> staleIndexLock(const std::string& workspace) {
  auto repo = findGitRepository(workspace);
  if (!repo) return std::nullopt;
  std::string lock = JoinPath({repo->git_dir, "index.lock"});
  struct stat st;
  // The lock is looked for first, so the process list is scanned only when there is one.
  if (::lstat(lock.c_str(), &st) != 0 || gitRunningIn(*repo, lock)) return std::nullopt;
  return lock;
}

Result<void> removeStaleIndexLock(const std::string& workspace) {
  auto repo = findGitRepository(workspace);
  if (!repo) return {};
  const std::string lock = JoinPath({repo->git_dir, "index.lock"});
  // Repeats the check made by staleIndexLock, because a git process may have started since the
  // lock was reported.
  if (gitRunningIn(*repo, lock))
    return Failf("{}: a git process is running in the repository", lock);
  // A lock that has gone in the meantime is as good as removed.
  if (auto removed = RemoveFile(lock); !removed && !removed.error().IsNotFound()) return removed;
  return {};
}

std::string checkpointRemedy(const std::string& workspace, const state::PendingCheckpoint& owed,
                             bool* git_running) {
  *git_running = false;
  if (auto repo = findGitRepository(workspace)) {
    const std::string lock = JoinPath({repo->git_dir, "index.lock"});
    // The lock comes before the recorded error because it blocks the next add whatever failed
    // earlier.
    if (PathExists(lock)) {
      if (gitRunningIn(*repo, lock)) {
        *git_running = true;
        return fmt::format(
            "a git process is using the repository ({} is held): ask again once "
            "it has finished",
            lock);
      }
      return fmt::format(
          "a git process that was killed left {}: `kestrom-lr doctor --fix` "
          "removes it and makes the commit",
          lock);
    }
  }
  // No recorded error means that no failed attempt has been saved for this commit.
  if (!owed.Error) return "`kestrom-lr doctor --fix` makes it";
  if (isGitIdentityError(*owed.Error)) {
    return "git has no committer identity: set user.name and user.email in the workspace's "
           "repository, then run `kestrom-lr doctor --fix` to make the commit";
  }
  return "fix what git reported in the workspace (a hook refusing the commit, say), or make the "
         "commit yourself, then run `kestrom-lr doctor --fix`: it makes the commit, or drops it "
         "when nothing is left to commit";
}

}  // namespace kestrom::lr::workspace
