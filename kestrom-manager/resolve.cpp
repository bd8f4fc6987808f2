#include "kestrom-manager/resolve.h"

#include <fmt/format.h>

#include <utility>

#include "common/fileio.h"
#include "common/task_protocol.h"
#include "common/text.h"

namespace kestrom::manager {
namespace {

// The path is captured by value, so the function stays usable after the resolution it was built
// from is gone.
std::function<Result<UnixConn>()> DialTo(const std::string& path) {
  return [path] { return dialByPlatform(path); };
}

std::string ChannelOrDev() {
  std::string channel = task::GetEnv(task::kAppChannelEnv);
  return channel.empty() ? "dev" : channel;
}

}  // namespace

ResolveFunc resolveFunc = DefaultResolve;
HomeDirFunc homeDirFunc = HomeDir;

Result<socketResolution> DefaultResolve() {
  if (std::string file = task::GetEnv(task::kTaskDiscoveryFileEnv); !file.empty()) {
    return readSocketPathFromDiscovery(file, kSourceEnv);
  }
  if (std::string channel = task::GetEnv(task::kAppChannelEnv); !channel.empty()) {
    auto path = nonDevSocketPath(channel);
    if (!path) {
      return Wrap(path.error(),
                  fmt::format("resolve non-dev socket path failed (channel={})", channel));
    }
    socketResolution resolution;
    // This moves the string out of path, so the dial function below is built from
    // resolution.socketPath.
    resolution.socketPath = std::move(*path);
    resolution.channel = std::move(channel);
    resolution.discoverySource = kSourceNonDevDefault;
    resolution.dial = DialTo(resolution.socketPath);
    return resolution;
  }
  return resolveDevSocketPath();
}

bool channelUsesTempDir(std::string_view channel) { return channel == "alpha" || channel == "dev"; }

std::string appNameForChannel(std::string_view /*channel*/) { return "Kestrom"; }

Result<std::string> electronUserDataDir(const std::string& app_name) {
  // Calling an empty std::function throws, so HomeDir steps in when homeDirFunc has been cleared.
  const std::string home = homeDirFunc ? homeDirFunc() : HomeDir();
  if (home.empty()) {
    return Fail("cannot determine home directory: UserHomeDir failed and $HOME is unset");
  }
  return JoinPath({home, "Library", "Application Support", app_name});
}

Result<std::string> nonDevSocketPath(const std::string& channel) {
  if (channelUsesTempDir(channel)) return task::TempDirSocketPath(channel);
  KESTROM_TRY_ASSIGN(auto dir, electronUserDataDir(appNameForChannel(channel)));
  return JoinPath({dir, "mgr-" + channel + ".sock"});
}

Result<socketResolution> resolveDevSocketPath() {
  if (std::string file = task::GetEnv(task::kTaskDiscoveryFileEnv); !file.empty()) {
    return readSocketPathFromDiscovery(file, kSourceEnv);
  }
  KESTROM_TRY_ASSIGN_WRAP(auto cwd, task::WorkingDirectory(), "resolve working directory failed");
  KESTROM_TRY_ASSIGN(auto file, findDiscoveryFile(cwd));
  return readSocketPathFromDiscovery(file, kSourceCwdSearch);
}

Result<std::string> findDiscoveryFile(const std::string& start_dir) {
  return task::FindTaskDiscoveryFile(start_dir);
}

Result<socketResolution> readSocketPathFromDiscovery(const std::string& file_path,
                                                     std::string_view source) {
  const std::string where = fmt::format("(source={} path={})", source, file_path);
  KESTROM_TRY_ASSIGN_WRAP(auto content, ReadFile(file_path),
                          "read task IPC discovery file failed " + where);
  KESTROM_TRY_ASSIGN_WRAP(auto payload, task::DecodeTaskDiscoveryPayload(content),
                          "parse task IPC discovery file failed " + where);
  if (TrimSpace(payload.SocketPath).empty()) {
    return Fail("task IPC discovery file missing socketPath " + where);
  }
  socketResolution resolution;
  resolution.socketPath = std::move(payload.SocketPath);
  resolution.channel = ChannelOrDev();
  resolution.discoverySource = source;
  resolution.discoveryPath = file_path;
  resolution.dial = DialTo(resolution.socketPath);
  return resolution;
}

Result<UnixConn> dialByPlatform(const std::string& path) { return DialUnix(path, kDialTimeout); }

}  // namespace kestrom::manager
