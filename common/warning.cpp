/*
 * Escapes the text and joins prefix and newline in memory, so a single fwrite carries the line.
 */
#include "common/warning.h"

#include <cstdio>
#include <string>

#include "common/text.h"

namespace kestrom {

void WriteWarning(std::string_view text) {
  std::string line = "Warning: ";
  line += EscapeControls(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrom
