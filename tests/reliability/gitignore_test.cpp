// The user's .gitignore under every fault `mission create` can meet: killed, or a full disk or an
// I/O error, at each of its file-system calls, and many creates at once in one workspace. The
// file must always read as it was or with the whole entry added once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/lr_env.h"
#include "tests/support/suite_requirements.h"

namespace kestrom::testing::reliability {
namespace {

const std::vector<std::string> kCalls = {"openat", "write", "fsync",     "link",  "rename",
                                         "unlink", "mkdir", "ftruncate", "flock", "pwrite64"};

// A large user file without a final line feed: a shortened or rewritten copy shows at once.
std::string UserGitignore() {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += fmt::format("generated/output-{:04}/*.tmp\n", i);
  return text + "# last line without a line feed";
}

const std::vector<std::string> kCreate = {
    "mission", "create", "--description", "d", "--lr-agent-session-id", "s", "--json"};

EnvOverrides Traced() { return UnderStrace(); }

// Every call of kCalls the command makes once its own work begins.
std::vector<TracedCall> Points(const LrSandbox& env) {
  return TracedCalls(env, kCalls, kCreate, Traced(), {env.Home(), env.Workspace()});
}

struct Fault {
  std::string name;
  std::string inject;  // what follows "inject=<call>:"
};

class GitignoreFaultTest : public ::testing::TestWithParam<bool> {};

// With a user's .gitignore (true) and without one (false).
TEST_P(GitignoreFaultTest, EveryFaultLeavesTheOldOrTheNewText) {
  if (LrSandbox().RunCommand({"strace", "-o", "/dev/null", "true"}).exit_code != 0) {
    KESTROM_SKIP_WITHOUT_TOOL()
        << "strace cannot trace here (not installed, or ptrace is not permitted)";
  }
  const bool existing = GetParam();
  const std::optional<std::string> old_text =
      existing ? std::optional<std::string>(UserGitignore()) : std::nullopt;
  const std::string new_text =
      (existing ? UserGitignore() + "\n" : std::string()) + ".kestrom/lr/\n";
  auto setup = [&](const LrSandbox& env) {
    if (old_text) WriteTextFile(env.Workspace() + "/.gitignore", *old_text);
  };

  LrSandbox reference;
  setup(reference);
  const std::vector<TracedCall> points = Points(reference);
  ASSERT_EQ(ReadTextFile(reference.Workspace() + "/.gitignore"), new_text);
  ASSERT_FALSE(points.empty());

  const std::vector<Fault> faults = {
      {"killed", "signal=SIGKILL"}, {"ENOSPC", "error=ENOSPC"}, {"EIO", "error=EIO"}};
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<int> runs{0}, old_seen{0}, new_seen{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < points.size() * faults.size(); i = next++) {
      const TracedCall& p = points[i / faults.size()];
      const Fault& f = faults[i % faults.size()];
      LrSandbox env;
      setup(env);
      const std::vector<std::string> argv =
          Injecting(p.call, fmt::format("{}:when={}", f.inject, p.k), kCreate);
      const RunResult r = env.RunCommand(argv, std::nullopt, "", Traced());
      ++runs;
      // Read before any other command runs.
      const auto text = TryReadTextFile(env.Workspace() + "/.gitignore");
      std::string failure;
      if (text == std::optional<std::string>(new_text)) {
        ++new_seen;
      } else if (text == old_text) {
        ++old_seen;
        // A create that went on to succeed must have said why the entry is missing.
        if (r.exit_code == 0 &&
            r.err.find("Warning: failed to update .gitignore: ") == std::string::npos) {
          failure = "exit 0, the entry missing and no warning: " + Describe(r);
        }
      } else {
        failure = fmt::format("neither the old nor the new text ({} bytes)",
                              text ? std::to_string(text->size()) : std::string("absent"));
      }
      if (!failure.empty()) {
        std::lock_guard<std::mutex> guard(mutex);
        ADD_FAILURE() << f.name << " at " << p.call << " #" << p.k << ": " << failure;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_GT(old_seen.load(), 0);
  EXPECT_GT(new_seen.load(), 0);
  std::printf("%s .gitignore: %d faulted runs, %d left the old text, %d the new\n",
              existing ? "existing" : "new", runs.load(), old_seen.load(), new_seen.load());
}

INSTANTIATE_TEST_SUITE_P(Gitignore, GitignoreFaultTest, ::testing::Bool(),
                         [](const auto& param_info) {
                           return param_info.param ? "Existing" : "Missing";
                         });

// 100 creates, five at a time, in one workspace: exactly one of each five adds the entry, and
// the file ends as the user's text with the one line added (or that line alone).
TEST_F(LrEnv, ParallelCreatesAddTheEntryOnce) {
  const std::string path = Workspace() + "/.gitignore";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool existing = round % 4 != 3;
    if (existing) {
      WriteTextFile(path, UserGitignore());
    } else {
      (void)RemoveFile(path);
    }
    const std::vector<std::vector<std::string>> runs(5, kCreate);
    int added = 0;
    for (const RunResult& r : RunParallel(*this, runs)) {
      ASSERT_EQ(r.exit_code, 0) << Describe(r);
      EXPECT_EQ(r.err, "");
      auto out = Decode(r.out);
      ASSERT_TRUE(out) << r.out;
      if ((*out)["data"]["gitignore_updated"] == true) ++added;
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(ReadTextFile(path),
              (existing ? UserGitignore() + "\n" : std::string()) + ".kestrom/lr/\n");
  }
}

}  // namespace
}  // namespace kestrom::testing::reliability