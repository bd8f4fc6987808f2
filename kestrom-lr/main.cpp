// kestrom-lr: one command per run. Exit status 0 on success (help and --version included), 1
// for every error of the parser or a handler.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/out_of_memory.h"
#include "common/text.h"
#include "kestrom-lr/cli/parser.h"
#include "kestrom-lr/commands/tree.h"
#include "kestrom-lr/mcp/server.h"
#include "kestrom-lr/run_context.h"

namespace {

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = kestrom::lr::commands::BuildCommandTree(kestrom::lr::RunContextFromEnvironment());
  kestrom::lr::mcp::AddMcpCommand(*root);
  // std::cout is synchronised with stdio, so everything written lands in stdout's buffer.
  auto result = kestrom::lr::cli::Execute(*root, args, std::cout, std::cerr);
  if (!result) {
    std::cerr << kestrom::EscapeControls(result.error().message()) << "\n";
    return 1;
  }
  // Output that never reached its destination (a full disk, say) is a failure, not a success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int code = errno;
    std::cerr << "Error: write stdout: "
              << (code != 0 ? kestrom::SystemErrorText(code) : "write failed") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kestrom::OpenMissingStandardDescriptors();
  kestrom::ExitOnOutOfMemoryAtTerminate("Error: out of memory\n");
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever the command was doing, memory ran out: one error line and status 1, no abort.
    std::fputs("Error: out of memory\n", stderr);
  } catch (const std::length_error&) {
    std::fputs("Error: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}
