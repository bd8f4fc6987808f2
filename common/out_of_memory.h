// Running out of memory ends a program with one error line and status 1, wherever it happens.
//
// main() catches std::bad_alloc for the ordinary case. Some allocations fail where no exception
// may pass: a destructor that allocates (a large JSON document frees its children through a
// heap-allocated stack, so unwinding past a half-built document allocates again) or a worker
// thread. Those end in std::terminate, which by default aborts; the handler installed here turns a
// memory failure there into the same line and status instead, and leaves every other reason for
// terminating to the previous handler.
#pragma once

namespace kestrom {

// line is written to stderr as is (with its newline) before the process exits with status 1; it
// must stay valid for the life of the process (a string literal).
void ExitOnOutOfMemoryAtTerminate(const char* line);

}  // namespace kestrom
