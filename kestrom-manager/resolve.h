// Where kestrom-manager finds the desktop app's task service. Unlike kestrom-lr, a discovery file
// named in the environment wins over any channel, the "dev" channel uses the temporary-directory
// socket, and release channels other than alpha use a socket in the app's user-data directory.
// Nothing is cached: the environment, working directory and files are read on every call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unix_socket.h"

namespace kestrom::manager {

inline constexpr std::chrono::milliseconds kDialTimeout{5000};

// Values of socketResolution::discoverySource.
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceCwdSearch = "cwd-search";
inline constexpr std::string_view kSourceNonDevDefault = "non-dev-default";

// The outcome of finding the socket; its fields are named in every connect error.
struct socketResolution {
  std::string socketPath;
  std::string channel;          // the release channel the path was chosen for
  std::string discoverySource;  // kSourceEnv, kSourceCwdSearch or kSourceNonDevDefault
  std::string discoveryPath;    // the discovery file used; empty for kSourceNonDevDefault
  std::function<Result<UnixConn>()> dial;  // dialByPlatform on socketPath
};

// The resolution step of Forward; DefaultResolve unless a test replaces it.
using ResolveFunc = std::function<Result<socketResolution>()>;
extern ResolveFunc resolveFunc;

// The user's home directory, "" when unknown; HomeDir() unless a test replaces it.
using HomeDirFunc = std::function<std::string()>;
extern HomeDirFunc homeDirFunc;

// In order: $KESTROM_TASK_DISCOVERY_FILE (source "env") whatever the channel; else, when
// $KESTROM_APP_CHANNEL is set, nonDevSocketPath of it ("resolve non-dev socket path failed
// (channel=%s): %w"); else resolveDevSocketPath.
Result<socketResolution> DefaultResolve();

// True for exactly "alpha" and "dev".
bool channelUsesTempDir(std::string_view channel);

// "Kestrom" for every channel that does not use the temporary directory.
std::string appNameForChannel(std::string_view channel);

// <home>/Library/Application Support/<app name>; fails with "cannot determine home directory:
// UserHomeDir failed and $HOME is unset" when the home directory is unknown.
Result<std::string> electronUserDataDir(const std::string& app_name);

// <$TMPDIR or /tmp>/kestrom-sockets/kestrom-task-<channel>.sock for alpha and dev, else
// <user-data dir>/mgr-<channel>.sock.
Result<std::string> nonDevSocketPath(const std::string& channel);

// $KESTROM_TASK_DISCOVERY_FILE when non-empty (source "env"), else the discovery file found above
// the working directory (source "cwd-search"; "resolve working directory failed: %w").
Result<socketResolution> resolveDevSocketPath();

// The upward search for the development discovery file from start_dir.
Result<std::string> findDiscoveryFile(const std::string& start_dir);

// Reads the discovery file at file_path. Errors name the source and the path: "read task IPC
// discovery file failed (source=%s path=%s): %w", "parse task IPC discovery file failed (...):
// %w", "task IPC discovery file missing socketPath (source=%s path=%s)". The socket path is used
// as stored; the channel is $KESTROM_APP_CHANNEL, "dev" when empty.
Result<socketResolution> readSocketPathFromDiscovery(const std::string& file_path,
                                                     std::string_view source);

// A Unix-domain stream connection to path, giving up after kDialTimeout.
Result<UnixConn> dialByPlatform(const std::string& path);

}  // namespace kestrom::manager
