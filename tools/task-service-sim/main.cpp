// kestrom-task-sim: a stand-in for the desktop app's task service, so the LR tools can be
// watched driving a whole mission without the desktop app. It listens on a Unix socket,
// publishes the socket in a development discovery file and plays a scripted child agent.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/build_config.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/syscall.h"
#include "common/task_protocol.h"
#include "tools/task-service-sim/exchange.h"
#include "tools/task-service-sim/listener.h"
#include "tools/task-service-sim/scripted_service.h"

namespace {

using namespace kestrom;

constexpr const char* kUsage =
    R"(Usage: kestrom-task-sim [options]

Serves a simulated desktop task service on a Unix socket and plays a scripted child agent,
so that kestrom-lr and kestrom-manager can be run end to end without the desktop app.
Once it listens it prints the environment to set on standard output; it logs every request
on standard error and stops cleanly on SIGINT or SIGTERM.

Options:
  --socket PATH           listen on PATH (default: task.sock in a new private directory)
  --channel NAME          listen on the release-channel socket of NAME instead
                          ($TMPDIR/kestrom-sockets/kestrom-task-NAME.sock)
  --discovery-file PATH   write the development discovery file at PATH
                          (default: task-ipc.json in the private directory)
  --model KEY             model key the sessions report (default: sim-model)
  --lr-agent-session ID   session that stands for the LR Agent (default: lr-sim-agent)
  --fail-first-test N     the first test round of milestone N reports a failure
  --fail-tests N          every test round of milestone N reports a failure (its fix
                          budget runs out)
  --fail-test-rounds N:K  the first K test rounds of milestone N report a failure,
                          counted over all of its child tasks (a retried milestone
                          with a new task goes on counting)
  --fail-review N[:K]     the first K (default 1) review rounds of milestone N report
                          a blocking finding
  --hold PHASE            the child does not answer messages of PHASE (PLANNING,
                          IMPLEMENTING, FIXING, SUMMARIZING, test, review, visual or
                          all) until SIGUSR1 releases the answers held so far;
                          may be repeated
  --never-answer          accept every connection and never answer it (a desktop
                          app that hangs); connections stay open until the stop
  --no-files              children do not write work files into the workspace
  -h, --help              show this help
  --version               show the version

Signals: SIGINT, SIGTERM and SIGHUP stop it. SIGUSR1 releases the held answers.
SIGUSR2 forgets every task but the LR Agent's session, as a restarted desktop app would.
)";

// The socket and channel fields exclude each other; with both empty, Run puts the socket into a
// private directory. The service part is passed on to ScriptedService as it is.
struct Options {
  std::string socket;
  std::string channel;
  std::string discovery_file;
  bool never_answer = false;
  sim::ServiceOptions service;
};

// Written by OnSignal and polled by Run, which also passes the read end to ServeConnection. Run
// does not drain it, so one stop signal keeps it readable: an exchange in progress is abandoned
// and the next poll then ends the main loop.
int stop_pipe[2] = {-1, -1};
// The control signals, kept apart from the stop pipe so that they never abandon an exchange.
int control_pipe[2] = {-1, -1};
constexpr char kReleaseByte = 'r';
constexpr char kForgetByte = 'f';

