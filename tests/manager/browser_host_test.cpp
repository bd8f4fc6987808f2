// The native-messaging host started by a real headless Chromium, the way the browser runs it:
// two unpacked test extensions (one whose origin the host allows, one it refuses) call the host
// from their service workers, driven through the DevTools protocol. The host is a build of its
// own with the test extension's origin (see tests/CMakeLists.txt). Skipped without Chromium.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/chromium.h"
#include "tests/support/suite_requirements.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace kestrom::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHostName = "com.kestrom.manager";
const std::string kAllowedId = KESTROM_BROWSER_TEST_ALLOWED_ID;
const std::string kRefusedId = KESTROM_BROWSER_TEST_REFUSED_ID;

std::string HostBinary() {
  char real[PATH_MAX];
  return ::realpath(KESTROM_BROWSER_HOST_BIN, real) != nullptr ? real : KESTROM_BROWSER_HOST_BIN;
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state, [1] the parent.
std::vector<std::string> StatFields(pid_t pid) {
  auto stat = TryReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  // A process that is just ending can give an empty or cut file.
  if (!stat) return {};
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return {};
  std::istringstream rest(stat->substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Host processes the browser started: its children running the host binary.
std::vector<pid_t> HostsOf(pid_t browser) {
  std::vector<pid_t> hosts;
  const std::string host = HostBinary();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return hosts;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0) continue;
    const auto fields = StatFields(pid);
    if (fields.size() < 2 || fields[0] == "Z" || std::stoi(fields[1]) != browser) continue;
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof(exe) - 1);
    if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == host) hosts.push_back(pid);
  }
  ::closedir(proc);
  return hosts;
}

// How a host process ended, watched from outside: it is not the test's child while the browser
// runs. A zombie counts as ended; its status (128 + the signal for a killed one) is read while it
// is one.
struct Ending {
  bool ended = false;
  Clock::duration after{};
  std::optional<int> status;
};

