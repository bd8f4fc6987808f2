/*
 * Works out which Unix socket the task service listens on and connects to it. socketPath picks the
 * route by channel: "dev" goes through a discovery file, named by the environment or searched for
 * from the working directory, and other channels get a path computed from their name.
 */
#include "kestrom-lr/ipc/transport/discovery.h"

#include "common/fileio.h"
#include "common/text.h"

namespace kestrom::lr::ipc::transport {

std::string getChannel() {
  std::string channel = task::GetEnv(task::kAppChannelEnv);
  return channel.empty() ? "dev" : channel;
}

std::string nonDevSocketPath(const std::string& channel) {
  return task::TempDirSocketPath(channel);
}

Result<std::string> socketPath() {
  const std::string channel = getChannel();
  if (channel == "dev") return resolveDevSocketPath();
  return nonDevSocketPath(channel);
}

Result<std::string> resolveDevSocketPath() {
  // A file named by the environment settles the matter: if it cannot be read the error is
  // returned, and the search below is not tried.
  if (std::string file = task::GetEnv(task::kTaskDiscoveryFileEnv); !file.empty()) {
    return readSocketPathFromDiscovery(file);
  }
  KESTROM_TRY_ASSIGN_WRAP(auto cwd, task::WorkingDirectory(), "resolve working directory failed");
  KESTROM_TRY_ASSIGN(auto file, findDiscoveryFile(cwd));
  return readSocketPathFromDiscovery(file);
}

Result<std::string> findDiscoveryFile(const std::string& start_dir) {
  return task::FindTaskDiscoveryFile(start_dir);
}

Result<std::string> readSocketPathFromDiscovery(const std::string& file_path) {
  KESTROM_TRY_ASSIGN_WRAP(auto content, ReadFile(file_path), "read task IPC discovery file failed");
  KESTROM_TRY_ASSIGN_WRAP(auto payload, task::DecodeTaskDiscoveryPayload(content),
                          "parse task IPC discovery file failed");
  // Trimming serves this test only; a path with blanks around it is returned with them.
  if (TrimSpace(payload.SocketPath).empty()) {
    return Fail("task IPC discovery file missing socketPath");
  }
  return payload.SocketPath;
}

Result<UnixConn> dialByPlatform(const std::string& path) { return DialUnix(path, kDialTimeout); }

}  // namespace kestrom::lr::ipc::transport
