// kestrom-manager: forwards its arguments to the desktop app's task service, or serves as the
// companion browser extension's native-messaging host.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "kestrom-manager/run.h"

int main(int argc, char** argv) {
  kestrom::OpenMissingStandardDescriptors();
  // A reader that has gone away (Chrome, or the end of a shell pipeline) must surface as a write
  // error with its message, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto out = kestrom::manager::FdWriter(STDOUT_FILENO, "/dev/stdout");
  const auto err = kestrom::manager::FdWriter(STDERR_FILENO, "/dev/stderr");
  const int status = kestrom::manager::run(args, out, err);
  kestrom::manager::exitFunc(status);
  return status;
}
