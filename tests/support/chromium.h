// A real headless Chromium for end-to-end tests: finding the binary, the flags of a quiet run
// with a private temporary profile, and the DevTools protocol on a pipe (commands on the
// browser's descriptor 3, answers on 4, each one JSON text ended by a NUL byte).
//
//   std::string why;
//   auto binary = FindChromium(&why);
//   if (!binary) KESTROM_SKIP_WITHOUT_TOOL() << why;  // tests/support/suite_requirements.h
//   Chromium browser;  // makes the profile; files can be put into it before Start
//   ASSERT_TRUE(browser.Start(*binary)) << ...;
//   auto page = browser.OpenPage("file:///tmp/report.html");
//   auto title = browser.Evaluate(*page, "document.title");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {

// The Chromium binary to run: $KESTROM_TEST_CHROMIUM when set, else the first executable of the
// usual install paths. Debian's /usr/bin/chromium is a launcher script that adds flags of its
// own, so the real binary under /usr/lib/chromium is tried first. nullopt when there is none,
// with *why_not (when given) saying what was looked for.
std::optional<std::string> FindChromium(std::string* why_not = nullptr);

// Chromium refuses to start as root unless its sandbox is turned off.
bool RunningAsRoot();

// A headless run on profile_dir with nothing beyond the page: no first-run or default-browser
// prompts, GPU, background networking, component updates, sync or desktop keyring;
// --no-sandbox only when RunningAsRoot().
std::vector<std::string> HeadlessChromiumFlags(const std::string& profile_dir);

struct ChromiumOptions {
  // Unpacked extension directories, loaded with --load-extension.
  std::vector<std::string> extensions;
  // Further flags, after the standard ones.
  std::vector<std::string> extra_flags;
  // Environment overrides: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
};

// One browser. Not thread-safe: one test thread drives it.
class Chromium {
 public:
  // Creates the temporary profile directory; nothing runs yet.
  Chromium();
  // Kills the browser's process group when it still runs and removes the profile.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The --user-data-dir of the run. Chromium on Linux reads native-messaging host manifests
  // from <profile>/NativeMessagingHosts/<name>.json.
  const std::string& ProfileDir() const { return profile_.path(); }

  // Starts binary headless on about:blank in its own process group, standard output to
  // /dev/null, standard error collected (see Stderr).
  Result<void> Start(const std::string& binary, const ChromiumOptions& options = {});

  // The browser process; -1 before Start and after it has ended.
  pid_t Pid() const { return pid_; }

  // Sends one DevTools command (to the browser target when session_id is empty) and returns its
  // "result" object. Errors: the protocol's ("<method>: <message>"), the browser ending or
  // timeout passing ("<method>: ..."). Events that arrive meanwhile are kept for NextEvent.
  Result<Json> Send(std::string_view method, const Json& params = Json::object(),
                    std::string_view session_id = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The first kept or arriving event named method ({"method", "params", "sessionId"}), of the
  // given session when session_id is not empty, removed from the kept ones; an error when none
  // comes within timeout.
  Result<Json> NextEvent(std::string_view method, std::string_view session_id = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Target.attachToTarget with flatten: the session id for Send and Evaluate.
  Result<std::string> Attach(std::string_view target_id);

  // A new page target, attached, that has loaded url (its load event has fired): its session id.
  Result<std::string> OpenPage(std::string_view url);

  // Runtime.evaluate in the session with awaitPromise and returnByValue: the value (null for
  // undefined). An exception thrown by the code is the error "evaluate: <its description>".
  Result<Json> Evaluate(std::string_view session_id, std::string_view expression,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything written so far on the browser's standard error, which its child processes
  // (native-messaging hosts included) share.
  std::string Stderr() const;

  // Asks the browser to close (Browser.close) and waits up to timeout for it to exit; after that
  // its process group is killed. Returns the exit status, -1 when it had to be killed or was
  // not running.
  int Close(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Result<void> ReadMessages(std::chrono::steady_clock::time_point deadline, bool want_one);
  void Kill();
  void StopStderr();

  TempDir profile_;
  pid_t pid_ = -1;
  int commands_fd_ = -1;  // our end of the browser's descriptor 3
  int answers_fd_ = -1;   // our end of its descriptor 4
  int next_id_ = 0;
  std::string pending_;  // bytes after the last NUL read
  std::deque<Json> received_;

  mutable std::mutex err_mu_;
  std::string err_;
  int err_fd_ = -1;
  int err_stop_[2] = {-1, -1};
  std::thread err_reader_;
};

}  // namespace kestrom::testing
