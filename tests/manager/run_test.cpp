// The manager's entry in process, for what the real binary cannot be made to show.
#include "kestrom-manager/run.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrom-manager/resolve.h"
#include "tests/support/scoped_env.h"

namespace kestrom::manager {
namespace {

TEST(ManagerRunTest, UnknownHomeDirectoryFailsTheUserDataRoute) {
  testing::ScopedEnv env(testing::CleanTransportEnv());
  env.Set("KESTROM_APP_CHANNEL", "stable");
  const HomeDirFunc saved = homeDirFunc;
  homeDirFunc = [] { return std::string(); };
  std::string out, err;
  const int status = run(
      {"task", "list"},
      [&](std::string_view d) -> Result<void> {
        out.append(d);
        return {};
      },
      [&](std::string_view d) -> Result<void> {
        err.append(d);
        return {};
      });
  homeDirFunc = saved;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "resolve non-dev socket path failed (channel=stable): cannot determine home "
            "directory: UserHomeDir failed and $HOME is unset\n");
}

}  // namespace
}  // namespace kestrom::manager
