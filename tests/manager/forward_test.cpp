// kestrom-manager as a client of the task service, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "tests/manager/manager_sandbox.h"
#include "tests/support/fake_task_service.h"

namespace kestrom::testing {
namespace {

// want is the whole stderr, or, ending with "...", the beginning of its only line.
void ExpectStderr(const std::string& err, const std::string& want) {
  // The three dots are cut off before comparing, so the rest has to match exactly from the start
  // of stderr. The newline count then rejects a message that spills onto a second line, which a
  // prefix check alone would let through.
  if (want.ends_with("...")) {
    EXPECT_TRUE(err.starts_with(want.substr(0, want.size() - 3))) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, want);
  }
}

// GoogleTest builds a new fixture object for every test, so sandbox paths, scripts and recorded
// requests do not carry over between tests. Within one test they do, which matters for the loops
// below.
class ManagerForwardTest : public ::testing::Test {
 protected:
  // Points the development route at the fake service.
  ManagerEnv ViaDiscoveryFile(const ManagerEnv& extra = {}) const {
    ManagerEnv env = {{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()}};
    // Entries of extra are assigned last and so replace the discovery file if they name the same
    // variable. Run and LiveManager then lay the result over the sandbox's defaults in the same
    // way.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  ManagerSandbox box_;
  FakeTaskService service_;
};

TEST_F(ManagerForwardTest, NoArgumentsSendEmptyArgvAndExitWithTheEndCode) {
  // The empty list does not tie the script to an empty argv: later tests pass the same {} and run
  // the manager with "x".
  service_.Script({}, {End(4)});
  auto r = box_.Run({}, ViaDiscoveryFile());
  EXPECT_EQ(r.exit_code, 4) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].argv.empty());
  // The raw line is checked as well because the field has to be sent as an empty JSON array, which
  // an empty parsed vector does not show by itself.
  EXPECT_NE(requests[0].line.find("\"argv\":[]"), std::string::npos) << requests[0].line;
}

TEST_F(ManagerForwardTest, RelaysChunksAndPassesTheExitCodeThrough) {
  // "out two" has no newline, so the comparison below also fails if the relay works line by line
  // and adds one. How the two streams interleave is not checked.
  service_.Script({"task", "run"},
                  {Stdout("out one\n"), Stderr("err one\n"), Stdout("out two"), End(3)});
  auto r = box_.Run({"task", "run"}, ViaDiscoveryFile());
  EXPECT_EQ(r.exit_code, 3) << Describe(r);
  EXPECT_EQ(r.out, "out one\nout two");
  EXPECT_EQ(r.err, "err one\n");
}

// A process status has 8 bits: a code that does not fit must not turn into success, and the
// manager says why it ends with 1.
TEST_F(ManagerForwardTest, ExitCodesOutsideTheStatusRangeBecomeOneWithAMessage) {
  // The low 8 bits of 256 and 512 are 0, so passing those codes on unchanged would report success;
  // -1 and 2147483647 would both come out as 255. The rows 0 and 255 pin the two ends of the
  // accepted range, where stderr stays empty.
  const struct {
    int code;
    int status;
    std::string err;
  } cases[] = {
      {0, 0, ""},
      {255, 255, ""},
      {256, 1, "kestrom-manager: exit code 256 is outside 0-255\n"},
      {512, 1, "kestrom-manager: exit code 512 is outside 0-255\n"},
      {-1, 1, "kestrom-manager: exit code -1 is outside 0-255\n"},
      {2147483647, 1, "kestrom-manager: exit code 2147483647 is outside 0-255\n"},
  };
  for (const auto& c : cases) {
    service_.Script({}, {End(c.code)});
    auto r = box_.Run({"x"}, ViaDiscoveryFile());
    EXPECT_EQ(r.exit_code, c.status) << "code " << c.code << ": " << Describe(r);
    EXPECT_EQ(r.err, c.err) << "code " << c.code;
  }
}

