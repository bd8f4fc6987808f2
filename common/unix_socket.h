// Unix-domain stream connections: an owned descriptor and a connect that gives up in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrom {

// A connected stream socket. Move-only; the descriptor is closed on destruction (or Close()).
// Writes never raise SIGPIPE: a peer that has gone away is reported as an error.
class UnixConn {
 public:
  UnixConn() = default;
  // Takes ownership of fd (tests wrap one end of a socketpair).
  explicit UnixConn(int fd);
  ~UnixConn();
  UnixConn(UnixConn&& other) noexcept;
  UnixConn& operator=(UnixConn&& other) noexcept;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Reads up to size bytes; 0 means the peer closed its sending side. Blocks until the deadline,
  // if one is set. Errors read "read: <reason>"; the deadline passing, "read: timed out" (of
  // kind kNoAnswer).
  Result<std::size_t> Read(char* buf, std::size_t size);

  // Writes all of data, retrying short writes. Errors read "write: <reason>"; the deadline
  // passing, "write: timed out" (kNoAnswer).
  Result<void> WriteAll(std::string_view data);

  // Every later Read and WriteAll gives up at deadline. None by default.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  void Close();

 private:
  // Waits until fd_ is ready for events or the deadline passes; false when it passed.
  Result<bool> WaitReady(short events) const;

  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The longest socket path the platform's address structure holds (without its terminator).
std::size_t MaxUnixSocketPathLength();

// Connects to the Unix-domain stream socket at path, giving up after timeout. Errors:
// "dial unix <path>: socket path is N bytes, longer than the platform limit of M" (never a
// truncated path), "dial unix <path>: connect: <reason>" (no listener, permission denied, ...),
// "dial unix <path>: connect: timed out after <timeout>". No listener is of kind kNoSocket
// (nothing at the path) or kRefused, the time-out kNoAnswer.
Result<UnixConn> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace kestrom
