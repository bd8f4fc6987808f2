// Warnings: single lines on stderr beginning "Warning: ".
#pragma once

#include <string_view>

namespace kestrom {

// Writes "Warning: <text>\n" to stderr in one write. Control characters in text (from file
// names, peers or child processes) are escaped, so a warning always stays on one line.
void WriteWarning(std::string_view text);

}  // namespace kestrom