TEST_F(ManagerForwardTest, OnlyTheExactLowerCaseOriginPrefixStartsTheHost) {
  service_.Script({}, {Stdout("forwarded"), End(0)});
  auto r = box_.Run({"Chrome-extension://abc/", "more"}, ViaDiscoveryFile());
  // Exit code 0 proves little here, since a host that refuses an origin also ends with 0. The
  // scripted output and the recorded request are what show that the arguments were forwarded.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "forwarded");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"Chrome-extension://abc/", "more"}));
}

TEST_F(ManagerForwardTest, ChannelIdArgumentIsSentAsTheChannel) {
  // The option sits between two ordinary arguments, so it has to be taken out of argv without
  // disturbing its neighbours. The conversation variable is set to show that the option wins over
  // it.
  auto r = box_.Run({"message", "--channel-id=c9", "list"},
                    ViaDiscoveryFile({{"KESTROM_GATEWAY_CONVERSATION_ID", "ignored"},
                                      {"KESTROM_USER_ID", "a=b"},
                                      {"OTHER_VARIABLE", "x"}}));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"message", "list"}));
  EXPECT_EQ(requests[0].channel_id, "c9");
  // The whole map is compared, so a further variable in the request fails the test, be it
  // OTHER_VARIABLE or the discovery file setting. The value "a=b" shows that an entry has to be
  // split at its first equals sign.
  EXPECT_EQ(requests[0].env, (std::map<std::string, std::string>{{"KESTROM_USER_ID", "a=b"}}));
  EXPECT_EQ(requests[0].cwd, box_.Work());
}

// Output must reach the manager's own stdout while the command is still running.
TEST_F(ManagerForwardTest, ChunksAreWrittenAsTheyArrive) {
  // The service holds back the second chunk until "go" is released. A manager that collected
  // output until the end event would leave ReadOutUntil waiting for its 20 seconds and returning
  // false.
  service_.Script({}, {Stdout("first\n"), Await("go"), Stdout("second\n"), End(0)});
  int devnull = ::open("/dev/null", O_RDONLY);
  LiveManager live(box_, {"watch"}, ViaDiscoveryFile(), devnull);
  ::close(devnull);
  const bool seen = live.ReadOutUntil("first\n");
  // Released before the result is checked, so the script can reach its end event and Finish can
  // return even when the first chunk did not show up.
  service_.Release("go");
  EXPECT_TRUE(seen) << "first chunk not relayed before the end event; stdout so far: "
                    << live.Out();
  EXPECT_EQ(live.Finish(), 0) << live.Err();
  EXPECT_EQ(live.Out(), "first\nsecond\n");
}

TEST_F(ManagerForwardTest, ExchangeFailuresNameTheStageChannelAndSocket) {
  // The channel reads "dev" although no test setting names it: the sandbox removes
  // KESTROM_APP_CHANNEL from the environment.
  const std::string where = " channel=dev socketPath=" + service_.SocketPath() + "): ";
  // The scripts have no end event, and each fails at a different stage: the connection ends after
  // a chunk, a line is not JSON, a request id is foreign, and a type is unknown. In the last one
  // {rid} stands for the real request id, as the event has to pass the id check to reach dispatch.
  // Output relayed before the failure stays on stdout.
  const struct {
    std::vector<FakeStep> steps;
    std::string out;
    std::string err;  // whole stderr, or its beginning when it ends with "..."
  } cases[] = {
      {{Stdout("partial")}, "partial", "read event failed (stage=read" + where + "EOF\n"},
      {{Raw("not json\n")}, "", "parse event failed (stage=parse" + where + "..."},
      {{Raw("{\"type\":\"end\",\"requestId\":\"other\"}\n")},
       "",
       "unexpected event requestId (stage=mismatch" + where + "other\n"},
      {{Raw("{\"type\":\"progress\",\"requestId\":\"{rid}\"}\n")},
       "",
       "unknown event type (stage=dispatch" + where + "progress\n"},
  };
  for (const auto& c : cases) {
    service_.Script({}, c.steps);
    auto r = box_.Run({"x"}, ViaDiscoveryFile());
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, c.out);
    ExpectStderr(r.err, c.err);
  }
}

