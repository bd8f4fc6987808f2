// The event stream a task service sends back: the whole exchange loop reads it from a socket
// (line splitting, event decoding, requestId check, dispatch), and each line is decoded alone.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/task_protocol.h"
#include "common/timeutil.h"
#include "common/unix_socket.h"

namespace {

// The request id the exchange will send, so that some inputs get past the requestId check.
kestrom::TimePoint FixedNow() { return kestrom::TimePoint{}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrom;
  // Everything must fit in the socket buffer, since one thread writes it all before reading.
  if (size > size_t{64} * 1024) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find('\n', start);
    if (end == std::string_view::npos) end = stream.size();
    const std::size_t length = end == stream.size() ? end - start : end - start + 1;
    const std::string_view line = stream.substr(start, length);
    // The fast path and the general decoder must agree wherever the fast path gives a verdict.
    task::TaskCliEvent fast;
    if (task::DecodeTaskCliEventFast(line, &fast)) {
      auto general = task::DecodeTaskCliEventGeneral(line);
      if (!general || general->Type != fast.Type || general->RequestID != fast.RequestID ||
          general->Chunk != fast.Chunk || general->ExitCode != fast.ExitCode) {
        __builtin_trap();
      }
    }
    auto decoded = task::DecodeTaskCliEvent(line);
    auto general = task::DecodeTaskCliEventGeneral(line);
    if (decoded.has_value() != general.has_value()) __builtin_trap();
    if (decoded && (decoded->Type != general->Type || decoded->RequestID != general->RequestID ||
                    decoded->Chunk != general->Chunk || decoded->ExitCode != general->ExitCode)) {
      __builtin_trap();
    }
    start = end + 1;
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int buffer = 512 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  task::ExchangeHooks hooks;
  int client_fd = fds[0];
  hooks.dial = [&client_fd]() -> Result<UnixConn> {
    return UnixConn(std::exchange(client_fd, -1));
  };
  kestrom::nowFunc = FixedNow;
  std::string out, err;
  auto sink = [](std::string* to) {
    return [to](std::string_view chunk) -> Result<void> {
      to->append(chunk);
      return {};
    };
  };
  (void)task::RunExchange({"task", "list"}, sink(&out), sink(&err), hooks);
  if (client_fd >= 0) close(client_fd);
  close(fds[1]);
  return 0;
}
