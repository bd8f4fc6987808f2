// The simulator's listening socket: refuses a path another service is using, clears a stale
// socket left by a crashed run, accepts only peers of the same user.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"
#include "common/unix_socket.h"

namespace kestrom::sim {

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on path. Fails when a service answers there ("socket <path> is in use ..."), when
  // something other than a socket is in the way, or when the path is too long. The socket file
  // is accessible to its owner only.
  static Result<Listener> Listen(const std::string& path);

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Accepts one pending connection (call when Fd() is readable). A peer of another user is
  // refused: its connection is closed and the error names its uid.
  Result<UnixConn> Accept();

  // Stops listening and removes the socket file, unless another process has replaced it.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kestrom::sim
