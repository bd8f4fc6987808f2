/*
 * Runs one browser process and talks to it synchronously. Start connects the pipes; after that
 * Send writes a numbered command and calls ReadMessages until the answer with that number is in
 * received_. NextEvent searches the same queue, so events that arrive while Send waits are not
 * lost, and OpenPage depends on that for the load event. Standard error is drained by a thread of
 * its own into err_, guarded by err_mu_, so a full pipe cannot stall the browser. Teardown kills
 * the browser first and stops that thread last.
 */
#include "tests/support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/process.h"
#include "tests/support/process.h"

namespace kestrom::testing {
namespace {

// Places a descriptor well above 0-4, so the child's dup2 onto 3 and 4 cannot clobber another.
int HighFd(int fd) {
  // The copy gets the lowest free number from 10 up and is closed on exec, so other programs
  // started by the test do not inherit it and hold a pipe open. A failed copy returns -1, which
  // MakeHighPipe checks.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// With just 0, 1 and 2 open, pipe() would return 3 and 4, exactly the numbers the browser's ends
// must take in the child. Both ends are replaced in place.
bool MakeHighPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  fds[0] = HighFd(fds[0]);
  fds[1] = HighFd(fds[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

// Truncates towards zero, so 0.9 ms left counts as 0, and the result is negative once the deadline
// has passed. Callers therefore test for <= 0.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

}  // namespace

std::optional<std::string> FindChromium(std::string* why_not) {
  std::vector<std::string> candidates;
  // A path set here replaces the list instead of heading it, so a wrong one is reported rather
  // than hidden by an installed browser. An empty value counts as unset.
  if (const char* chosen = std::getenv("KESTROM_TEST_CHROMIUM"); chosen != nullptr && *chosen) {
    candidates.push_back(chosen);
  } else {
    candidates = {"/usr/lib/chromium/chromium", "/usr/lib64/chromium-browser/chromium-browser",
                  "/usr/lib/chromium-browser/chromium-browser",
                  "/Applications/Chromium.app/Contents/MacOS/Chromium"};
  }
  std::string looked;
  for (const auto& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) return path;
    looked += (looked.empty() ? "" : ", ") + path;
  }
  if (why_not != nullptr) {
    *why_not = "no Chromium installed (looked for " + looked +
               "; scripts/setup.sh installs it, KESTROM_TEST_CHROMIUM names another)";
  }
  return std::nullopt;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> HeadlessChromiumFlags(const std::string& profile_dir) {
  std::vector<std::string> flags = {"--headless=new",
                                    "--user-data-dir=" + profile_dir,
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-gpu",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--password-store=basic"};
  if (RunningAsRoot()) flags.push_back("--no-sandbox");
  return flags;
}

Chromium::Chromium() : profile_("kestrom-chromium") {}

// The order matters: the browser is reaped before the pipes close, and the reader thread is joined
// before the members it uses go away. The profile is a member, so it is removed after this body,
// when the browser no longer runs.
Chromium::~Chromium() {
  Kill();
  CloseFd(commands_fd_);
  CloseFd(answers_fd_);
  StopStderr();
}

Result<void> Chromium::Start(const std::string& binary, const ChromiumOptions& options) {
  if (pid_ > 0) return Fail("start chromium: already running");
  // Without this, writing a command to a browser that has died would end the test process with
  // SIGPIPE; now write fails and Send returns an error.
  IgnoreSigpipeOnce();
  int commands[2], answers[2], err[2];
  if (!MakeHighPipe(commands) || !MakeHighPipe(answers) || !MakeHighPipe(err) ||
      !MakeHighPipe(err_stop_)) {
    return Fail(std::string("start chromium: pipe: ") + std::strerror(errno));
  }

  std::vector<std::string> args = HeadlessChromiumFlags(ProfileDir());
  args.push_back("--remote-debugging-pipe");
  if (!options.extensions.empty()) {
    std::string list;
    // Directories /a and /b become the single flag --load-extension=/a,/b.
    for (const auto& dir : options.extensions) list += (list.empty() ? "" : ",") + dir;
    args.push_back("--load-extension=" + list);
  }
  for (const auto& flag : options.extra_flags) args.push_back(flag);
  args.push_back("about:blank");
  ProcessSpec browser;
  browser.env = options.env;

  // Its own group, so that killing it takes its helper processes along; default SIGPIPE.
  StartOptions start;
  // The child gets the read end of commands as 3 and the write end of answers as 4; the opposite
  // ends stay with this process.
  start.fds = {ChildFd::DevNull(0), ChildFd::DevNull(1), ChildFd::From(err[1], 2),
               ChildFd::From(commands[0], 3), ChildFd::From(answers[1], 4)};
  start.env = BuildEnvironment(browser);
  start.own_process_group = true;
  // The child's ends are closed here right after the start. While this process held the write end
  // of answers, read would never report end of file, and a browser that had exited would look
  // merely slow.
  const auto started = StartChild(binary, args, start);
  ::close(commands[0]);
  ::close(answers[1]);
  ::close(err[1]);
  // Stored before the result is checked, so the destructor also closes them after a failed start.
  commands_fd_ = commands[1];
  answers_fd_ = answers[0];
  err_fd_ = err[0];
  if (!started) {
    pid_ = -1;
    return Fail("start " + binary + ": " + std::strerror(started.error().errnum));
  }
  pid_ = *started;
  // End of file alone cannot end this thread, because a helper process may keep standard error
  // open after the browser is gone. The second pipe lets StopStderr wake it at any time.
  err_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{err_fd_, POLLIN, 0}, {err_stop_[0], POLLIN, 0}};
      // After EINTR the fresh entries still hold zero revents, so the checks below fall through to
      // another poll.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(err_fd_, buf, sizeof(buf));
      if (n <= 0) return;
      // Locked for the append alone and not during poll or read, so Stderr() never waits for the
      // browser to write.
      std::lock_guard lock(err_mu_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
  });
  return {};
}

Result<void> Chromium::ReadMessages(std::chrono::steady_clock::time_point deadline, bool want_one) {
  char buf[65536];
  for (;;) {
    bool got_one = false;
    // Queues each complete message and keeps the unfinished rest: from {a} NUL {b} NUL {c, two
    // messages go to received_ and "{c" stays in pending_ until more bytes arrive.
    for (auto nul = pending_.find('\0'); nul != std::string::npos; nul = pending_.find('\0')) {
      auto message = Decode(std::string_view(pending_).substr(0, nul));
      // The view passed to Decode points into pending_, so erasing has to wait until decoding is
      // done. It comes before the error check so that an unreadable message is not met again on
      // the next call.
      pending_.erase(0, nul + 1);
      if (!message) return Fail("unreadable DevTools message: " + message.error().message());
      received_.push_back(std::move(*message));
      got_one = true;
    }
    if (got_one && want_one) return {};
    const auto left = Left(deadline);
    if (left.count() <= 0) return Fail("no answer in time");
    pollfd p{answers_fd_, POLLIN, 0};
    // The extra millisecond makes up for the truncation in Left: with 4.7 ms to go, poll waits 5
    // ms rather than waking early and spinning. A timeout or EINTR returns to the deadline check
    // above.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::read(answers_fd_, buf, sizeof(buf));
    if (n == 0) return Fail("the browser closed its DevTools pipe");
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Result<Json> Chromium::Send(std::string_view method, const Json& params,
                            std::string_view session_id, std::chrono::milliseconds timeout) {
  const std::string name(method);
  if (commands_fd_ < 0) return Fail(name + ": the browser is not running");
  // Numbers start at 1 and are not reused, so a late answer to a command that timed out cannot be
  // taken for this one's.
  const int id = ++next_id_;
  Json command = Json::object();
  command["id"] = id;
  command["method"] = name;
  command["params"] = params;
  if (!session_id.empty()) command["sessionId"] = std::string(session_id);
  std::string bytes = EncodeCompact(command);
  bytes.push_back('\0');
  // A pipe may accept part of a long command, so the rest is written until nothing is left,
  // including the closing NUL. The timeout starts after this loop.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(commands_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(name + ": write: " + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      const Json* got = FindKey(*it, "id");
      // Events carry no id, so they are passed over and stay queued for NextEvent.
      if (got == nullptr || !got->is_number_integer() || got->get<int>() != id) continue;
      Json answer = std::move(*it);
      received_.erase(it);
      if (const Json* error = FindKey(answer, "error"); error != nullptr) {
        // When the error has no message, its whole JSON text is used instead.
        return Fail(name + ": " + error->value("message", EncodeCompact(*error)));
      }
      const Json* result = FindKey(answer, "result");
      return result != nullptr ? *result : Json::object();
    }
    if (auto more = ReadMessages(deadline, true); !more) return Wrap(more.error(), name);
  }
}

Result<Json> Chromium::NextEvent(std::string_view method, std::string_view session_id,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      // Answers have no "method" and read as "", so they do not match a named event. The search
      // runs from the oldest message, and an event that arrived before this call counts too.
      if (it->value("method", "") != method) continue;
      if (!session_id.empty() && it->value("sessionId", "") != session_id) continue;
      Json event = std::move(*it);
      received_.erase(it);
      return event;
    }
    if (auto more = ReadMessages(deadline, true); !more) {
      return Wrap(more.error(), "wait for " + std::string(method));
    }
  }
}

