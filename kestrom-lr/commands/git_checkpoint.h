// Git checkpoints in the project workspace: best effort, never failing the calling command.
// Every git process is started directly (no shell) with the workspace as working directory.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrom::lr::commands {

// True when KESTROM_LR_TEST_MODE is exactly "1": transitions then skip git, .gitignore handling,
// harvesting and every task-service call.
bool IsTestMode();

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

}  // namespace kestrom::lr::commands
