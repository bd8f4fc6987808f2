/*
 * Runs one task-CLI command in the desktop app and turns what it printed into bytes held in memory
 * or one JSON object. ExecuteTaskIpcJSON builds on ExecuteTaskIpc, which calls the replaceable
 * forwardFunc; its default puts a size limit in front of transport::Forward. Failures of each
 * layer end up in CapturedOutput::error, so callers test that before they use the reply.
 */
#include "kestrom-lr/ipc/task_ipc.h"

#include <utility>

#include "common/json_fields.h"
#include "common/text.h"
#include "kestrom-lr/ipc/transport/client.h"

namespace kestrom::lr::ipc {
namespace {

// A reply that is no object is refused as "expected one JSON object, got a list".
std::string ReplyTypeError(const FieldDialect& dialect, const Json& value,
                           const FieldPlace& /*place*/, std::string_view /*want*/) {
  return fmt::format("expected one JSON object, got {}", KindName(value, dialect.kinds));
}

constexpr FieldDialect kReplyFields = {
    .kinds = {"null", "a boolean", "a number", "a string", "a list", "an object"},
    .type_error = ReplyTypeError,
};

}  // namespace

// Output is held in memory, so a peer that never stops writing must not exhaust it.
constexpr std::size_t kMaxCapturedOutput = std::size_t{64} << 20;

// Both sinks add to the one total, so the limit is on stdout and stderr together: 40 MiB on one
// and 30 MiB on the other fail. The wrappers hold references to total and the sinks, so they may
// be used only while this call runs.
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
    captured.error =
        Error("kestrom task IPC failed: " + exit_code.error().message(), exit_code.error().kind());
  } else if (*exit_code != 0) {
    // A command that ran but exited nonzero is an error too, with its stderr as the text.
    captured.error = Error(fmt::format("kestrom task IPC exited with code {}: {}", *exit_code,
                                       TrimTrailingLineBreaks(captured.stderr_bytes)),
                           ErrorKind::kCommandFailed);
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
  // Has to come before ExpectObject, which accepts objects only and would refuse a bare null.
  if (doc->is_null()) {
    result.reply = Json::object();
    return result;
  }
  if (auto object = ExpectObject(kReplyFields, *doc, "object"); !object) {
    result.output.error = Wrap(object.error(), "parse kestrom task IPC output").error();
    return result;
  }
  // Replies are read as maps of "any": every number is a floating-point value.
  NumbersToFloat(*doc);
  result.reply = std::move(*doc);
  return result;
}

}  // namespace kestrom::lr::ipc
