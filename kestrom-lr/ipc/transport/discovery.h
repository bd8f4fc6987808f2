// Where kestrom-lr finds the desktop app's task service: a fixed path under the temporary
// directory for release channels, or the path a development build publishes in its discovery
// file. Nothing is cached; the environment, working directory and file are read on every call.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/task_protocol.h"
#include "common/unix_socket.h"

namespace kestrom::lr::ipc::transport {

// The discovery file's content ({"socketPath": ...}).
using taskDiscoveryPayload = task::TaskDiscoveryPayload;

inline constexpr std::chrono::milliseconds kDialTimeout{5000};

// $KESTROM_APP_CHANNEL, "dev" when empty or unset.
std::string getChannel();

// <$TMPDIR or /tmp>/kestrom-sockets/kestrom-task-<channel>.sock.
std::string nonDevSocketPath(const std::string& channel);

// The socket for the current environment: the discovery-file route for the channel exactly
// "dev", else nonDevSocketPath.
Result<std::string> socketPath();

// $KESTROM_TASK_DISCOVERY_FILE when non-empty (no search, even if it cannot be read), else the
// file found above the working directory ("resolve working directory failed: %w").
Result<std::string> resolveDevSocketPath();

// The upward search from start_dir (see task::FindTaskDiscoveryFile).
Result<std::string> findDiscoveryFile(const std::string& start_dir);

// "read task IPC discovery file failed: %w", "parse task IPC discovery file failed: %w",
// "task IPC discovery file missing socketPath" (blank after trimming). The path is returned as
// stored, untrimmed.
Result<std::string> readSocketPathFromDiscovery(const std::string& file_path);

// A Unix-domain stream connection to path, giving up after kDialTimeout.
Result<UnixConn> dialByPlatform(const std::string& path);

}  // namespace kestrom::lr::ipc::transport
