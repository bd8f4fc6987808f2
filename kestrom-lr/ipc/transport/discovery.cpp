/*
 * Turns environment settings into a socket path and opens that path. The channel is read first,
 * and only the development route touches the file system to learn the path, by way of a discovery
 * file. Each step hands its error up as a Result, so a failed lookup ends before any dial.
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
  if (std::string file = task::GetEnv(task::kTaskDiscoveryFileEnv); !file.empty()) {
    return readSocketPathFromDiscovery(file);
  }
  auto cwd = task::WorkingDirectory();
  if (!cwd) return Wrap(cwd.error(), "resolve working directory failed");
  auto file = findDiscoveryFile(*cwd);
  // The search error goes up without a prefix, unlike the working-directory error above.
  if (!file) return std::unexpected(file.error());
  return readSocketPathFromDiscovery(*file);
}

Result<std::string> findDiscoveryFile(const std::string& start_dir) {
  return task::FindTaskDiscoveryFile(start_dir);
}

Result<std::string> readSocketPathFromDiscovery(const std::string& file_path) {
  auto content = ReadFile(file_path);
  if (!content) return Wrap(content.error(), "read task IPC discovery file failed");
  auto payload = task::DecodeTaskDiscoveryPayload(*content);
  if (!payload) return Wrap(payload.error(), "parse task IPC discovery file failed");
  // Trimming serves this blank test alone: a value of two spaces is refused, while " /tmp/a.sock"
  // passes and keeps its leading space.
  if (TrimSpace(payload->SocketPath).empty()) {
    return Fail("task IPC discovery file missing socketPath");
  }
  return payload->SocketPath;
}

Result<UnixConn> dialByPlatform(const std::string& path) { return DialUnix(path, kDialTimeout); }

}  // namespace kestrom::lr::ipc::transport
