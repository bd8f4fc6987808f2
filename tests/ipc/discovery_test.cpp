// Socket discovery of kestrom-lr: channel selection, the release-channel path and the
// development discovery file.
#include "kestrom-lr/ipc/transport/discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/timeutil.h"
#include "kestrom-lr/ipc/transport/client.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::lr::ipc::transport {
namespace {

using kestrom::testing::CleanTransportEnv;
using kestrom::testing::DiscoveryPathUnder;
using kestrom::testing::ScopedChdir;
using kestrom::testing::ScopedEnv;
using kestrom::testing::TempDir;
using kestrom::testing::WriteDiscoveryFile;
using kestrom::testing::WriteTextFile;

// Compared in full, both bare from the search functions and behind "connect failed: " from
// Forward, so a change of wording in the transport code must be made here too.
const char* const kNotFound =
    "dev task IPC discovery file not found; set KESTROM_TASK_DISCOVERY_FILE or run from the dev "
    "repo";

// Member order matters: discovery_file_ is built from dir_, which must therefore be declared
// before it. The file exists in every test, but it takes effect only once a test names it in
// KESTROM_TASK_DISCOVERY_FILE.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteDiscoveryFile(discovery_file_, "/run/dev-build.sock"); }

  // Tests that search upwards need KESTROM_TASK_DISCOVERY_FILE to be unset at the start, because a
  // named file would be used instead of the search.
  ScopedEnv env_{CleanTransportEnv()};
  TempDir dir_{"kdisc"};
  std::string discovery_file_ = dir_.Sub("named/task-ipc.json");
};

// An unset, empty or "dev" channel goes through the discovery file. The comparison is
// case-sensitive, so "Dev" and "DEV" are release channels and keep their spelling in the socket
// name.
TEST_F(DiscoveryTest, ChannelSelectsRoute) {
  struct Case {
    std::optional<std::string> channel;
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // For a release channel, an unset or empty TMPDIR falls back to /tmp, and the joined path is
  // normalized: "/t//x/./" becomes "/t/x" and a trailing slash is not doubled.
  const std::vector<Case> cases = {
      {std::nullopt, "/t", "/run/dev-build.sock"},
      {"", "/t", "/run/dev-build.sock"},
      {"dev", "/t", "/run/dev-build.sock"},
      {"Dev", "/t", "/t/kestrom-sockets/kestrom-task-Dev.sock"},
      {"DEV", "/t", "/t/kestrom-sockets/kestrom-task-DEV.sock"},
      {"beta", std::nullopt, "/tmp/kestrom-sockets/kestrom-task-beta.sock"},
      {"beta", "", "/tmp/kestrom-sockets/kestrom-task-beta.sock"},
      {"stable", "/var/folders/ab/T/",
       "/var/folders/ab/T/kestrom-sockets/kestrom-task-stable.sock"},
      {"alpha", "/t//x/./", "/t/x/kestrom-sockets/kestrom-task-alpha.sock"},
  };
  // Set for the release channels too, so their results also show that they do not consult the
  // file.
  env_.Set("KESTROM_TASK_DISCOVERY_FILE", discovery_file_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.value_or("<unset>"));
    // nullopt removes the variable, which is a different case from setting it to an empty string.
    env_.Set("KESTROM_APP_CHANNEL", c.channel);
    env_.Set("TMPDIR", c.tmpdir);
    auto path = socketPath();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.want);
  }
  env_.Set("KESTROM_APP_CHANNEL", std::nullopt);
  EXPECT_EQ(getChannel(), "dev");
}

TEST_F(DiscoveryTest, UpwardSearchFindsAncestorsOnly) {
  // Two files, so that a search going sideways or down would be noticed: from other/a neither repo
  // nor sibling is an ancestor, and the search must fail.
  WriteDiscoveryFile(DiscoveryPathUnder(dir_.Sub("repo")), "/run/repo.sock");
  WriteDiscoveryFile(DiscoveryPathUnder(dir_.Sub("sibling")), "/run/sibling.sock");
  // The .keep files only bring the directories into being.
  WriteTextFile(dir_.Sub("repo/a/b/.keep"), "");
  WriteTextFile(dir_.Sub("other/a/.keep"), "");

  auto found = findDiscoveryFile(dir_.Sub("repo/a/b"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, DiscoveryPathUnder(dir_.Sub("repo")));

  // The start directory itself is tried first.
  found = findDiscoveryFile(dir_.Sub("repo"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, DiscoveryPathUnder(dir_.Sub("repo")));

  // The search also climbs past the temporary directory, so this expects no discovery file in the
  // directories above it.
  auto missing = findDiscoveryFile(dir_.Sub("other/a"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kNotFound);

  {
    // resolveDevSocketPath takes its start from the working directory. The block ends the change
    // of directory before the next case makes its own.
    ScopedChdir cd(dir_.Sub("repo/a/b"));
    auto path = resolveDevSocketPath();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, "/run/repo.sock");
  }
  {
    ScopedChdir cd(dir_.Sub("other/a"));
    auto path = resolveDevSocketPath();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), kNotFound);
  }
}

// Any entry at the candidate path ends the search; reading a directory then fails.
TEST_F(DiscoveryTest, DirectoryAtCandidateStopsSearch) {
  // The outer file is valid on purpose: a search that skipped the directory in inner and went on
  // would return /run/outer.sock instead of failing.
  WriteDiscoveryFile(DiscoveryPathUnder(dir_.Sub("outer")), "/run/outer.sock");
  ASSERT_TRUE(MkdirAll(DiscoveryPathUnder(dir_.Sub("outer/inner"))).has_value());
  ScopedChdir cd(dir_.Sub("outer/inner"));
  auto path = resolveDevSocketPath();
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().message().starts_with("read task IPC discovery file failed: "))
      << path.error().message();
}

