#include "kestrom-lr/commands/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fileio.h"
#include "common/warning.h"

namespace kestrom::lr::commands {

namespace {

// Writes all of text to stdout and flushes, so a full disk or closed pipe is seen here.
Result<void> WriteStdout(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    const int code = errno;
    std::clearerr(stdout);
    return Failf("write stdout: {}", code != 0 ? SystemErrorText(code) : "short write");
  }
  return {};
}

}  // namespace

Result<void> printJSON(const Json& value) {
  std::string text = EncodeIndent(value);
  text.push_back('\n');
  return WriteStdout(text);
}

namespace {

Json successEnvelope(Json data) {
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  envelope["success"] = true;
  return envelope;
}

}  // namespace

Result<void> PrintSuccess(Json data) { return printJSON(successEnvelope(std::move(data))); }

Result<void> PrintSuccessCompact(Json data) {
  return WriteStdout(EncodeCompact(successEnvelope(std::move(data))) + "\n");
}

Result<void> PrintError(std::string_view code, std::string_view message,
                        std::optional<Json> details) {
  Json error = Json::object();
  error["code"] = std::string(code);
  if (details) error["details"] = std::move(*details);
  error["message"] = std::string(message);
  Json envelope = Json::object();
  envelope["error"] = std::move(error);
  envelope["success"] = false;
  return printJSON(envelope);
}

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Warn(std::string_view text) { WriteWarning(text); }

}  // namespace kestrom::lr::commands