Ending WatchEnd(pid_t pid, Clock::time_point since, Clock::duration limit) {
  Ending ending;
  while (Clock::now() - since < limit) {
    const auto fields = StatFields(pid);
    if (fields.empty() || fields[0] == "Z" || fields[0] == "X") {
      ending.ended = true;
      ending.after = Clock::now() - since;
      // Field 52 of stat is the exit status in waitpid's form.
      if (fields.size() >= 50 && fields[0] == "Z") {
        const int raw = std::stoi(fields[49]);
        ending.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      return ending;
    }
    std::this_thread::sleep_for(1ms);
  }
  ending.after = Clock::now() - since;
  return ending;
}

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// One browser per test with both extensions loaded and their workers attached.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const auto binary = FindChromium(&why);
    if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why;
    // A host the browser leaves behind becomes the test's child, so its end can be seen.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<std::string> extensions;
    for (const auto& [name, id] : {std::pair{"allowed", kAllowedId}, {"refused", kRefusedId}}) {
      const std::string dir = files_.Sub(name);
      std::string key = ReadTextFile(SourceDir() + "/tests/manager/browser/" + name + ".key");
      while (!key.empty() && key.back() == '\n') key.pop_back();
      Json manifest = {{"manifest_version", 3},
                       {"name", std::string("kestrom host test, ") + name},
                       {"version", "1"},
                       {"key", key},
                       {"permissions", {"nativeMessaging"}},
                       {"background", {{"service_worker", "worker.js"}}}};
      WriteTextFile(dir + "/manifest.json", EncodeIndent(manifest));
      WriteTextFile(dir + "/worker.js",
                    ReadTextFile(SourceDir() + "/tests/manager/browser/worker.js"));
      extensions.push_back(dir);
    }
    // Chromium checks the manifest's list before it starts the host, the host its own after:
    // both extensions may start it, only one is allowed by it.
    Json host_manifest = {
        {"name", std::string(kHostName)},
        {"description", "kestrom-manager under test"},
        {"path", HostBinary()},
        {"type", "stdio"},
        {"allowed_origins",
         {"chrome-extension://" + kAllowedId + "/", "chrome-extension://" + kRefusedId + "/"}}};
    WriteTextFile(
        browser_.ProfileDir() + "/NativeMessagingHosts/" + std::string(kHostName) + ".json",
        EncodeIndent(host_manifest));

    auto started = browser_.Start(*binary, {.extensions = extensions});
    ASSERT_TRUE(started) << started.error().message();
    allowed_ = AttachWorker(kAllowedId);
    refused_ = AttachWorker(kRefusedId);
  }

  void TearDown() override {
    if (browser_.Pid() > 0) browser_.Close();
    // Hosts and browser helpers that were handed to the test end as its zombies.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The session of the extension's service worker, once its script has run (the target can
  // appear before).
  std::string AttachWorker(const std::string& id) {
    const auto deadline = Clock::now() + 30s;
    std::string session;
    while (Clock::now() < deadline) {
      if (session.empty()) {
        auto targets = browser_.Send("Target.getTargets");
        if (!targets) break;
        for (const auto& target : targets->value("targetInfos", Json::array())) {
          if (target.value("type", "") == "service_worker" &&
              target.value("url", "").starts_with("chrome-extension://" + id + "/")) {
            auto attached = browser_.Attach(target.value("targetId", ""));
            if (attached) session = *attached;
          }
        }
      }
      if (!session.empty()) {
        auto ready = browser_.Evaluate(session, "globalThis.testDriverReady === true");
        if (ready && *ready == Json(true)) return session;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no service worker of extension " << id << "\n" << browser_.Stderr();
    return session;
  }

  Json Eval(const std::string& session, const std::string& code) {
    auto value = browser_.Evaluate(session, code, 120s);
    EXPECT_TRUE(value) << code << ": " << value.error().message() << "\n" << browser_.Stderr();
    return value ? *value : Json();
  }

  // The one host the allowed extension's port started.
  pid_t PortHost() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto hosts = HostsOf(browser_.Pid());
      if (hosts.size() == 1) return hosts[0];
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no single host running";
    return -1;
  }

  // The host writes nothing on standard error (the browser's) unless it fails.
  void ExpectNoHostError() {
    const std::string err = browser_.Stderr();
    for (const std::string_view sign : {"native messaging", "Kestrom", "read: "}) {
      EXPECT_EQ(err.find(sign), std::string::npos) << err;
    }
  }

  TempDir files_{"kbrowser"};
  Chromium browser_;
  std::string allowed_;
  std::string refused_;
};

// Nothing can be relayed on this platform, so the host keeps trying to reach the desktop app
// once a second; the port stays open all the while, and the host ends as soon as the
// extension lets go of it.
TEST_F(BrowserHostTest, AllowedPortStaysOpenWhileTheHostRetriesAndClosesItPromptly) {
  ASSERT_EQ(Eval(allowed_, "openPort()"), Json(true));
  const pid_t host = PortHost();
  ASSERT_GT(host, 0);
  std::this_thread::sleep_for(2500ms);  // two retries and more
  EXPECT_EQ(EncodeCompact(Eval(allowed_, "portState()")),
            R"({"open":true,"closed":null,"messages":0})");
  ASSERT_FALSE(WatchEnd(host, Clock::now(), 0ms).ended) << "the host ended early";

  const auto disconnected = Clock::now();
  ASSERT_EQ(Eval(allowed_, "disconnectPort()"), Json(true));
  const Ending ending = WatchEnd(host, disconnected, 2s);
  ASSERT_TRUE(ending.ended) << "the host outlived its port";
  EXPECT_LT(ending.after, 200ms) << Millis(ending.after);
  if (ending.status) {
    EXPECT_EQ(*ending.status, 0);
  }
  ExpectNoHostError();
}

// Every refusal arrives as the refusal object, whether the host was started for one message or
// for a port with a message posted at once, four starts at a time.
TEST_F(BrowserHostTest, RefusedOriginGetsTheRefusalEveryTime) {
  for (const std::string call : {"refusedBySend(50, 4)", "refusedByConnect(50, 4)"}) {
    SCOPED_TRACE(call);
    const Json outcome = Eval(refused_, call);
    EXPECT_EQ(outcome.value("calls", 0), 200);
    EXPECT_EQ(outcome.value("wrong", -1), 0)
        << EncodeCompact(outcome.value("examples", Json::array()));
  }
  ExpectNoHostError();
}

// Messages the host cannot relay here are read and dropped, however large or deep; none ends it.
TEST_F(BrowserHostTest, LargeAndDeepMessagesKeepThePortOpen) {
  ASSERT_EQ(Eval(allowed_, "openPort()"), Json(true));
  const pid_t host = PortHost();
  ASSERT_GT(host, 0);
  for (const std::string kind : {"1 MiB", "10 MiB", "2,000 levels"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Eval(allowed_, "post('" + kind + "').open"), Json(true));
  }
  // Long enough for the host to have read and checked everything.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(EncodeCompact(Eval(allowed_, "portState()")),
            R"({"open":true,"closed":null,"messages":0})");
  EXPECT_FALSE(WatchEnd(host, Clock::now(), 0ms).ended) << browser_.Stderr();
  ExpectNoHostError();
}

// The browser closes its hosts' input when it closes; the host must end by itself at once, well
// before the browser would kill it.
TEST_F(BrowserHostTest, ClosingTheBrowserLeavesNoHostRunning) {
  ASSERT_EQ(Eval(allowed_, "openPort()"), Json(true));
  const pid_t host = PortHost();
  ASSERT_GT(host, 0);
  const auto closing = Clock::now();
  EXPECT_EQ(browser_.Close(), 0) << browser_.Stderr();
  // What matters is that the host ends once its input closes, not how soon a loaded machine
  // schedules it: the limit only keeps a host that never ends from hanging the test.
  const Ending ending = WatchEnd(host, closing, 30s);
  ASSERT_TRUE(ending.ended) << "host " << host << " still runs " << Millis(ending.after)
                            << " after the browser closed";
  if (ending.status) {
    EXPECT_EQ(*ending.status, 0);
  }
  ExpectNoHostError();
}

}  // namespace
}  // namespace kestrom::testing
