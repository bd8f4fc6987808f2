// Installation from the build tree: the prefix and DESTDIR decide where everything lands, and
// every program, completion script and man page is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace kestrom::testing {
namespace {

using ::testing::HasSubstr;

// Runs the install step of the existing build and inspects the result. DESTDIR goes in front of
// the absolute prefix, so the files land in <stage>/opt/kestrom and the machine's real /opt is
// left alone.
TEST(InstallTest, PrefixAndDestdirPlaceProgramsCompletionsAndManPages) {
  const std::string lr = LrBinary();
  TempDir stage("kestrom-install-test");
  ProcessSpec proc;
  // cmake --install needs the top of the build tree, so this relies on kestrom-lr being built
  // directly there.
  proc.argv = {"cmake", "--install", lr.substr(0, lr.rfind('/')), "--prefix", "/opt/kestrom"};
  proc.env["DESTDIR"] = stage.path();
  proc.timeout = std::chrono::seconds(120);
  RunResult r = RunProcess(proc);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);

  const std::string root = stage.path() + "/opt/kestrom";
  for (const char* program : {"kestrom-lr", "kestrom-manager", "kestrom-task-sim"}) {
    SCOPED_TRACE(program);
    struct stat st{};
    // Fatal, because st holds no file data when stat fails and the mode check below would mean
    // nothing.
    ASSERT_EQ(::stat((root + "/bin/" + program).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0);
  }
  const struct {
    std::string file;
    std::string marker;
  } files[] = {
      {"share/bash-completion/completions/kestrom-lr", "complete -o default -F"},
      {"share/zsh/site-functions/_kestrom-lr", "#compdef kestrom-lr"},
      {"share/fish/vendor_completions.d/kestrom-lr.fish", "complete -c kestrom-lr"},
      {"share/man/man1/kestrom-lr.1", ".TH"},
      {"share/man/man1/kestrom-manager.1", ".TH"},
      {"share/man/man1/kestrom-task-sim.1", ".TH"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    // Looking for a marker shows that the right kind of content is at each path, which an empty or
    // swapped file would not pass.
    EXPECT_THAT(ReadTextFile(root + "/" + f.file), HasSubstr(f.marker));
  }
}

}  // namespace
}  // namespace kestrom::testing
