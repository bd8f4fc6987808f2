/*
 * Opens the socket connection for a task-CLI exchange and hands the exchange itself to
 * task::RunExchange. The process-wide exchange_deadline is read at each dial, so it has to be set
 * before Forward is called.
 */
#include "kestrom-lr/ipc/transport/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrom-lr/ipc/transport/discovery.h"

namespace kestrom::lr::ipc::transport {

namespace {

std::optional<std::chrono::steady_clock::time_point> exchange_deadline;

}  // namespace

void SetExchangeDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  exchange_deadline = deadline;
}

Result<UnixConn> DefaultDial() {
  auto path = socketPath();
  if (!path) return std::unexpected(Error(path.error().message(), ErrorKind::kNoDiscoveryFile));
  if (!exchange_deadline) return dialByPlatform(*path);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *exchange_deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return std::unexpected(
        Error(fmt::format("dial unix {}: connect: timed out", *path), ErrorKind::kNoAnswer));
  }
  // With 2 s left the connect may take 2 s; with 60 s left it still gets just kDialTimeout, 5 s.
  // The deadline then goes on to the connection, so that reads and writes keep to it too.
  auto conn = DialUnix(*path, std::min(left, kDialTimeout));
  if (conn) conn->SetDeadline(*exchange_deadline);
  return conn;
}

DialFunc dialFunc = DefaultDial;

Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err) {
  task::ExchangeHooks hooks;
  hooks.dial = [] { return dialFunc(); };
  return task::RunExchange(argv, out, err, hooks);
}

}  // namespace kestrom::lr::ipc::transport
