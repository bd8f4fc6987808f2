/*
 * Stages a directory with git and commits it, feeding the message to git through stdin. Both
 * checkpoint functions stage first and stop there when staging fails, as gitAdd has printed its
 * warning by then. They then share one commit routine, which reads git's combined output to decide
 * whether a second attempt with a built-in identity makes sense. They differ only in what they do
 * with a commit error: gitCommit turns it into a warning, gitBaselineCommit drops it.
 */
#include "kestrom-lr/commands/git_checkpoint.h"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "common/build_config.h"
#include "common/process.h"
#include "common/text.h"
#include "common/warning.h"
#include "kestrom-lr/commands/output.h"

namespace kestrom::lr::commands {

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

bool IsTestMode() {
  const char* v = std::getenv("KESTROM_LR_TEST_MODE");
  // An unset variable is a null pointer, which must be ruled out before a string_view is built
  // from it. Values such as "true" or "01" do not count.
  return v != nullptr && std::string_view(v) == "1";
}

std::string composeCommitMessage(std::string_view title, std::string_view body) {
  const std::string trimmed = TrimSpace(body);
  if (trimmed.empty()) return std::string(title);
  return fmt::format("{}\n\n{}\n", title, trimmed);
}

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
  // "-F -" makes git read the message from stdin, so a title that starts with a dash or holds
  // quotes cannot be taken for an option.
  auto first = RunGit(dir, {"commit", "-F", "-"}, message, &output);
  if (first) return {};
  // Other failures, such as having nothing to commit, are not cured by an identity, so they are
  // returned at once.
  if (!isGitIdentityError(output)) {
    return Failf("{} ({})", first.error().message(), TrimTrailingLineBreaks(output));
  }
  // The -c options must stand before the subcommand. They hold for this one git process and leave
  // the user's configuration unchanged.
  auto retry =
      RunGit(dir,
             {"-c", "user.name=Kestrom", "-c",
              std::string("user.email=") + KESTROM_GIT_FALLBACK_EMAIL, "commit", "-F", "-"},
             message, &output);
  if (retry) return {};
  return Failf("{} ({})", retry.error().message(), TrimTrailingLineBreaks(output));
}

void gitCommit(const std::string& dir, std::string_view title, std::string_view body) {
  if (!gitAdd(dir)) return;
  if (auto commit = gitCommitWithIdentityFallback(dir, title, body); !commit) {
    WriteWarning(
        fmt::format("git commit failed (may have no changes): {}", commit.error().message()));
  }
}

void gitBaselineCommit(const std::string& dir, std::string_view title, std::string_view body) {
  if (!gitAdd(dir)) return;
  (void)gitCommitWithIdentityFallback(dir, title, body);
}

}  // namespace kestrom::lr::commands
