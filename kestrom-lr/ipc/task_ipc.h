// Captured execution: one task-CLI command run in the desktop app, its output held in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kestrom::lr::ipc {

// Both byte sequences hold whatever arrived, also after a failure.
struct CapturedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<Error> error;  // set when the exchange or the command failed
};

// The decoded reply of a command that prints one JSON object. reply is set (an object) whenever
// output.error is not; a bare null gives an empty object. Numbers decode as floating point.
struct JsonReply {
  std::optional<Json> reply;
  CapturedOutput output;
};

CapturedOutput ExecuteTaskIpc(const std::vector<std::string>& argv);
JsonReply ExecuteTaskIpcJSON(const std::vector<std::string>& argv);

// The exchange both operations run; tests replace it. Writes chunks to the two sinks in arrival
// order and returns the command's exit code or an error.
using ForwardSink = std::function<void(std::string_view)>;
using ForwardFunc = std::function<Result<int>(const std::vector<std::string>& argv,
                                              const ForwardSink& out, const ForwardSink& err)>;
extern ForwardFunc forwardFunc;

}  // namespace kestrom::lr::ipc
