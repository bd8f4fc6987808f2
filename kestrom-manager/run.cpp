/*
 * Picks the mode of the process from its first argument and turns the outcome into an exit status.
 * The native-messaging host and the forwarded command both write through out, which FdWriter can
 * supply; their errors are written to err and give status 1. run returns the status and leaves
 * ending the process to its caller.
 */
#include "kestrom-manager/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/fileio.h"
#include "common/syscall.h"
#include "common/text.h"
#include "kestrom-manager/forward.h"
#include "kestrom-manager/nativehost/nativehost.h"

namespace kestrom::manager {
namespace {

constexpr std::string_view kChromeOriginPrefix = "chrome-extension://";

void ReportError(const task::ChunkWriter& err, const Error& error) {
  // Nothing better can be done when standard error itself fails.
  (void)err(error.message() + "\n");
}

}  // namespace

ExitFunc exitFunc = [](int status) { std::exit(status); };

// write may take part of a chunk: if 4 of 10 bytes go out, the next pass sends the other 6. The
// closure owns name but does not close fd, which must stay open while the writer is in use.
task::ChunkWriter FdWriter(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view data) -> Result<void> {
    while (!data.empty()) {
      const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
      if (n < 0) return std::unexpected(PathError("write", name, errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

int run(const std::vector<std::string>& args, const task::ChunkWriter& out,
        const task::ChunkWriter& err) {
  if (!args.empty() && StartsWith(args.front(), kChromeOriginPrefix)) {
    auto served = nativehost::Run(args.front(), STDIN_FILENO, out);
    if (!served) {
      ReportError(err, served.error());
      return 1;
    }
    return 0;
  }
  auto code = forwardFunc(args, out, err);
  if (!code) {
    ReportError(err, code.error());
    return 1;
  }
  if (*code < 0 || *code > 255) {
    // A process status cannot carry it; say so instead of ending with a silent 1.
    ReportError(err, Error(fmt::format("kestrom-manager: exit code {} is outside 0-255", *code)));
    return 1;
  }
  return *code;
}

}  // namespace kestrom::manager