// The named file is used without a search, even when it cannot be read.
TEST_F(DiscoveryTest, NamedFileWinsOverSearch) {
  // A file the search would find from repo/a, so falling back to it would show up as a success.
  WriteDiscoveryFile(DiscoveryPathUnder(dir_.Sub("repo")), "/run/repo.sock");
  WriteTextFile(dir_.Sub("repo/a/.keep"), "");
  ScopedChdir cd(dir_.Sub("repo/a"));
  env_.Set("KESTROM_TASK_DISCOVERY_FILE", dir_.Sub("nope.json"));
  auto path = socketPath();
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().message().starts_with("read task IPC discovery file failed: "))
      << path.error().message();
  // The error names the path that was set, which tells the user which file to look at.
  EXPECT_NE(path.error().message().find("nope.json"), std::string::npos);
}

// An empty want_error marks a success case; otherwise want_path is not looked at.
TEST_F(DiscoveryTest, ReadSocketPathFromDiscovery) {
  struct Case {
    std::string content;
    std::string want_path;   // on success
    std::string want_error;  // exact, or prefix when it ends in ": "
  };
  // The key matches in any case, so SocketPath works. The value comes back with its spaces, yet
  // one of only white space counts as missing. null reads like an empty object, while an array, a
  // non-string path or an empty file is a parse error.
  const std::vector<Case> cases = {
      {"{\"socketPath\":\"/run/a.sock\",\"pid\":42}", "/run/a.sock", ""},
      {"  {\"socketPath\":\" /run/b.sock \"}\n", " /run/b.sock ", ""},
      {"{\"SocketPath\":\"/run/c.sock\"}", "/run/c.sock", ""},
      {"{\"socketPath\":\"  \\t \"}", "", "task IPC discovery file missing socketPath"},
      {"{}", "", "task IPC discovery file missing socketPath"},
      {"null", "", "task IPC discovery file missing socketPath"},
      {"not json", "", "parse task IPC discovery file failed: "},
      {"", "", "parse task IPC discovery file failed: "},
      {"[\"/run/a.sock\"]", "", "parse task IPC discovery file failed: "},
      {"{\"socketPath\":7}", "", "parse task IPC discovery file failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteTextFile(dir_.Sub("d.json"), c.content);
    auto path = readSocketPathFromDiscovery(dir_.Sub("d.json"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(*path, c.want_path);
    } else if (c.want_error.ends_with(": ")) {
      ASSERT_FALSE(path.has_value());
      EXPECT_TRUE(path.error().message().starts_with(c.want_error)) << path.error().message();
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), c.want_error);
    }
  }
}

// The default dial: discovery errors come back unchanged under "connect failed: ", and the
// socket named by the discovery file is the one dialled.
TEST_F(DiscoveryTest, ForwardUsesDiscoveryAndReportsItsErrors) {
  auto ignore = [](std::string_view) -> Result<void> { return {}; };

  // Nothing is found from here although discovery_file_ exists below: it lies under named/, which
  // the upward search does not visit.
  ScopedChdir cd(dir_.path());
  auto code = Forward({"x"}, ignore, ignore);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), std::string("connect failed: ") + kNotFound);

  // The file now names a socket that does not exist, so the path in the dial error proves which
  // socket was tried.
  WriteDiscoveryFile(discovery_file_, dir_.Sub("absent.sock"));
  env_.Set("KESTROM_TASK_DISCOVERY_FILE", discovery_file_);
  code = Forward({"x"}, ignore, ignore);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "connect failed: dial unix " + dir_.Sub("absent.sock") +
                                        ": connect: no such file or directory");

  kestrom::testing::FakeTaskService service;
  // The empty argument list lets the script answer any command. Exit code 3 comes back as the
  // value of a successful exchange; Forward reports an error only when the exchange itself fails.
  service.Script({}, {kestrom::testing::Stdout("hi"), kestrom::testing::End(3)});
  env_.Set("KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile());
  std::string out;
  code = Forward(
      {"x"},
      [&out](std::string_view c) -> Result<void> {
        out += c;
        return {};
      },
      ignore);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(out, "hi");
  // The default clock: decimal nanoseconds, 19 digits for present-day times.
  ASSERT_EQ(service.Requests().size(), 1u);
  // The request id is the time in nanoseconds since 1970. That number reached 19 digits in 2001
  // and keeps them for centuries, so the length check does not depend on the day the test runs.
  const std::string id = service.Requests()[0].request_id;
  EXPECT_EQ(id.size(), 19u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}

// The dial hook and the one clock are replaceable at run time.
TEST_F(DiscoveryTest, DialAndNowHooks) {
  kestrom::testing::FakeTaskService service;
  // Both hooks are process-wide, so they are saved here and put back for the tests that follow.
  auto saved_dial = dialFunc;
  auto saved_now = nowFunc;
  int dials = 0;
  // The lambda captures locals by reference and must not stay installed after this test returns.
  dialFunc = [&]() -> Result<UnixConn> {
    ++dials;
    return DialUnix(service.SocketPath(), std::chrono::seconds(5));
  };
  // 42 ns after the epoch must come out as the request id "42", without padding.
  nowFunc = [] { return TimePoint(std::chrono::nanoseconds(42)); };
  auto ignore = [](std::string_view) -> Result<void> { return {}; };
  auto code = Forward({"a"}, ignore, ignore);
  // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // hooks pointing at dead locals.
  dialFunc = saved_dial;
  nowFunc = saved_now;
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(dials, 1);
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].request_id, "42");
}

}  // namespace
}  // namespace kestrom::lr::ipc::transport
