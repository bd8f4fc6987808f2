// The native-messaging reader: length-prefixed JSON frames from the browser on standard input,
// read until the input ends or a frame is refused. Each accepted message is echoed through the
// host's response writer, whose frame must announce exactly its payload and carry valid JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "kestrom-manager/nativehost/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrom;
  using namespace kestrom::manager::nativehost;
  // One thread writes everything before reading, so it must fit in a pipe's buffer.
  if (size > 60000) return 0;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(fds[1]);

  auto input = HostInput::Open(fds[0]);
  if (!input) {
    close(fds[0]);
    return 0;
  }
  for (int i = 0; i < 64; ++i) {
    bool end = false;
    auto message = readMessage(**input, &end);
    if (!message) break;
    if (!IsValidJson(*message)) std::abort();

    std::string frame;
    auto ok = writeResponse(
        [&frame](std::string_view bytes) -> Result<void> {
          frame.append(bytes);
          return {};
        },
        i % 2 == 0, static_cast<long long>(message->size()), i, *message);
    if (!ok) continue;
    if (frame.size() < 4) std::abort();
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    const std::uint32_t announced =
        p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    if (announced != frame.size() - 4) std::abort();
    if (!IsValidJson(std::string_view(frame).substr(4))) std::abort();
  }
  close(fds[0]);
  return 0;
}
