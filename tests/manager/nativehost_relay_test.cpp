// The native-messaging host in process, with a desktop connection injected through connectFunc:
// one end of a socketpair, the test playing the desktop app on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "common/task_protocol.h"
#include "common/unix_socket.h"
#include "kestrom-manager/nativehost/framing.h"
#include "kestrom-manager/nativehost/nativehost.h"
#include "tests/manager/native_frames.h"

namespace kestrom::manager::nativehost {
namespace {

using ::kestrom::testing::Frame;
using ::kestrom::testing::Nested;
using ::kestrom::testing::Prefix;

// Everything the host writes for the extension, split into frames as it arrives.
class FrameSink {
 public:
  // The returned writer holds a pointer to this sink, so the sink must live until the host thread
  // has been joined. It counts calls, not frames, which lets a test see whether prefix and payload
  // were written together.
  ByteWriter Writer() {
    return [this](std::string_view data) -> Result<void> {
      std::lock_guard lock(mu_);
      bytes_.append(data);
      ++writes_;
      cv_.notify_all();
      return {};
    };
  }

  // The next frame's payload; nullopt when none is complete within 20 seconds.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    auto complete = [this] {
      // The prefix must be there in full before Size may read it. pos_ never passes the end of
      // bytes_, so the unsigned subtraction cannot wrap. With six unread bytes and a prefix of 2,
      // 6 - 4 >= 2 holds and the frame is complete.
      if (bytes_.size() - pos_ < 4) return false;
      return bytes_.size() - pos_ - 4 >= Size();
    };
    if (!cv_.wait_for(lock, std::chrono::seconds(20), complete)) return std::nullopt;
    std::string payload = bytes_.substr(pos_ + 4, Size());
    pos_ += 4 + payload.size();
    return payload;
  }

  // Bytes not yet returned by Next.
  std::string Rest() {
    std::lock_guard lock(mu_);
    return bytes_.substr(pos_);
  }

  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Call with mu_ held and at least four unread bytes. It starts from the last, highest byte: 02
  // 01 00 00 gives 0x0102, or 258. The cast to unsigned char keeps a byte such as 0x80 from
  // turning negative and setting the higher bits.
  std::size_t Size() const {
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes_[pos_ + i]);
    return size;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  std::size_t pos_ = 0;
  int writes_ = 0;
};