Result<std::string> Chromium::Attach(std::string_view target_id) {
  auto attached =
      Send("Target.attachToTarget", Json{{"targetId", std::string(target_id)}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  return attached->value("sessionId", "");
}

Result<std::string> Chromium::OpenPage(std::string_view url) {
  // Attached first and navigated after, so the load event cannot pass unseen.
  auto created = Send("Target.createTarget", Json{{"url", "about:blank"}});
  if (!created) return std::unexpected(created.error());
  auto session = Attach(created->value("targetId", ""));
  if (!session) return session;
  // Page events are sent only after this command; without it the wait for the load event would run
  // into its timeout.
  if (auto enabled = Send("Page.enable", Json::object(), *session); !enabled) {
    return std::unexpected(enabled.error());
  }
  auto navigated = Send("Page.navigate", Json{{"url", std::string(url)}}, *session);
  if (!navigated) return std::unexpected(navigated.error());
  // A navigation that fails, for example on an unreachable host, still gets a normal answer, with
  // the reason in errorText.
  if (const auto failed = navigated->value("errorText", ""); !failed.empty()) {
    return Fail("open " + std::string(url) + ": " + failed);
  }
  if (auto loaded = NextEvent("Page.loadEventFired", *session); !loaded) {
    return std::unexpected(loaded.error());
  }
  return session;
}

Result<Json> Chromium::Evaluate(std::string_view session_id, std::string_view expression,
                                std::chrono::milliseconds timeout) {
  auto answer = Send(
      "Runtime.evaluate",
      Json{
          {"expression", std::string(expression)}, {"awaitPromise", true}, {"returnByValue", true}},
      session_id, timeout);
  if (!answer) return std::unexpected(answer.error());
  // Code that throws still gives a successful protocol answer, so the exception has to be looked
  // for here. The error text is the exception's description if present, else the general text,
  // else "exception".
  if (const Json* thrown = FindKey(*answer, "exceptionDetails"); thrown != nullptr) {
    std::string text = thrown->value("text", "exception");
    if (const Json* exception = FindKey(*thrown, "exception"); exception != nullptr) {
      text = exception->value("description", text);
    }
    return Fail("evaluate: " + text);
  }
  // Send has already removed the outer "result"; this inner one describes the value. It has no
  // "value" for undefined, which becomes null.
  const Json* result = FindKey(*answer, "result");
  if (result == nullptr) return Json(nullptr);
  const Json* value = FindKey(*result, "value");
  return value != nullptr ? *value : Json(nullptr);
}

std::string Chromium::Stderr() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

int Chromium::Close(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // The browser may close the pipe before it answers; either way it is on its way out.
  (void)Send("Browser.close", Json::object(), {}, timeout);
  // The command and the wait each get the full timeout, so with the default of 10 seconds about 20
  // can pass before the kill.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the browser still runs. Once it is reaped, pid_ is cleared so that a
    // later Kill cannot signal a reused number; an end by signal is reported as -1.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 || Left(deadline).count() <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return -1;
}

void Chromium::Kill() {
  // The negative number below addresses the process group, whose ID equals pid_ because Start asks
  // for a group of its own. The blocking wait then reaps the browser, and clearing pid_ makes a
  // second call do nothing.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Chromium::StopStderr() {
  if (err_reader_.joinable()) {
    // The value does not matter, since the reader only checks whether the stop pipe is ready. Its
    // descriptors are closed after the join, because until then the thread may be polling them.
    const char byte = 0;
    (void)!::write(err_stop_[1], &byte, 1);
    err_reader_.join();
  }
  CloseFd(err_fd_);
  CloseFd(err_stop_[0]);
  CloseFd(err_stop_[1]);
}

}  // namespace kestrom::testing
