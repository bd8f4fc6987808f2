/*
 * Joins the shared exchange loop to this program's socket lookup: Forward gives the loop a dial
 * hook that reads dialFunc at each call, so a replacement applies to the next dial.
 */
#include "kestrom-lr/ipc/transport/client.h"

#include "kestrom-lr/ipc/transport/discovery.h"

namespace kestrom::lr::ipc::transport {

Result<UnixConn> DefaultDial() {
  auto path = socketPath();
  if (!path) return std::unexpected(path.error());
  return dialByPlatform(*path);
}

DialFunc dialFunc = DefaultDial;

Result<int> Forward(const std::vector<std::string>& argv, const task::ChunkWriter& out,
                    const task::ChunkWriter& err) {
  task::ExchangeHooks hooks;
  hooks.dial = [] { return dialFunc(); };
  return task::RunExchange(argv, out, err, hooks);
}

}  // namespace kestrom::lr::ipc::transport