// Runs Run() on its own thread with a pipe as its input, restoring the hooks afterwards.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_connect_ = connectFunc;
    saved_interval_ = connectRetryInterval;
    // Failed attempts are retried at this interval, so a short one keeps the tests with several
    // attempts fast.
    connectRetryInterval = std::chrono::milliseconds(5);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    input_read_ = fds[0];
    input_write_ = fds[1];
  }

  void TearDown() override {
    // Closing the input comes first because it is what lets a waiting host return; the join would
    // otherwise hang. The read end and the hooks follow the join, since the host thread uses them
    // until then.
    CloseInput();
    if (host_.joinable()) host_.join();
    if (input_read_ >= 0) ::close(input_read_);
    connectFunc = saved_connect_;
    connectRetryInterval = saved_interval_;
  }

  // Hands out the host's end of a new socketpair on the given connect attempt (1-based); every
  // other attempt fails. Returns the desktop's end.
  UnixConn OfferConnectionOnAttempt(int attempt) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Guards the test against a host that never answers.
    timeval limit{20, 0};
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Copies of the lambda share this holder, so the connection is handed out once however often
    // the hook is copied or called.
    auto host_end = std::make_shared<std::optional<UnixConn>>(UnixConn(pair[0]));
    connectFunc = [this, attempt, host_end]() -> Result<std::unique_ptr<DesktopConn>> {
      // The host thread counts here while the test thread reads, hence the atomic. For attempt 3,
      // calls 1 and 2 fail, call 3 gets the connection, and call 4 fails again.
      const int n = ++attempts_;
      if (n != attempt || !host_end->has_value()) return Fail("desktop app not running");
      std::unique_ptr<DesktopConn> conn =
          std::make_unique<SocketDesktopConn>(std::move(**host_end));
      host_end->reset();
      return conn;
    };
    return UnixConn(pair[1]);
  }

  void StartHost() {
    // result_ is written on the host thread and may be read only after the join, as FinishHost
    // does.
    host_ = std::thread([this] {
      result_ = nativehost::Run(KESTROM_ALLOWED_ORIGIN_2, input_read_, sink_.Writer());
    });
  }

  void WriteInput(const std::string& bytes) {
    // A failed ASSERT leaves only this helper, not the calling test. The largest input sent
    // through it is Frame(Nested(3000)), 4 + 12001 bytes.
    ASSERT_EQ(::write(input_write_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  void CloseInput() {
    if (input_write_ >= 0) ::close(input_write_);
    // The reset lets TearDown call this again after FinishHost without closing a descriptor number
    // that may belong to something else by then.
    input_write_ = -1;
  }

  // Closes the input and waits for Run to return.
  Result<void> FinishHost() {
    CloseInput();
    host_.join();
    return result_;
  }

  bool WaitForAttempts(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (attempts_ < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  FrameSink sink_;
  std::atomic<int> attempts_{0};
  int input_read_ = -1;
  int input_write_ = -1;

 private:
  ConnectFunc saved_connect_;
  std::chrono::milliseconds saved_interval_{};
  std::thread host_;
  Result<void> result_;
};

TEST_F(HostFixture, RelaysOneImportThenConnectsAgain) {
  UnixConn desktop = OfferConnectionOnAttempt(3);  // two failed attempts are retried first
  // The hook has to be in place before the thread starts, because Run calls it from there.
  StartHost();
  task::LineReader lines(desktop);

  const std::string request = R"({"action":"import","domains":["example.com"]})";
  // On the desktop side a message ends with a newline, on the extension side it has a length
  // prefix. The host converts between the two, so the payload below is compared without the
  // newline.
  ASSERT_TRUE(desktop.WriteAll(request + "\n"));
  EXPECT_EQ(sink_.Next(), request);

  // In the raw string \n is a backslash and a letter, not a line break, so the cookies still fit
  // on one line for the desktop.
  const std::string cookies = R"({"cookies":[{"name":"sid","value":"a\nb"}]})";
  WriteInput(Frame(cookies));
  auto line = lines.ReadLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, cookies + "\n");

  const std::string outcome = R"({"ok":true,"cookiesImported":1,"cookiesSkipped":2})";
  ASSERT_TRUE(desktop.WriteAll(outcome + "\n"));
  EXPECT_EQ(sink_.Next(), outcome);

  // Every import has its own connection: this one is closed and the host dials again.
  auto after = lines.ReadLine();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "EOF");
  // Two refused attempts, the one that connected and the new dial make four.
  EXPECT_TRUE(WaitForAttempts(4));

  auto result = FinishHost();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(sink_.Rest(), "");
  // The request and the outcome took one write each, prefix included. The cookies went the other
  // way and do not count.
  EXPECT_EQ(sink_.Writes(), 2);
}

// Every JSON test of the relay takes valid JSON at any depth: it only passes messages on.
TEST_F(HostFixture, RelaysMessagesNestedDeeperThanValuesAreBuilt) {
  UnixConn desktop = OfferConnectionOnAttempt(1);
  StartHost();
  task::LineReader lines(desktop);

  const std::string request = Nested(2400, R"({"action":"import"})");
  ASSERT_TRUE(desktop.WriteAll(request + "\n"));
  EXPECT_EQ(sink_.Next(), request);

  const std::string cookies = Nested(3000);
  WriteInput(Frame(cookies));
  auto line = lines.ReadLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, cookies + "\n");

  const std::string outcome = Nested(5000, R"({"ok":true})");
  ASSERT_TRUE(desktop.WriteAll(outcome + "\n"));
  EXPECT_EQ(sink_.Next(), outcome);

  auto result = FinishHost();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(HostFixture, InputEndingDuringARelayEndsTheHostWithoutError) {
  UnixConn desktop = OfferConnectionOnAttempt(1);
  StartHost();
  ASSERT_TRUE(desktop.WriteAll("{}\n"));
  // Waiting for the request makes sure that the input closes while the host is expecting cookies,
  // not while it is still connecting.
  EXPECT_EQ(sink_.Next(), "{}");
  auto result = FinishHost();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(HostFixture, RelayFailuresEndTheHost) {
  // The two quotes count as payload, so this string is two bytes over the limit: 1048576 + 2 =
  // 1048578.
  const std::string big_string = "\"" + std::string(kMaxOutgoingMessageSize, 'x') + "\"";
  const struct {
    std::string name;
    std::optional<std::string> request;   // nullopt: the desktop app closes at once
    bool shut_read = false;               // the desktop app stops reading after the request
    std::string input;                    // written for the extension after the request
    std::optional<std::string> response;  // nullopt: closes after reading the cookies
    std::string err;
  } cases[] = {
      {"desktop closes at once", std::nullopt, false, "", std::nullopt,
       "read Kestrom import request: EOF"},
      {"request not JSON", "import please\n", false, "", std::nullopt,
       "Kestrom import request is not valid JSON"},
      {"request too large for Chrome", big_string + "\n", false, "", std::nullopt,
       "write native messaging request: native messaging response is too large"},
      {"desktop stops reading", "{}\n", true, Frame("{}"), std::nullopt,
       "write cookies to Kestrom: write: broken pipe"},
      {"desktop closes before the result", "{}\n", false, Frame("[]"), std::nullopt,
       "read Kestrom import response: EOF"},
      {"result not JSON", "{}\n", false, Frame("[]"), "done\n",
       "Kestrom import response is not valid JSON"},
      {"result too large for Chrome", "{}\n", false, Frame("[]"), big_string + "\n",
       "native messaging response is too large"},
      {"extension sends a bad frame", "{}\n", false, Prefix(0), std::nullopt,
       "invalid native messaging size: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSink sink;
    // The hook compares the running count with 1. Without the reset the second case would begin at
    // 2 and never be given its connection.
    attempts_ = 0;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UnixConn desktop = OfferConnectionOnAttempt(1);
    Result<void> result;
    std::thread host(
        [&] { result = nativehost::Run(KESTROM_ALLOWED_ORIGIN_1, fds[0], sink.Writer()); });

    if (c.request) {
      ASSERT_TRUE(desktop.WriteAll(*c.request));
      // With reading shut down, the host's write of the cookies fails with a broken pipe instead
      // of resting in the socket buffer.
      if (c.shut_read) ::shutdown(desktop.Fd(), SHUT_RD);
      if (!c.input.empty()) {
        ASSERT_TRUE(sink.Next());  // the request reached the extension first
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        // Taking the cookies line first lets the host finish that write, so it meets the later
        // close while reading the result.
        if (!c.shut_read) {
          task::LineReader lines(desktop);
          (void)lines.ReadLine();
        }
      }
      if (c.response) (void)desktop.WriteAll(*c.response);
    }
    desktop.Close();
    // The write end of the input is still open here, so it is the failure that makes Run return,
    // not the end of its input.
    host.join();
    ::close(fds[1]);
    ::close(fds[0]);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.err);
    // Beyond the request taken above, nothing reached the extension.
    EXPECT_EQ(sink.Rest(), "");
  }
}

TEST(NativeHostFramingUnitTest, OutgoingMessagesAreLimitedToWhatChromeAccepts) {
  std::string written;
  int calls = 0;
  ByteWriter out = [&](std::string_view data) -> Result<void> {
    ++calls;
    written.append(data);
    return {};
  };
  // The limit covers the payload alone: this message passes although prefix and payload together
  // make 1048580 bytes.
  const std::string largest(kMaxOutgoingMessageSize, ' ');
  ASSERT_TRUE(writeRawMessage(out, largest));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(written, Prefix(1048576) + largest);

  written.clear();
  calls = 0;
  auto refused = writeRawMessage(out, largest + " ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "native messaging response is too large");
  // The size is checked before the writer is called, so a refused message leaves no partial frame
  // in the stream.
  EXPECT_EQ(calls, 0);

  auto failing = writeRawMessage(
      [](std::string_view) -> Result<void> { return Fail("write: broken pipe"); }, "{}");
  // The writer's error comes back as it was; the wording "write native messaging request" in the
  // relay cases is added further out.
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "write: broken pipe");
}

TEST(NativeHostFramingUnitTest, ResponseLeavesOutZeroCountsAndAnEmptyError) {
  const struct {
    bool ok;
    long long imported, skipped;
    std::string error;
    std::string json;
  } cases[] = {
      {true, 0, 0, "", R"({"ok":true})"},
      {true, 12, 3, "", R"({"ok":true,"cookiesImported":12,"cookiesSkipped":3})"},
      {false, 0, 1, "a <b> & c",
       R"({"ok":false,"cookiesSkipped":1,"error":"a \u003cb\u003e \u0026 c"})"},
  };
  // Each count is dropped by itself: {false, 0, 1} loses cookiesImported and keeps cookiesSkipped,
  // while ok is written even when false.
  for (const auto& c : cases) {
    std::string written;
    ASSERT_TRUE(writeResponse(
        [&](std::string_view data) -> Result<void> {
          written.append(data);
          return {};
        },
        c.ok, c.imported, c.skipped, c.error));
    EXPECT_EQ(written, Frame(c.json));
  }
}

TEST(NativeHostConnectTest, ThisPlatformHasNoDesktopConnection) {
  // This calls the real function directly, not the connectFunc hook that the fixture replaces.
  auto conn = connectToKestrom();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "Chrome cookie import is only supported on Windows");
}

}  // namespace
}  // namespace kestrom::manager::nativehost