void OnSignal(int) {
  const char byte = 1;
  // Nothing else is safe here; the main loop does the shutdown.
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

// Maps the signal to one byte, because the work itself changes service state and must run in the
// main loop instead of inside a handler.
void OnControl(int sig) {
  const char byte = sig == SIGUSR1 ? kReleaseByte : kForgetByte;
  [[maybe_unused]] ssize_t n = ::write(control_pipe[1], &byte, 1);
}

Result<void> InstallSignals() {
  // Both pipes must exist before the handlers are installed, or an early signal would write to
  // descriptor -1. The write ends are non-blocking so that a full pipe drops a byte instead of
  // blocking the handler.
  for (int* p : {stop_pipe, control_pipe}) {
    if (::pipe(p) != 0) return Failf("pipe: {}", SystemErrorText(errno));
    for (int i : {0, 1}) ::fcntl(p[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // The three stop signals share one handler and are not told apart later. SIGPIPE is ignored
  // below, so writing to a client that has hung up yields an EPIPE error instead of ending the
  // process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  struct sigaction control{};
  control.sa_handler = OnControl;
  sigemptyset(&control.sa_mask);
  for (int sig : {SIGUSR1, SIGUSR2}) ::sigaction(sig, &control, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

// "N" or "N:K" with N >= 0 and K >= 1; K is default_rounds when absent.
std::optional<std::pair<int, int>> ParseMilestoneRounds(const std::string& text,
                                                        std::optional<int> default_rounds) {
  // Accepts a part only when from_chars consumes all of it, so "", "3x" and numbers too large for
  // int give nullopt, as does a value below min.
  auto number = [](std::string_view part, int min) -> std::optional<int> {
    int n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < min) {
      return std::nullopt;
    }
    return n;
  };
  // Without a colon, substr(0, npos) is the whole text. "3:2" gives {3, 2}; "3" gives {3, 1} when
  // the default is 1 and is refused when there is none; "3:" and "3:0" are refused by the check on
  // K.
  const auto colon = text.find(':');
  auto n = number(std::string_view(text).substr(0, colon), 0);
  if (!n) return std::nullopt;
  if (colon == std::string::npos) {
    if (!default_rounds) return std::nullopt;
    return std::pair{*n, *default_rounds};
  }
  auto k = number(std::string_view(text).substr(colon + 1), 1);
  if (!k) return std::nullopt;
  return std::pair{*n, *k};
}

// Returns the exit status to end with when the process should stop right away.
std::optional<int> ParseArgs(int argc, char** argv, Options& opts) {
  // Prints the message and returns 2, the exit status for wrong usage, so a caller can report and
  // return in one statement. Failures in Run end with 1 instead.
  auto usage_error = [](const std::string& text) {
    std::fprintf(stderr, "kestrom-task-sim: %s\nRun 'kestrom-task-sim --help' for usage.\n",
                 text.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Splits "--name=value" at the first '=', so the value may itself contain '='. Arguments that
    // do not start with "--" are left whole.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Yields the value after '=' or else consumes the next argument, advancing i. That next
    // argument is taken even if it looks like an option: "--socket --channel" listens on a path
    // called "--channel".
    auto take = [&](std::string& out) -> bool {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      out = value;
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      // Help and version end the parsing at once, so later arguments are not checked, while a
      // wrong option before them is still reported.
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kestrom-task-sim version %s\n", KESTROM_VERSION);
      return 0;
    }
    if (arg == "--socket") {
      if (!take(opts.socket)) return usage_error("--socket needs a path");
    } else if (arg == "--channel") {
      if (!take(opts.channel) || opts.channel.empty()) return usage_error("--channel needs a name");
    } else if (arg == "--discovery-file") {
      if (!take(opts.discovery_file)) return usage_error("--discovery-file needs a path");
    } else if (arg == "--model") {
      if (!take(opts.service.default_model) || opts.service.default_model.empty()) {
        return usage_error("--model needs a model key");
      }
    } else if (arg == "--lr-agent-session") {
      if (!take(opts.service.lr_agent_session))
        return usage_error("--lr-agent-session needs an id");
    } else if (arg == "--fail-first-test" || arg == "--fail-tests") {
      std::string text;
      if (!take(text)) return usage_error(arg + " needs a milestone number");
      int n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
        return usage_error(
            fmt::format("{} wants a milestone number (1 for M1), got \"{}\"", arg, text));
      }
      (arg == "--fail-tests" ? opts.service.fail_tests : opts.service.fail_first_test) = n;
    } else if (arg == "--fail-test-rounds" || arg == "--fail-review") {
      std::string text;
      const bool review = arg == "--fail-review";
      const char* form = review ? "N[:K]" : "N:K";
      if (!take(text)) return usage_error(fmt::format("{} needs {}", arg, form));
      // The default of one round applies to --fail-review alone; --fail-test-rounds has to spell
      // out its count.
      auto rounds = ParseMilestoneRounds(text, review ? std::optional<int>(1) : std::nullopt);
      if (!rounds) {
        return usage_error(fmt::format(
            "{} wants {} (milestone number, 1 for M1, and a round count >= 1), got \"{}\"", arg,
            form, text));
      }
      if (review) {
        std::tie(opts.service.fail_review, opts.service.fail_review_rounds) = *rounds;
      } else {
        std::tie(opts.service.fail_test_rounds_milestone, opts.service.fail_test_rounds) = *rounds;
      }
    } else if (arg == "--hold") {
      std::string phase;
      if (!take(phase)) return usage_error("--hold needs a phase");
      // VERIFYING is missing on purpose from this set: a verification message is matched by its
      // test, review or visual part, as ScriptedService::Holds shows.
      static const std::set<std::string> kHoldable = {
          "PLANNING", "IMPLEMENTING", "FIXING", "SUMMARIZING", "test", "review", "visual", "all"};
      if (!kHoldable.contains(phase)) {
        return usage_error(fmt::format(
            "--hold wants PLANNING, IMPLEMENTING, FIXING, SUMMARIZING, test, review, visual or "
            "all, got \"{}\"",
            phase));
      }
      opts.service.hold.insert(phase);
    } else if (arg == "--never-answer" && !has_value) {
      // An option that takes no value falls through to the unknown-option error when written with
      // '=', as in "--never-answer=1".
      opts.never_answer = true;
    } else if (arg == "--no-files" && !has_value) {
      opts.service.write_files = false;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (!opts.socket.empty() && !opts.channel.empty()) {
    return usage_error("--socket and --channel cannot be used together");
  }
  return std::nullopt;
}

Result<std::string> MakePrivateDir() {
  std::string base = task::GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = JoinPath({base, "kestrom-task-sim-XXXXXX"});
  // mkdtemp replaces the X characters in place and needs a writable, NUL-terminated buffer, hence
  // the copy. The directory it makes has mode 0700.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return std::unexpected(PathError("mkdtemp", templ, errno));
  }
  return std::string(buf.data());
}

// Sets up signals, socket and discovery file in that order, prints the environment, then loops
// until a stop signal and cleans up. A failed setup step returns 1, and the destructors of the
// listener and dir_guard undo what was already made.
int Run(const Options& opts) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "kestrom-task-sim: %s\n", text.c_str());
    return 1;
  };
  // Comes first so that a signal arriving during the setup is kept in the pipe and ends the loop
  // at its first poll.
  if (auto ok = InstallSignals(); !ok) return fail(ok.error().message());

  std::string private_dir;
  // Declared before the listener, so the socket is gone by the time the directory is removed.
  struct DirGuard {
    // A reference, because the directory is created later, if at all; an empty string means there
    // is nothing to remove. rmdir succeeds on an empty directory only, so the files inside have to
    // be unlinked first.
    std::string& dir;
    ~DirGuard() {
      if (!dir.empty()) ::rmdir(dir.c_str());
    }
  } dir_guard{private_dir};
  // Creates the directory on first use and shares it between the socket and the discovery file.
  // With both paths given on the command line, no directory is made.
  auto private_path = [&](const char* name) -> Result<std::string> {
    if (private_dir.empty()) {
      KESTROM_TRY_ASSIGN(auto dir, MakePrivateDir());
      private_dir = dir;
    }
    return JoinPath({private_dir, name});
  };

  std::string socket_path = opts.socket;
  if (!opts.channel.empty()) {
    socket_path = task::TempDirSocketPath(opts.channel);
    const std::string parent = socket_path.substr(0, socket_path.rfind('/'));
    if (auto ok = MkdirAll(parent); !ok) return fail(ok.error().message());
  } else if (socket_path.empty()) {
    auto p = private_path("task.sock");
    if (!p) return fail(p.error().message());
    socket_path = *p;
  }
  // Clients read this path from the discovery file and may run in another working directory, where
  // a relative path would point elsewhere.
  if (socket_path.front() != '/') {
    auto abs = AbsolutePath(socket_path);
    if (!abs) return fail(abs.error().message());
    socket_path = *abs;
  }

  // Must succeed before the discovery file is written; otherwise a path in use by another service
  // would be advertised as this one's.
  auto listener = sim::Listener::Listen(socket_path);
  if (!listener) return fail(listener.error().message());

  std::string discovery = opts.discovery_file;
  if (discovery.empty()) {
    auto p = private_path("task-ipc.json");
    if (!p) return fail(p.error().message());
    discovery = *p;
  } else if (auto abs = AbsolutePath(discovery); abs) {
    discovery = *abs;
  }
  // Kept for the whole run: at shutdown the file is compared with this text to see whether it
  // still belongs to this process.
  const std::string payload = EncodeIndent(SortedObject({{"socketPath", socket_path}})) + "\n";
  // For a file directly under the root, such as "/task-ipc.json", the directory part is empty and
  // there is nothing to create.
  if (auto dir = discovery.substr(0, discovery.rfind('/')); !dir.empty()) {
    if (auto ok = MkdirAll(dir); !ok) return fail(ok.error().message());
  }
  if (auto ok = WriteFile(discovery, payload); !ok) return fail(ok.error().message());

  // Printed only once the socket accepts connections, so a script may wait for this line.
  std::printf("# kestrom-task-sim %s listening on %s\n", KESTROM_VERSION, socket_path.c_str());
  std::printf("export KESTROM_TASK_DISCOVERY_FILE=%s\n", discovery.c_str());
  if (!opts.channel.empty()) std::printf("export KESTROM_APP_CHANNEL=%s\n", opts.channel.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "kestrom-task-sim: listening on %s (discovery file %s)\n",
               socket_path.c_str(), discovery.c_str());

  sim::ScriptedService service(opts.service);
  int served = 0;
  // Under --never-answer: the connections accepted and left without an answer.
  std::vector<UnixConn> unanswered;
  for (;;) {
    pollfd fds[3] = {
        {listener->Fd(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {control_pipe[0], POLLIN, 0}};
    if (RetryOnInterrupt([&] { return ::poll(fds, 3, -1); }) < 0) {
      std::fprintf(stderr, "kestrom-task-sim: poll: %s\n", SystemErrorText(errno).c_str());
      break;
    }
    // The stop pipe is looked at first, so a shutdown wins over pending control signals and
    // connections.
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      char byte = 0;
      // One byte is handled per turn. Further bytes keep the pipe readable, so the next poll
      // returns at once and handles them before any waiting connection.
      if (::read(control_pipe[0], &byte, 1) == 1) {
        if (byte == kReleaseByte) {
          std::fprintf(stderr, "kestrom-task-sim: SIGUSR1: released %d held answer(s)\n",
                       service.ReleaseHeld());
        } else {
          std::fprintf(stderr, "kestrom-task-sim: SIGUSR2: forgot %d task(s)\n",
                       service.ForgetTasks());
        }
      }
      continue;
    }
    if (fds[0].revents == 0) continue;
    auto conn = listener->Accept();
    if (!conn) {
      std::fprintf(stderr, "kestrom-task-sim: %s\n", conn.error().message().c_str());
      // Out of descriptors or similar: do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (opts.never_answer) {
      std::fprintf(stderr, "kestrom-task-sim: #%d accepted; never answered\n", ++served);
      // Keeping the connection object alive is what leaves the client waiting; destroying it here
      // would show the client a closed connection instead.
      unanswered.push_back(std::move(*conn));
      continue;
    }
    sim::ServeConnection(std::move(*conn), service, stop_pipe[0], ++served);
  }
  unanswered.clear();

  // The socket file and the discovery file must both be gone before this function returns, because
  // dir_guard then removes their directory and rmdir fails on one that is not empty.
  listener->Close();
  // If another simulator has since written its own socket path here, the contents differ and the
  // file stays.
  if (auto content = ReadFile(discovery); content && *content == payload) {
    ::unlink(discovery.c_str());
  }
  std::fprintf(stderr, "kestrom-task-sim: stopped after %d request(s)\n", served);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (auto status = ParseArgs(argc, argv, opts)) return *status;
  return Run(opts);
}
