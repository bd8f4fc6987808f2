// The host's connection to the desktop app for cookie imports. Its transport is per platform:
// a platform's connector returns any DesktopConn through connectFunc, and the relay only reads,
// writes and closes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/unix_socket.h"

namespace kestrom::manager::nativehost {

// A bidirectional byte stream to the desktop app, used by one thread at a time.
class DesktopConn {
 public:
  virtual ~DesktopConn() = default;
  // Up to size bytes; 0 when the desktop app closed its side.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // All of data, or an error.
  virtual Result<void> WriteAll(std::string_view data) = 0;
  // Idempotent; the destructor closes too.
  virtual void Close() = 0;
};

// A DesktopConn over a connected stream socket (or one end of a socketpair).
class SocketDesktopConn : public DesktopConn {
 public:
  explicit SocketDesktopConn(UnixConn conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override { return conn_.Read(buf, size); }
  Result<void> WriteAll(std::string_view data) override { return conn_.WriteAll(data); }
  void Close() override { conn_.Close(); }

 private:
  UnixConn conn_;
};

using ConnectFunc = std::function<Result<std::unique_ptr<DesktopConn>>()>;

// How the host reaches the desktop app; connectToKestrom unless a test replaces it.
extern ConnectFunc connectFunc;

// This platform's connector. Where the import is not supported it always fails with "Chrome
// cookie import is only supported on Windows".
Result<std::unique_ptr<DesktopConn>> connectToKestrom();

}  // namespace kestrom::manager::nativehost
