// kestrom-manager: forwards its arguments to the desktop app's task service, or serves as the
// companion browser extension's native-messaging host.
#include <unistd.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/out_of_memory.h"
#include "kestrom-manager/run.h"

int main(int argc, char** argv) {
  kestrom::OpenMissingStandardDescriptors();
  kestrom::ExitOnOutOfMemoryAtTerminate("out of memory\n");
  // A reader that has gone away (Chrome, or the end of a shell pipeline) must surface as a write
  // error with its message, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto out = kestrom::manager::FdWriter(STDOUT_FILENO, "/dev/stdout");
  const auto err = kestrom::manager::FdWriter(STDERR_FILENO, "/dev/stderr");
  int status = 1;
  try {
    status = kestrom::manager::run(args, out, err);
  } catch (const std::bad_alloc&) {
    // A peer can make a reply as large as it likes; running out of memory is an error like any
    // other, not an abort.
    (void)err("out of memory\n");
  } catch (const std::length_error&) {
    (void)err("out of memory\n");
  }
  kestrom::manager::exitFunc(status);
  return status;
}
