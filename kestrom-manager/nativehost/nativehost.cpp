#include "kestrom-manager/nativehost/nativehost.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/build_config.h"
#include "common/json.h"
#include "common/syscall.h"
#include "common/task_protocol.h"

namespace kestrom::manager::nativehost {
namespace {

constexpr std::string_view kAllowedOrigins[] = {KESTROM_ALLOWED_ORIGIN_1, KESTROM_ALLOWED_ORIGIN_2};

// Lines from the desktop connection, buffered across the reads of one relay.
class DesktopLineReader {
 public:
  explicit DesktopLineReader(DesktopConn& conn) : conn_(conn) {}

  // The next line without its line feed. The end of the stream before a line feed fails with
  // "EOF"; a line longer than the task protocol allows fails with "reply line longer than
  // 64 MiB".
  Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* lf = std::memchr(start, '\n', len_ - pos_);
        const std::size_t n = lf != nullptr
                                  ? static_cast<std::size_t>(static_cast<const char*>(lf) - start)
                                  : len_ - pos_;
        if (line.size() + n + 1 > task::LineReader::kMaxLineSize) {
          return Fail("reply line longer than 64 MiB");
        }
        line.append(start, n);
        if (lf != nullptr) {
          pos_ += n + 1;
          return line;
        }
        pos_ = len_ = 0;
      }
      KESTROM_TRY_ASSIGN(auto n, conn_.Read(buf_, sizeof(buf_)));
      if (n == 0) return Fail("EOF");
      pos_ = 0;
      len_ = n;
    }
  }

 private:
  DesktopConn& conn_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// How long a refused host goes on reading its input before it ends.
constexpr std::chrono::milliseconds kRefusalDrainLimit{1000};

// Reads and discards fd until it ends, fails or limit has passed. Chrome writes the extension's
// pending message just after it starts the host; an input already closed by then fails that
// write, and the browser reports a communication error to the extension instead of the refusal
// the host sent.
void DrainInput(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLNVAL) != 0) return;
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buf, sizeof(buf)); });
    if (n == 0 || (n < 0 && errno != EAGAIN)) return;
  }
}

// The connect-and-relay loop of Run, after the reader has started.
Result<void> Serve(const ByteWriter& out, ReaderQueues& queues) {
  using Kind = ReaderQueues::Received::Kind;
  for (;;) {
    auto desktop = connectFunc ? connectFunc() : connectToKestrom();
    if (!desktop) {
      const auto retry_at = std::chrono::steady_clock::now() + connectRetryInterval;
      for (;;) {
        auto received = queues.Wait(retry_at);
        if (received.kind == Kind::kTimeout) break;
        if (received.kind == Kind::kError) {
          if (received.error.end_of_input) return {};
          return std::unexpected(std::move(received.error.error));
        }
        // No import is waiting for this message, so nobody can use it. Dropping it lets the
        // reader go on and see the end of the input; holding it would keep the host running
        // after Chrome has let go of it.
      }
      continue;
    }
    bool input_ended = false;
    auto relayed = bridgeImport(**desktop, out, queues, &input_ended);
    (*desktop)->Close();
    if (!relayed) {
      if (input_ended) return {};
      return relayed;
    }
  }
}

}  // namespace

std::chrono::milliseconds connectRetryInterval{1000};

ConnectFunc connectFunc = connectToKestrom;

bool IsAllowedOrigin(std::string_view origin) {
  for (auto allowed : kAllowedOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

bool ReaderQueues::Hand(std::string payload) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  offered_ = std::move(payload);
  cv_.notify_all();
  cv_.wait(lock, [this] { return !offered_ || closed_; });
  if (offered_) {
    offered_.reset();
    return false;
  }
  return true;
}

void ReaderQueues::Report(ReaderError error) {
  std::lock_guard lock(mu_);
  if (error_) return;
  error_ = std::move(error);
  cv_.notify_all();
}

ReaderQueues::Received ReaderQueues::Wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return offered_.has_value() || (error_ && !error_delivered_); };
  Received received;
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return received;
  } else {
    cv_.wait(lock, ready);
  }
  if (offered_) {
    received.kind = Received::Kind::kMessage;
    received.message = std::move(*offered_);
    offered_.reset();
    cv_.notify_all();
    return received;
  }
  received.kind = Received::Kind::kError;
  received.error = *error_;
  error_delivered_ = true;
  return received;
}

void ReaderQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void readMessages(HostInput& input, ReaderQueues& queues) {
  for (;;) {
    bool end_of_input = false;
    auto message = readMessage(input, &end_of_input);
    if (!message) {
      queues.Report({message.error(), end_of_input});
      return;
    }
    if (!queues.Hand(std::move(*message))) return;
  }
}

Result<void> bridgeImport(DesktopConn& desktop, const ByteWriter& out, ReaderQueues& queues,
                          bool* input_ended) {
  if (input_ended != nullptr) *input_ended = false;
  DesktopLineReader lines(desktop);
  KESTROM_TRY_ASSIGN_WRAP(auto request, lines.ReadLine(), "read Kestrom import request");
  if (!IsValidJson(request)) return Fail("Kestrom import request is not valid JSON");
  KESTROM_TRY_WRAP(writeRawMessage(out, request), "write native messaging request");

  auto received = queues.Wait(std::nullopt);
  if (received.kind != ReaderQueues::Received::Kind::kMessage) {
    if (input_ended != nullptr) *input_ended = received.error.end_of_input;
    return std::unexpected(std::move(received.error.error));
  }
  received.message.push_back('\n');
  KESTROM_TRY_WRAP(desktop.WriteAll(received.message), "write cookies to Kestrom");
  KESTROM_TRY_ASSIGN_WRAP(auto response, lines.ReadLine(), "read Kestrom import response");
  // Chrome drops a host that sends it anything but JSON.
  if (!IsValidJson(response)) return Fail("Kestrom import response is not valid JSON");
  return writeRawMessage(out, response);
}

Result<void> Run(std::string_view origin, int input_fd, const ByteWriter& out) {
  if (!IsAllowedOrigin(origin)) {
    auto refused = writeResponse(out, false, 0, 0, "extension origin is not allowed");
    DrainInput(input_fd, kRefusalDrainLimit);
    return refused;
  }
  KESTROM_TRY_ASSIGN(auto input, HostInput::Open(input_fd));
  ReaderQueues queues;
  std::thread reader;
  try {
    reader = std::thread([&] { readMessages(*input, queues); });
  } catch (const std::system_error& e) {
    return Fail(std::string("start native messaging reader: ") + e.what());
  }
  auto result = Serve(out, queues);
  // The reader may be blocked handing over a message or reading; release it before joining.
  queues.Close();
  (input)->Cancel();
  reader.join();
  return result;
}

}  // namespace kestrom::manager::nativehost
