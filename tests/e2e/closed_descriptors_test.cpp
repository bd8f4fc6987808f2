// Both programs started with some of descriptors 0, 1 and 2 closed, as a parent process may
// leave them: each must run as if they were /dev/null, and nothing it opens may take their place.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "common/json.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {
namespace {

// A shell closes the descriptors (redirections such as ">&-") and then becomes the program.
RunResult RunWithClosed(const LrSandbox& box, const std::string& redirections,
                        std::vector<std::string> argv, const EnvOverrides& env = {}) {
  ProcessSpec proc;
  proc.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections};
  proc.argv.insert(proc.argv.end(), argv.begin(), argv.end());
  proc.cwd = box.Workspace();
  proc.env = box.BaseEnv();
  for (const auto& [name, value] : env) proc.env[name] = value;
  // A program that waits on a closed input would otherwise hold the suite up.
  proc.timeout = std::chrono::seconds(10);
  return RunProcess(proc);
}

TEST(ClosedDescriptorsTest, LrRunsAsIfClosedDescriptorsWereDevNull) {
  for (const std::string redirections : {">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirections);
    LrSandbox box;
    ASSERT_TRUE(box.InitGitRepo(box.Workspace(), true));
    auto r = RunWithClosed(box, redirections,
                           {LrBinary(), "mission", "create", "--lr-agent-session-id", "lr-1",
                            "--description", "closed", "--json"},
                           {{"KESTROM_LR_TEST_MODE", "1"}});
    // The result went to /dev/null; the mission exists, so the run succeeded.
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    auto index = TryReadTextFile(box.StateDir() + "/session-missions.json");
    ASSERT_TRUE(index);
    EXPECT_TRUE(IsValidJson(*index)) << *index;
    EXPECT_EQ(index->find("\"success\""), std::string::npos) << *index;
  }
}

// Plays the task service for one exchange: answers with a stdout chunk and exit code 3, then
// keeps everything else the client sends until it hangs up.
class OneExchangeService {
 public:
  explicit OneExchangeService(const TempDir& dir) : socket_(dir.Sub("task.sock")) {
    discovery_ = dir.Sub("discovery.json");
    WriteDiscoveryFile(discovery_, socket_);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    server_ = std::thread([this] { Serve(); });
  }
  ~OneExchangeService() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(listen_fd_);
  }
  const std::string& DiscoveryFile() const { return discovery_; }
  // What the client sent after its request line, once it has hung up.
  std::string AfterRequest() {
    if (server_.joinable()) server_.join();
    return after_;
  }

 private:
  void Serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while (got.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    const auto lf = got.find('\n');
    if (lf != std::string::npos) {
      auto request = Decode(got.substr(0, lf));
      const std::string rid = request ? request->value("requestId", "") : "";
      const std::string events = R"({"type":"stdout","requestId":")" + rid +
                                 R"(","chunk":"relayed\n"})"
                                 "\n"
                                 R"({"type":"end","requestId":")" +
                                 rid +
                                 R"(","exitCode":3})"
                                 "\n";
      (void)!::write(fd, events.data(), events.size());
      after_ = got.substr(lf + 1);
      while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        after_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  std::string socket_;
  std::string discovery_;
  int listen_fd_ = -1;
  std::thread server_;
  std::string after_;
};

TEST(ClosedDescriptorsTest, ManagerOutputNeverReachesTheTaskServiceConnection) {
  LrSandbox box;
  TempDir dir("kclosed");
  OneExchangeService service(dir);
  auto r = RunWithClosed(box, ">&-", {ManagerBinary(), "task", "list"},
                         {{"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()}});
  EXPECT_EQ(r.exit_code, 3) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service.AfterRequest(), "");
}

TEST(ClosedDescriptorsTest, HostWithClosedInputSeesItsEnd) {
  LrSandbox box;
  auto r = RunWithClosed(box, "<&-", {ManagerBinary(), KESTROM_ALLOWED_ORIGIN_1});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kestrom::testing
