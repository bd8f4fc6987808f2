/*
 * Connects to a Unix stream socket within a time limit and wraps the descriptor in an object that
 * closes it. DialUnix checks the path, connects in non-blocking mode so that it can wait against a
 * deadline, then switches the socket back to blocking. Read and WriteAll depend on that mode and
 * call WaitReady first, which polls only if a deadline is set. Timeouts are reported as kNoAnswer,
 * apart from other failures.
 */
#include "common/unix_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/fileio.h"
#include "common/syscall.h"

namespace kestrom {
namespace {

#ifdef MSG_NOSIGNAL
// Makes send to a closed peer fail with EPIPE instead of raising SIGPIPE, which would end the
// process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string Reason(int err) { return SystemErrorText(err); }

// 2000 ms prints as "2s", 1500 ms as "1500ms".
std::string FormatTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return fmt::format("{}s", timeout.count() / 1000);
  return fmt::format("{}ms", timeout.count());
}

// Does on the socket what kSendFlags does per send, for platforms that offer the option.
void SetNoSigPipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

bool SetNonBlocking(int fd, bool on) {
  // Reads the current flags first so that the others survive the change.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for a non-blocking connect to finish; returns 0 or the errno it ended with.
int WaitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not stretch the wait. Less than a whole
    // millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    // A socket also becomes writable when connecting failed, so the outcome must be read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

// Takes ownership of fd; a negative one makes a closed connection.
UnixConn::UnixConn(int fd) : fd_(fd) {
  if (fd_ >= 0) SetNoSigPipe(fd_);
}

UnixConn::~UnixConn() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor a second time.
UnixConn::UnixConn(UnixConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(std::exchange(other.deadline_, std::nullopt)) {}

UnixConn& UnixConn::operator=(UnixConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = std::exchange(other.deadline_, std::nullopt);
  }
  return *this;
}

// True means ready or no deadline set, false means the deadline has passed, and an error means
// poll itself failed.
Result<bool> UnixConn::WaitReady(short events) const {
  if (!deadline_) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Reason(errno));
    }
    // Hang-ups and socket errors also count as ready; the read or send that follows reports them.
    // When poll returns 0, the loop goes round and the deadline check ends it.
    if (n > 0) return true;
  }
}

void UnixConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns 0 when the peer has closed its end, so callers must tell that from data.
Result<std::size_t> UnixConn::Read(char* buf, std::size_t size) {
  if (fd_ < 0) return Fail("read: connection is closed");
  auto ready = WaitReady(POLLIN);
  if (!ready) return Fail("read: " + ready.error().message());
  if (!*ready) return std::unexpected(Error("read: timed out", ErrorKind::kNoAnswer));
  const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buf, size); });
  if (n < 0) return Fail("read: " + Reason(errno));
  return static_cast<std::size_t>(n);
}

// send may take only part of the data, hence the loop. After a failure some bytes may already have
// gone out, and the error does not say how many.
Result<void> UnixConn::WriteAll(std::string_view data) {
  if (fd_ < 0) return Fail("write: connection is closed");
  while (!data.empty()) {
    auto ready = WaitReady(POLLOUT);
    if (!ready) return Fail("write: " + ready.error().message());
    if (!*ready) return std::unexpected(Error("write: timed out", ErrorKind::kNoAnswer));
    const ssize_t n =
        RetryOnInterrupt([&] { return ::send(fd_, data.data(), data.size(), kSendFlags); });
    if (n < 0) return Fail("write: " + Reason(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One byte is kept for the terminating NUL.
std::size_t MaxUnixSocketPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

Result<UnixConn> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  const std::size_t limit = MaxUnixSocketPathLength();
  if (path.size() > limit) {
    return Failf("dial unix {}: socket path is {} bytes, longer than the platform limit of {}",
                 path, path.size(), limit);
  }
  if (path.empty()) return Fail("dial unix : socket path is empty");
  if (path.find('\0') != std::string::npos) {
    return Failf("dial unix {}: socket path contains a NUL byte", path);
  }

  // Zeroed, so the path copied without its NUL is still terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  // conn owns the socket from here, so every early return closes it.
  UnixConn conn(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!conn.IsOpen()) return Failf("dial unix {}: socket: {}", path, Reason(errno));
  ::fcntl(conn.Fd(), F_SETFD, FD_CLOEXEC);
  if (!SetNonBlocking(conn.Fd(), true)) {
    return Failf("dial unix {}: fcntl: {}", path, Reason(errno));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int rc = ::connect(conn.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int err = rc == 0 ? 0 : errno;
    // An interrupted connect carries on in the background, so it is waited for like one in
    // progress.
    if (err == EINPROGRESS || err == EINTR) err = WaitConnected(conn.Fd(), deadline);
    if (err == EAGAIN) {
      // The listener's queue is full; it may drain before the deadline.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        err = ETIMEDOUT;
      } else {
        // Pauses 10 ms, or less if the deadline is nearer, then calls connect again, since no
        // attempt is pending that could be polled.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
        continue;
      }
    }
    if (err == ETIMEDOUT) {
      return std::unexpected(Error(
          fmt::format("dial unix {}: connect: timed out after {}", path, FormatTimeout(timeout)),
          ErrorKind::kNoAnswer));
    }
    if (err != 0) {
      const ErrorKind kind = err == ENOENT         ? ErrorKind::kNoSocket
                             : err == ECONNREFUSED ? ErrorKind::kRefused
                                                   : ErrorKind::kOther;
      return std::unexpected(
          Error(fmt::format("dial unix {}: connect: {}", path, Reason(err)), kind));
    }
    break;
  }
  // Read and WriteAll treat EAGAIN as a failure, so without a deadline they need a socket that
  // blocks.
  if (!SetNonBlocking(conn.Fd(), false)) {
    return Failf("dial unix {}: fcntl: {}", path, Reason(errno));
  }
  return conn;
}

}  // namespace kestrom