// A reply line that never ends is cut off at the line limit instead of growing until memory
// runs out; the service keeps the connection open meanwhile.
TEST_F(ManagerForwardTest, EventLineBeyondTheLimitIsAnError) {
  // 64u << 20 is 67,108,864 bytes, so the line is one byte over the limit and has no newline.
  // Waiting on "never" keeps the connection open; without it the read could end with EOF instead
  // of the limit error.
  service_.Script({}, {Raw(std::string((64u << 20) + 1, 'x')), Await("never")});
  auto r = box_.Run({"x"}, ViaDiscoveryFile());
  service_.Release("never");
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "read event failed (stage=read channel=dev socketPath=" + service_.SocketPath() +
                       "): event line longer than 64 MiB\n");
}

TEST_F(ManagerForwardTest, StdoutThatCannotBeWrittenIsReportedOnStderr) {
  // The chunk waits for "go" so that the reading end of stdout is closed before the manager
  // writes. Otherwise "lost" could land in the pipe buffer and the write would succeed.
  service_.Script({}, {Await("go"), Stdout("lost"), End(0)});
  int devnull = ::open("/dev/null", O_RDONLY);
  LiveManager live(box_, {"x"}, ViaDiscoveryFile(), devnull);
  ::close(devnull);
  live.CloseOut();
  service_.Release("go");
  // The service ends with code 0, so the 1 comes from the failed write. A manager killed by
  // SIGPIPE would give -1 here and leave no message.
  EXPECT_EQ(live.Finish(), 1);
  EXPECT_EQ(live.Err(), "write stdout failed (stage=stdout channel=dev socketPath=" +
                            service_.SocketPath() + "): write /dev/stdout: broken pipe\n");
}

