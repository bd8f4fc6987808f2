/*
 * Owns a Unix listening socket from bind to removal. Listen first deals with whatever already sits
 * at the path, then binds and records the device and inode of the new file. Accept hands out
 * connections after comparing the peer's uid with the process's own, and Close uses the recorded
 * identity to decide whether the file may be unlinked. A descriptor of -1 marks an object that
 * owns nothing, which is what lets moves and repeated Close calls work.
 */
#include "tools/task-service-sim/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fileio.h"
#include "common/syscall.h"

namespace kestrom::sim {
namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // There is no length check here: Listen has to compare the path with MaxUnixSocketPathLength
  // before calling this, directly or through ProbeConnect.
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// 0 when something accepted a connection at path, else the errno of the attempt.
int ProbeConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_un addr = Address(path);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // errno is saved before close, which could overwrite it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The uid of the process at the other end, or -1 when the platform cannot tell.
long long PeerUid(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) return cred.uid;
  return -1;
#elif defined(__APPLE__) || defined(__FreeBSD__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) == 0) return uid;
  return -1;
#else
  (void)fd;
  return -1;
#endif
}

}  // namespace

Listener::~Listener() { Close(); }

// Setting the source's fd_ to -1 turns its later Close into a no-op, so the socket file is removed
// once, by the new owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed and its file removed before the members that identify it
    // are overwritten.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

Result<Listener> Listener::Listen(const std::string& path) {
  if (path.empty()) return Fail("socket path is empty");
  if (path.size() > MaxUnixSocketPathLength()) {
    return Failf("socket path {} is {} bytes, longer than the platform limit of {}", path,
                 path.size(), MaxUnixSocketPathLength());
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failf("{} exists and is not a socket; refusing to replace it", path);
    }
    int err = ProbeConnect(path);
    if (err == 0) {
      return Failf("socket {} is in use by another service; stop it or choose another path", path);
    }
    // ECONNREFUSED is the one result taken to mean that the socket is stale. Any other errno,
    // EACCES for example, leaves the file where it is.
    if (err != ECONNREFUSED) {
      return Failf("socket {} cannot be checked: {}; refusing to replace it", path,
                   SystemErrorText(err));
    }
    // Nobody listens: a socket left behind by a run that did not shut down.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PathError("remove stale socket", path, errno));
    }
  }

  // An early return from here on destroys l, whose destructor closes the descriptor and, once
  // path_, dev_ and ino_ are set, unlinks the socket file as well.
  Listener l;
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (l.fd_ < 0) return Failf("socket: {}", SystemErrorText(errno));
  ::fcntl(l.fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_un addr = Address(path);
  // The socket file is created by bind: only the owner may connect.
  mode_t old_mask = ::umask(0077);
  int rc = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int bind_err = errno;
  ::umask(old_mask);
  if (rc != 0) {
    if (bind_err == EADDRINUSE) {
      return Failf("socket {} is in use by another service; stop it or choose another path", path);
    }
    return std::unexpected(PathError("bind", path, bind_err));
  }
  l.path_ = path;
  if (::stat(path.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  if (::listen(l.fd_, 16) != 0) return Failf("listen {}: {}", path, SystemErrorText(errno));
  return l;
}

Result<UnixConn> Listener::Accept() {
  const int fd = RetryOnInterrupt([&] { return ::accept(fd_, nullptr, nullptr); });
  if (fd < 0) return Failf("accept: {}", SystemErrorText(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // conn owns the descriptor from here, so the refusal below needs no close of its own.
  UnixConn conn(fd);
  long long uid = PeerUid(fd);
  // A PeerUid of -1 means the uid is unknown; the comparison is then skipped and the connection
  // accepted.
  if (uid >= 0 && static_cast<uid_t>(uid) != ::geteuid()) {
    return Failf("refused a connection from uid {} (only uid {} may connect)", uid, ::geteuid());
  }
  return conn;
}

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace kestrom::sim
