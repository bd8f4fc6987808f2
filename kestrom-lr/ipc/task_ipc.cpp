#include "kestrom-lr/ipc/task_ipc.h"

#include <utility>

#include "common/text.h"
#include "kestrom-lr/ipc/transport/client.h"

namespace kestrom::lr::ipc {
namespace {

std::string_view KindName(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  return "null";
}

// Replies are read as maps of "any": every number is a floating-point value.
void NumbersToFloat(Json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<unsigned long long>())
                               : static_cast<double>(v.get<long long>());
  } else if (v.is_structured()) {
    for (auto& item : v) NumbersToFloat(item);
  }
}

}  // namespace

// Output is held in memory, so a peer that never stops writing must not exhaust it.
constexpr std::size_t kMaxCapturedOutput = std::size_t{64} << 20;

ForwardFunc forwardFunc = [](const std::vector<std::string>& argv, const ForwardSink& out,
                             const ForwardSink& err) -> Result<int> {
  std::size_t total = 0;
  auto capped = [&total](const ForwardSink& sink) {
    return [&total, &sink](std::string_view chunk) -> Result<void> {
      total += chunk.size();
      if (total > kMaxCapturedOutput) return Fail("output larger than 64 MiB");
      sink(chunk);
      return {};
    };
  };
  return transport::Forward(argv, capped(out), capped(err));
};

CapturedOutput ExecuteTaskIpc(const std::vector<std::string>& argv) {
  CapturedOutput captured;
  auto exit_code = forwardFunc(
      argv, [&captured](std::string_view chunk) { captured.stdout_bytes.append(chunk); },
      [&captured](std::string_view chunk) { captured.stderr_bytes.append(chunk); });
  if (!exit_code) {
    captured.error = Error("kestrom task IPC failed: " + exit_code.error().message());
  } else if (*exit_code != 0) {
    captured.error = Error(
        fmt::format("kestrom task IPC exited with code {}: {}", *exit_code, captured.stderr_bytes));
  }
  return captured;
}

JsonReply ExecuteTaskIpcJSON(const std::vector<std::string>& argv) {
  JsonReply result;
  result.output = ExecuteTaskIpc(argv);
  if (result.output.error) return result;
  auto doc = DecodeFromPeer(result.output.stdout_bytes);
  if (!doc) {
    result.output.error =
        Error("parse kestrom task IPC output: " + EscapeControls(doc.error().message()));
    return result;
  }
  if (doc->is_null()) {
    result.reply = Json::object();
    return result;
  }
  if (!doc->is_object()) {
    result.output.error = Error(fmt::format(
        "parse kestrom task IPC output: expected one JSON object, got {}", KindName(*doc)));
    return result;
  }
  NumbersToFloat(*doc);
  result.reply = std::move(*doc);
  return result;
}

}  // namespace kestrom::lr::ipc
