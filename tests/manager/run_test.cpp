// The manager's entry in process, for what the real binary cannot be made to show.
#include "kestrom-manager/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/timeutil.h"
#include "common/unix_socket.h"
#include "kestrom-manager/forward.h"
#include "kestrom-manager/resolve.h"
#include "tests/support/clock.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/scoped_env.h"

namespace kestrom::manager {
namespace {

TEST(ManagerRunTest, UnknownHomeDirectoryFailsTheUserDataRoute) {
  testing::ScopedEnv env(testing::CleanTransportEnv());
  // This channel takes the route through the home directory, which is where the replaced
  // homeDirFunc has its effect.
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
  // The hook is global, so it is put back as soon as run returns.
  homeDirFunc = saved;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "resolve non-dev socket path failed (channel=stable): cannot determine home "
            "directory: UserHomeDir failed and $HOME is unset\n");
}

// The manager's request ids come from the one clock, as kestrom-lr's do.
TEST(ManagerForwardInProcessTest, RequestIdFollowsTheClock) {
  testing::FakeTaskService service;
  const ResolveFunc saved = resolveFunc;
  // The hook refers to the local service, so it must be restored before the service goes out of
  // scope.
  resolveFunc = [&]() -> Result<socketResolution> {
    socketResolution r;
    r.socketPath = service.SocketPath();
    r.dial = [&] { return DialUnix(service.SocketPath(), std::chrono::seconds(5)); };
    return r;
  };
  auto ignore = [](std::string_view) -> Result<void> { return {}; };
  Result<int> code = 0;
  {
    // The clock is fixed only inside this block, around Forward. The id is the full nanosecond
    // count in decimal; the final 42 would be lost if the time were cut to microseconds or
    // milliseconds.
    testing::FixedClock clock(TimePoint(std::chrono::nanoseconds(1798000798000000042)));
    code = Forward({"task", "list"}, ignore, ignore);
  }
  // Restoring comes before the ASSERTs, since a failed one leaves the test at once and later tests
  // would meet the replaced hook.
  resolveFunc = saved;
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].request_id, "1798000798000000042");
}

}  // namespace
}  // namespace kestrom::manager
