#include "common/out_of_memory.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace kestrom {
namespace {

const char* g_line = nullptr;
std::terminate_handler g_previous = nullptr;

// Nothing here allocates: memory is what ran out. stdout is not flushed, since another thread
// may hold its lock.
[[noreturn]] void ExitOutOfMemory() {
  const char* p = g_line;
  std::size_t left = std::strlen(p);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(1);
}

[[noreturn]] void OnTerminate() {
  // Entered because of a throw, the exception counts as caught here, so it can be looked at.
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory();
    } catch (const std::length_error&) {
      ExitOutOfMemory();
    } catch (...) {  // NOLINT(bugprone-empty-catch): any other reason goes to the old handler
    }
  }
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

void ExitOnOutOfMemoryAtTerminate(const char* line) {
  g_line = line;
  g_previous = std::set_terminate(OnTerminate);
}

}  // namespace kestrom
