#include "kestrom-lr/ipc/transport/client.h"

#include <chrono>

#include "kestrom-lr/ipc/transport/discovery.h"

namespace kestrom::lr::ipc::transport {

Result<UnixConn> defaultDial() {
  auto path = socketPath();
  if (!path) return std::unexpected(path.error());
  return dialByPlatform(*path);
}

DialFunc dialFunc = defaultDial;

NowFunc nowFunc = [] {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
};

Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err) {
  task::ExchangeHooks hooks;
  hooks.dial = [] { return dialFunc(); };
  hooks.now = [] { return nowFunc(); };
  return task::RunExchange(argv, out, err, hooks);
}

}  // namespace kestrom::lr::ipc::transport
