// Git checkpoints in the project workspace: best effort, never failing the calling command.
// Every git process is started directly (no shell) with the workspace as working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kestrom-lr/run_context.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::workspace {

// The title alone when the trimmed body is empty; otherwise title, "\n\n", trimmed body, "\n".
std::string composeCommitMessage(std::string_view title, std::string_view body);

// True when a failed commit's combined output says the committer identity is missing.
bool isGitIdentityError(std::string_view output);

// "git add ." in dir. On failure writes "Warning: git add failed: %v (%s)" and returns the error.
Result<void> gitAdd(const std::string& dir);

// "git commit -F -" with the message on stdin; on an identity error retried once with
// -c user.name=Kestrom -c user.email=<build fallback>. The error text is "%v (%s)": the status of
// the (last) attempt and its combined output.
Result<void> gitCommitWithIdentityFallback(const std::string& dir, std::string_view title,
                                           std::string_view body);

// Milestone checkpoint: add, then commit; a commit failure becomes
// "Warning: git commit failed (may have no changes): %v".
void gitCommit(const std::string& dir, std::string_view title, std::string_view body);

// Baseline checkpoint: add, then commit; a commit failure is silent.
void gitBaselineCommit(const std::string& dir, std::string_view title, std::string_view body);

// ---- The completion commit, owed until made ---------------------------------------------------
//
// Completing a milestone records its commit in the mission's pending_checkpoints in the same
// change that makes it COMPLETED; the commit is made after that change, and the entry removed.
// So a crash at any point leaves either the milestone not completed, or completed with its
// commit made or still owed; whoever takes the mission's lock next (every command that changes
// the mission, `mission next`, `doctor --fix`) makes an owed commit first.

// The event logged each time a completion commit fails: data {"title", "error"}.

// "M%d: %s": the one-based number and the display name.
std::string milestoneCommitTitle(const state::Milestone& milestone);

enum class CheckpointOutcome { kCommitted, kNothingToCommit, kNoRepository, kFailed };
struct CheckpointAttempt {
  CheckpointOutcome outcome = CheckpointOutcome::kFailed;
  std::string error;  // kFailed: "git add failed: %v (%s)" or "git commit failed: %v (%s)"
};

// One attempt at a milestone's commit in dir: `git add .`, then the commit (gitCommit's
// warnings), committing only what is staged. A failed add outside a repository (or without git)
// is kNoRepository; a failed commit with nothing staged is kNothingToCommit, which warns
// "git commit failed (may have no changes): %v" only when warn_no_changes.
CheckpointAttempt attemptMilestoneCommit(const std::string& dir, std::string_view title,
                                         std::string_view body, bool warn_no_changes);

// Makes the commits mission still owes, oldest first, and records what became of them in the
// mission (saved, with a "milestone.checkpoint_failed" event per failure): a commit made or with
// nothing to commit is removed, a failure keeps its entry with the error and stops the round.
// The caller holds the mission's lock and has loaded mission. Nothing in test mode. The commit
// of completing (a milestone identifier, or empty) is the one the running command has just
// made owed: only it warns when there is nothing to commit. Each commit is tried at most once
// per process. Error: the first failure's, as recorded; a failed save of the mission is a
// warning.
Result<void> settleCheckpoints(const RunContext& run, const state::StorageManager& store,
                               state::Mission& mission, std::string_view completing = "");

// settleCheckpoints for a mission given by identifier: when its record lists an owed commit,
// takes its lock (unless this process holds it) and loads it again. A lock or load that fails
// settles nothing, silently (the command's own load reports it). In test mode an owed commit is
// an error: "test mode makes no git checkpoints".
Result<void> settleCheckpointsOf(const RunContext& run, const state::StorageManager& store,
                                 std::string_view mission_id);

// The repository a workspace belongs to, found as git finds it from there (the nearest ".git"
// directory, or ".git" file naming the git directory), without running git.
struct GitRepository {
  std::string top;      // the directory holding ".git"
  std::string git_dir;  // where index.lock is
};
std::optional<GitRepository> findGitRepository(const std::string& workspace);

// Whether a git process is running in repo: on Linux, a process named "git" whose working
// directory is in the work tree or the git directory (one whose directory cannot be read counts
// as running). Elsewhere, where processes cannot be listed so, a lock younger than ten minutes
// counts as held.
bool gitRunningIn(const GitRepository& repo, const std::string& index_lock);

// The repository's index.lock when it exists and no git process is running in the repository:
// left by a git that was killed, it fails every later `git add`.
std::optional<std::string> staleIndexLock(const std::string& workspace);

// Removes the stale index.lock of the workspace's repository, checking again that it is stale.
// Errors: "<path>: a git process is running in the repository", "remove <path>: ...".
Result<void> removeStaleIndexLock(const std::string& workspace);

// What to do about an owed commit: one sentence for the agent or a person. Sets *git_running
// when a git process holds the repository's index lock (the remedy is then to wait).
std::string checkpointRemedy(const std::string& workspace, const state::PendingCheckpoint& owed,
                             bool* git_running);

}  // namespace kestrom::lr::workspace
