// message send / control / list: run one task-CLI command in the desktop app and pass its
// captured output through. Output is always the desktop command's own (--json changes nothing).
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::commands {
namespace {

// The mode of the milestone that recorded task_id as a session; "" (send no --mode) when the
// lookup fails or no milestone has it.
std::string resolveMessageModeFromMilestone(const std::string& task_id) {
  const auto store = state::StorageManager::NewStorageManager();
  auto owner = store.FindMilestoneBySessionID(task_id);
  if (!owner || !owner->milestone) return "";
  // The mode follows the state the milestone is in now, not the phase in which the session was
  // recorded.
  return state::ModeForMilestoneState(owner->milestone->State);
}

// Expects the mode already settled by ModeOrLookup. An option whose value is empty is left out
// altogether, not passed as an empty string.
std::vector<std::string> buildMessageSendArgs(const Flags& flags, const std::string& mode) {
  std::vector<std::string> args = {"message",   "send",
                                   "--task-id", flags.String("task-id"),
                                   "--message", flags.String("message")};
  if (!mode.empty()) args.insert(args.end(), {"--mode", mode});
  if (const auto& model = flags.String("model"); !model.empty()) {
    args.insert(args.end(), {"--model", model});
  }
  // Zero is a real level and is sent; a negative value means none was chosen. So 0 adds
  // "--think-level 0" and -1 adds nothing.
  if (long long level = flags.Int("think-level"); level >= 0) {
    args.insert(args.end(), {"--think-level", std::to_string(level)});
  }
  if (const auto& meta = flags.String("notification-meta"); !meta.empty()) {
    args.insert(args.end(), {"--notification-meta", meta});
  }
  return args;
}

// Follows the same rule as the send arguments: empty data, a negative level or an empty mode adds
// no option.
std::vector<std::string> buildMessageControlArgs(const Flags& flags, const std::string& mode) {
  std::vector<std::string> args = {"message",       "control",
                                   "--task-id",     flags.String("task-id"),
                                   "--action-type", flags.String("action-type")};
  if (const auto& data = flags.String("data"); !data.empty()) {
    args.insert(args.end(), {"--data", data});
  }
  if (long long level = flags.Int("think-level"); level >= 0) {
    args.insert(args.end(), {"--think-level", std::to_string(level)});
  }
  if (!mode.empty()) args.insert(args.end(), {"--mode", mode});
  return args;
}

std::vector<std::string> buildMessageListArgs(const Flags& flags) {
  std::vector<std::string> args = {"message", "list", "--task-id", flags.String("task-id")};
  // Unlike the think level, zero here also means not given: 20 adds "--limit 20", while 0 adds
  // nothing.
  if (long long limit = flags.Int("limit"); limit > 0) {
    args.insert(args.end(), {"--limit", std::to_string(limit)});
  }
  // These flags have the same name on both sides, so a value X for "before" becomes "--before X".
  // A name added here must also be a string flag of this command.
  for (const char* name : {"before", "after", "source", "order"}) {
    if (const auto& value = flags.String(name); !value.empty()) {
      args.insert(args.end(), {std::string("--") + name, value});
    }
  }
  return args;
}

Result<void> WriteStream(std::FILE* stream, std::string_view data) {
  // The flush brings out errors that buffering would hide until exit. A short write skips the
  // flush, so errno still belongs to the call that failed.
  if (std::fwrite(data.data(), 1, data.size(), stream) != data.size() || std::fflush(stream) != 0) {
    return Fail(SystemErrorText(errno));
  }
  return {};
}

// Copies the captured output out only after the command has ended: all of stdout, then all of
// stderr, also when the command failed.
Result<void> runTaskIpcPassthrough(const std::vector<std::string>& args) {
  ipc::CapturedOutput captured = ipc::ExecuteTaskIpc(args);
  if (!captured.stdout_bytes.empty()) {
    KESTROM_TRY_WRAP(WriteStream(stdout, captured.stdout_bytes), "write stdout");
  }
  if (!captured.stderr_bytes.empty()) {
    KESTROM_TRY_WRAP(WriteStream(stderr, captured.stderr_bytes), "write stderr");
  }
  if (captured.error) return std::unexpected(*captured.error);
  return {};
}

// Used by send and control. An explicit --mode wins and skips the store; only an empty one causes
// the lookup by task id.
std::string ModeOrLookup(const Flags& flags) {
  std::string mode = flags.String("mode");
  if (mode.empty()) mode = resolveMessageModeFromMilestone(flags.String("task-id"));
  return mode;
}

}  // namespace

Result<void> runMessageSend(const RunContext& /*run*/, const Flags& flags) {
  return runTaskIpcPassthrough(buildMessageSendArgs(flags, ModeOrLookup(flags)));
}

Result<void> runMessageControl(const RunContext& /*run*/, const Flags& flags) {
  return runTaskIpcPassthrough(buildMessageControlArgs(flags, ModeOrLookup(flags)));
}

Result<void> runMessageList(const RunContext& /*run*/, const Flags& flags) {
  return runTaskIpcPassthrough(buildMessageListArgs(flags));
}

}  // namespace kestrom::lr::commands
