#include "kestrom-manager/nativehost/framing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/fileio.h"
#include "common/json.h"
#include "common/syscall.h"

namespace kestrom::manager::nativehost {
namespace {

// Fills buf completely. Ending before the first byte gives "EOF" (and *clean_end), ending later
// "unexpected EOF".
Result<void> ReadFull(HostInput& input, char* buf, std::size_t size, bool* clean_end) {
  std::size_t got = 0;
  while (got < size) {
    KESTROM_TRY_ASSIGN(auto n, input.Read(buf + got, size - got));
    if (n == 0) {
      if (got == 0) {
        if (clean_end != nullptr) *clean_end = true;
        return Fail("EOF");
      }
      return Fail("unexpected EOF");
    }
    got += n;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<HostInput>> HostInput::Open(int fd) {
  int wake[2];
  if (::pipe(wake) != 0) return Fail("create reader wake-up pipe: " + SystemErrorText(errno));
  ::fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<HostInput>(new HostInput(fd, wake[0], wake[1]));
}

HostInput::HostInput(int fd, int wake_read, int wake_write)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

HostInput::~HostInput() {
  ::close(wake_read_);
  ::close(wake_write_);
}

Result<std::size_t> HostInput::Read(char* buf, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (RetryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) {
      return Fail("read: " + SystemErrorText(errno));
    }
    if (fds[1].revents != 0) return Fail("read: cancelled");
    if (fds[0].revents & POLLNVAL) return Fail("read: " + SystemErrorText(EBADF));
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buf, size); });
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail("read: " + SystemErrorText(errno));
  }
}

void HostInput::Cancel() {
  const char byte = 0;
  // The pipe stays readable once written, so a single byte wakes every later poll too.
  RetryOnInterrupt([&] { return ::write(wake_write_, &byte, 1); });
}

Result<std::string> readMessage(HostInput& input, bool* end_of_input) {
  if (end_of_input != nullptr) *end_of_input = false;
  unsigned char prefix[4];
  KESTROM_TRY_WRAP(ReadFull(input, reinterpret_cast<char*>(prefix), sizeof(prefix), end_of_input),
                   "read native messaging size");
  const std::uint32_t size =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (size == 0 || size > kMaxIncomingMessageSize) {
    return Failf("invalid native messaging size: {}", size);
  }
  std::string payload(size, '\0');
  KESTROM_TRY_WRAP(ReadFull(input, payload.data(), payload.size(), nullptr),
                   "read native messaging payload");
  if (!IsValidJson(payload)) return Fail("native messaging payload is not valid JSON");
  return payload;
}

Result<void> writeRawMessage(const ByteWriter& out, std::string_view payload) {
  if (payload.size() > kMaxOutgoingMessageSize) {
    return Fail("native messaging response is too large");
  }
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(size >> shift));
  frame.append(payload);
  return out(frame);
}

Result<void> writeResponse(const ByteWriter& out, bool ok, long long cookies_imported,
                           long long cookies_skipped, std::string_view error_text) {
  Json response = Json::object();
  response["ok"] = ok;
  if (cookies_imported != 0) response["cookiesImported"] = cookies_imported;
  if (cookies_skipped != 0) response["cookiesSkipped"] = cookies_skipped;
  if (!error_text.empty()) response["error"] = std::string(error_text);
  return writeRawMessage(out, EncodeCompact(response));
}

}  // namespace kestrom::manager::nativehost