// Each route to the socket: the expected path is made a link to the fake service, so the
// command succeeds only if the manager dialled exactly that path.
TEST_F(ManagerForwardTest, SocketRoutes) {
  const std::string tmp_socket_dir = box_.Tmp() + "/kestrom-sockets";
  const std::string user_data = box_.Home() + "/Library/Application Support/Kestrom";
  // A discovery file above the working directory that names no listener: routes that must not
  // search would fail on it.
  const std::string decoy = box_.Work() + "/node_modules/.cache/kestrom/task-ipc.json";
  // Work() is where Run starts the manager when a case gives no directory, so the decoy lies
  // directly in the path of an upward search.
  WriteDiscoveryFile(decoy, box_.Sub("nobody.sock"));
  const std::string repo = box_.Sub("repo");
  // The search case starts in src/deep and has to climb two levels to find this file. The repo
  // directory is a sibling of the working directory, so the decoy is not on that way.
  WriteDiscoveryFile(repo + "/node_modules/.cache/kestrom/task-ipc.json", service_.SocketPath());
  ::mkdir((repo + "/src").c_str(), 0755);
  ::mkdir((repo + "/src/deep").c_str(), 0755);

  const struct {
    std::string name;
    ManagerEnv env;
    std::string link;  // made a link to the service; "" when the route finds it directly
    std::optional<std::string> cwd;
  } cases[] = {
      {"discovery file from env", {{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()}}, ""},
      {"discovery file from env wins over a channel",
       {{"KESTROM_TASK_DISCOVERY_FILE", service_.DiscoveryFile()},
        {"KESTROM_APP_CHANNEL", "stable"}},
       ""},
      {"discovery file above the working directory", {}, "", repo + "/src/deep"},
      {"dev channel uses the temporary directory",
       {{"KESTROM_APP_CHANNEL", "dev"}},
       tmp_socket_dir + "/kestrom-task-dev.sock"},
      {"alpha channel uses the temporary directory",
       {{"KESTROM_APP_CHANNEL", "alpha"}},
       tmp_socket_dir + "/kestrom-task-alpha.sock"},
      {"other channels use the user-data directory",
       {{"KESTROM_APP_CHANNEL", "stable"}},
       user_data + "/mgr-stable.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written and unlinked for the sake of the directories it leaves behind: symlink
    // creates no parents and fails if the path exists.
    if (!c.link.empty()) {
      RemoveAll(c.link.substr(0, c.link.rfind('/')));
      WriteTextFile(c.link, "");
      ::unlink(c.link.c_str());
      ASSERT_EQ(::symlink(service_.SocketPath().c_str(), c.link.c_str()), 0);
    }
    // The case name serves as the output, so a reply that belongs to another round cannot pass for
    // this one.
    service_.Script({}, {Stdout(c.name), End(0)});
    auto r = box_.Run({"x"}, c.env, "", c.cwd);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(r.out, c.name);
    // Removing the link keeps a later case from getting through on the path of an earlier one.
    if (!c.link.empty()) ::unlink(c.link.c_str());
  }
}

TEST_F(ManagerForwardTest, ResolutionAndConnectFailures) {
  const std::string missing = box_.Sub("missing.json");
  const std::string broken = box_.Sub("broken.json");
  WriteTextFile(broken, "{not json");
  const std::string blank_repo = box_.Sub("blank");
  const std::string blank = blank_repo + "/node_modules/.cache/kestrom/task-ipc.json";
  // A socket path of nothing but spaces has to count as missing, and the message names the file
  // instead of a failed dial.
  WriteDiscoveryFile(blank, "  ");
  const std::string alpha_socket = box_.Tmp() + "/kestrom-sockets/kestrom-task-alpha.sock";
  const std::string gone = box_.Sub("gone.json");
  const std::string gone_socket = box_.Sub("gone.sock");
  // This discovery file is valid and the socket it names does not exist, so resolution succeeds
  // and the failure moves on to the dial stage.
  WriteDiscoveryFile(gone, gone_socket);

  // With no channel and no discovery file the manager takes the dev route and reports the failed
  // search. The alpha case derives its socket from TMPDIR and leaves discoveryPath empty; the beta
  // case shows that the file from the environment sets the socket while the message keeps the
  // channel.
  const struct {
    std::string name;
    ManagerEnv env;
    std::optional<std::string> cwd;
    std::string err;  // whole stderr, or its beginning when it ends with "..."
  } cases[] = {
      {"unreadable discovery file",
       {{"KESTROM_TASK_DISCOVERY_FILE", missing}},
       {},
       "read task IPC discovery file failed (source=env path=" + missing + "): open " + missing +
           ": no such file or directory\n"},
      {"discovery file that is not JSON",
       {{"KESTROM_TASK_DISCOVERY_FILE", broken}, {"KESTROM_APP_CHANNEL", "stable"}},
       {},
       "parse task IPC discovery file failed (source=env path=" + broken + "): ..."},
      {"discovery file without a socket path",
       {},
       blank_repo,
       "task IPC discovery file missing socketPath (source=cwd-search path=" + blank + ")\n"},
      {"no discovery file anywhere",
       {},
       {},
       "dev task IPC discovery file not found; set KESTROM_TASK_DISCOVERY_FILE or run from the "
       "dev repo\n"},
      {"no listener",
       {{"KESTROM_APP_CHANNEL", "alpha"}},
       {},
       "connect failed (stage=dial channel=alpha socketPath=" + alpha_socket +
           " discoverySource=non-dev-default discoveryPath=): dial unix " + alpha_socket +
           ": connect: no such file or directory\n"},
      {"no listener behind a discovery file",
       {{"KESTROM_TASK_DISCOVERY_FILE", gone}, {"KESTROM_APP_CHANNEL", "beta"}},
       {},
       "connect failed (stage=dial channel=beta socketPath=" + gone_socket +
           " discoverySource=env discoveryPath=" + gone + "): dial unix " + gone_socket +
           ": connect: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box_.Run({"x"}, c.env, "", c.cwd);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    ExpectStderr(r.err, c.err);
  }
}

// A native message starts with its length as a 32-bit number in native byte order: 0x36 is 54, the
// size of the JSON text. The explicit count of 4 is needed because the string constructor would
// otherwise stop at the first zero byte.
const std::string kRefusal = std::string("\x36\x00\x00\x00", 4) +
                             "{\"ok\":false,\"error\":\"extension origin is not allowed\"}";

// Chrome passes the caller's origin first; one that is not allowed gets the refusal, and the
// host reads its input to the end without answering it.
TEST_F(ManagerForwardTest, RefusedOriginGetsTheRefusalAndItsInputIsDrained) {
  // 4 length bytes and 54 of JSON. The check catches an edit of the text that forgets the length
  // written by hand.
  ASSERT_EQ(kRefusal.size(), 58u);
  const std::string allowed = KESTROM_ALLOWED_ORIGIN_1;
  // The near misses call for an exact comparison: the bare scheme, an allowed origin without its
  // last character, the same origin with one character more, and a well-formed origin with an
  // unknown id.
  const std::vector<std::string> origins = {"chrome-extension://",
                                            allowed.substr(0, allowed.size() - 1), allowed + "x",
                                            "chrome-extension://" + std::string(32, 'z') + "/"};
  const std::string input_file = box_.Sub("input");
  // A complete two-byte message followed by 200,000 more bytes, 200,006 in all, so a host that
  // stops after the first message leaves most of the input unread.
  const std::string input = std::string("\x02\x00\x00\x00{}", 6) + std::string(200000, 'x');
  WriteTextFile(input_file, input);
  for (const auto& origin : origins) {
    SCOPED_TRACE(origin);
    // Opened anew in each round, because the read position has to start at 0 again.
    int fd = ::open(input_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LiveManager live(box_, {origin, "ignored"}, {}, fd);
    EXPECT_EQ(live.Finish(), 0) << live.Err();
    EXPECT_EQ(live.Out(), kRefusal);
    EXPECT_EQ(live.Err(), "");
    // The host's standard input shares its file position with this descriptor, so the offset seen
    // here is how far the host has read.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(input.size()));
    ::close(fd);
  }
  EXPECT_TRUE(service_.Requests().empty());
}

// The browser writes the extension's message just after it starts the host, often after the
// refusal is out; that write must not find the pipe closed. The host keeps reading until the
// input ends, or for one second when it never does.
TEST_F(ManagerForwardTest, RefusedHostKeepsItsInputOpenForTheBrowsersWrite) {
  // If the host has closed its input, the write below would kill the test process with SIGPIPE.
  // Ignoring the signal turns that into a failed write with an errno to report.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  for (const bool browser_closes : {true, false}) {
    SCOPED_TRACE(browser_closes ? "input closed after the write" : "input left open");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The test closes its own copy of the reading end right after the start; while it stayed open,
    // a write would succeed even with the host gone.
    LiveManager live(box_, {"chrome-extension://" + std::string(32, 'z') + "/"}, {}, fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(live.ReadOutUntil(kRefusal)) << live.Out();
    const auto refused_at = std::chrono::steady_clock::now();
    // The pause puts the write clearly after the refusal, when a host that exits as soon as it has
    // answered would already be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string message = std::string("\x0b\x00\x00\x00", 4) + "{\"ping\":1}";
    EXPECT_EQ(::write(fds[1], message.data(), message.size()), static_cast<ssize_t>(message.size()))
        << "the host closed its input: " << std::strerror(errno);
    if (browser_closes) ::close(fds[1]);
    EXPECT_EQ(live.Finish(), 0) << live.Err();
    const auto took = std::chrono::steady_clock::now() - refused_at;
    if (!browser_closes) {
      // The limit is 900 ms and not a full second because the clock starts when the test has seen
      // the refusal, which can be a little after the host began to wait.
      EXPECT_GE(took, std::chrono::milliseconds(900));
      ::close(fds[1]);
    }
    // Still just the one refusal: the late message is read without a second answer.
    EXPECT_EQ(live.Out(), kRefusal);
    EXPECT_EQ(live.Err(), "");
  }
}

}  // namespace
}  // namespace kestrom::testing
