// Dialling Unix-domain sockets: path limits, refusals and the connect time limit.
#include "common/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrom {
namespace {

using kestrom::testing::TempDir;

// A bound socket file; listening only when asked.
class BoundSocket {
 public:
  // Binds a socket at path and listens only if asked. The path and its terminating zero must fit
  // in sun_path, as the copy does not check the length.
  BoundSocket(const std::string& path, bool listen, int backlog = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The chain stops at the first failure, so a bad descriptor never reaches bind. The outcome is
    // kept in ok_ because a constructor has no return value; tests must check ok() before relying
    // on the socket.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          (!listen || ::listen(fd_, backlog) == 0);
  }
  // Closes the descriptor but leaves the file that bind created, since closing a socket does not
  // unlink its path.
  ~BoundSocket() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(DialUnixTest, RefusesPathsLongerThanThePlatformLimit) {
  const std::size_t limit = MaxUnixSocketPathLength();
  // The five characters of "/tmp/" plus limit more make the path five bytes too long on every
  // platform, whatever the limit is.
  const std::string too_long = "/tmp/" + std::string(limit, 's');
  auto conn = DialUnix(too_long, std::chrono::seconds(5));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(),
            "dial unix " + too_long + ": socket path is " + std::to_string(too_long.size()) +
                " bytes, longer than the platform limit of " + std::to_string(limit));

  // A path of exactly the limit is not refused for its length.
  TempDir dir("kus");
  std::string exact = dir.path() + "/";
  // Pads the name until the path is exactly limit bytes. The directory path must be shorter than
  // the limit, because the subtraction is unsigned and would wrap.
  exact.append(limit - exact.size(), 'x');
  conn = DialUnix(exact, std::chrono::seconds(5));
  ASSERT_FALSE(conn.has_value());
  // A connect error, not a length error, proves that the path got past the length check; no such
  // file exists.
  EXPECT_EQ(conn.error().message(), "dial unix " + exact + ": connect: no such file or directory");
}

TEST(DialUnixTest, NoListener) {
  TempDir dir("kus");
  const std::string path = dir.Sub("s.sock");
  auto conn = DialUnix(path, std::chrono::seconds(5));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial unix " + path + ": connect: no such file or directory");

  // Same path, but now the file exists with nobody listening, so the error changes from a missing
  // file to a refused connection.
  BoundSocket bound(path, /*listen=*/false);
  ASSERT_TRUE(bound.ok());
  conn = DialUnix(path, std::chrono::seconds(5));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial unix " + path + ": connect: connection refused");
}

// A listener that never accepts: once its queue is full the dial gives up at the limit (or is
// refused outright, as some platforms do) instead of waiting for ever.
TEST(DialUnixTest, GivesUpWhenTheListenerNeverAccepts) {
  TempDir dir("kus");
  const std::string path = dir.Sub("s.sock");
  BoundSocket listener(path, /*listen=*/true, /*backlog=*/0);
  ASSERT_TRUE(listener.ok());
  // Holds the successful connections open, so that further dials find the listener's queue still
  // occupied.
  std::vector<UnixConn> queued;
  std::string last_error;
  // Stops at the first failed dial, so at most one full 200 ms wait is spent. If all 64 succeed,
  // last_error stays empty and the final check fails.
  for (int i = 0; i < 64 && last_error.empty(); ++i) {
    auto conn = DialUnix(path, std::chrono::milliseconds(200));
    if (conn) {
      queued.push_back(std::move(*conn));
    } else {
      last_error = conn.error().message();
    }
  }
  const std::string timed_out = "dial unix " + path + ": connect: timed out after 200ms";
  const std::string refused = "dial unix " + path + ": connect: connection refused";
  EXPECT_TRUE(last_error == timed_out || last_error == refused) << last_error;
}

TEST(UnixConnTest, ReadWriteAndPeerGone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UnixConn a(fds[0]);
  UnixConn b(fds[1]);
  ASSERT_TRUE(a.WriteAll("ping").has_value());
  char buf[8];
  auto n = b.Read(buf, sizeof(buf));
  ASSERT_TRUE(n.has_value());
  // Built with the returned count, because Read does not add a terminating zero to buf.
  EXPECT_EQ(std::string(buf, *n), "ping");

  b.Close();
  EXPECT_FALSE(b.IsOpen());
  n = a.Read(buf, sizeof(buf));
  // A closed peer is a successful read of zero bytes, not an error; callers must test the count to
  // notice the end of the stream.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  auto w = a.WriteAll("late");
  ASSERT_FALSE(w.has_value());
  // Writing to the closed peer has to come back as an error value; an unhandled SIGPIPE would end
  // the process before this line.
  EXPECT_EQ(w.error().message(), "write: broken pipe");
}

}  // namespace
}  // namespace kestrom
