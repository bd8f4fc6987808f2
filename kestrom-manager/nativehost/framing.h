// Chrome's native-messaging framing on the host's standard input and output: a 4-byte
// little-endian unsigned length, then exactly that many bytes of JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrom::manager::nativehost {

// Largest message accepted from the extension.
inline constexpr std::uint32_t kMaxIncomingMessageSize = 64u * 1024 * 1024;
// Largest message written to the extension: Chrome drops a host whose frame announces more.
inline constexpr std::size_t kMaxOutgoingMessageSize = std::size_t{1} << 20;

// Receives bytes for the extension (the host's standard output).
using ByteWriter = std::function<Result<void>(std::string_view data)>;

// The extension's side of the host's standard input, read by the reader task. Cancel(), from any
// thread, makes a blocked or later Read fail, so the host can stop its reader without waiting
// for Chrome to write or close.
class HostInput {
 public:
  // Does not take ownership of fd.
  static Result<std::unique_ptr<HostInput>> Open(int fd);
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // Up to size bytes; 0 at the end of the input. Errors read "read: <reason>" or "read:
  // cancelled".
  Result<std::size_t> Read(char* buf, std::size_t size);

  void Cancel();

 private:
  HostInput(int fd, int wake_read, int wake_write);
  int fd_;
  int wake_read_;
  int wake_write_;
};

// Reads one message. Errors: "read native messaging size: %w" (at the very start of a frame an
// input that has ended gives "EOF" and sets *end_of_input; inside the prefix "unexpected EOF"),
// "invalid native messaging size: %d" for 0 or more than kMaxIncomingMessageSize, "read native
// messaging payload: %w", "native messaging payload is not valid JSON".
Result<std::string> readMessage(HostInput& input, bool* end_of_input = nullptr);

// Writes the length prefix and the payload in one call. A payload longer than
// kMaxOutgoingMessageSize fails with "native messaging response is too large" and nothing is
// written; a write failure is returned unchanged.
Result<void> writeRawMessage(const ByteWriter& out, std::string_view payload);

// The host's own answer, {"ok":...,"cookiesImported":...,"cookiesSkipped":...,"error":...}
// with the counts left out when 0 and the error when empty, written with writeRawMessage.
Result<void> writeResponse(const ByteWriter& out, bool ok, long long cookies_imported,
                           long long cookies_skipped, std::string_view error_text);

}  // namespace kestrom::manager::nativehost
