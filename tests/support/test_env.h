// Shared test fixtures. Each helper here is safe to use from several test files.
// See also process.h (RunProcess), temp_dir.h (TempDir, file helpers) and lr_env.h (LrEnv).
#pragma once

#include <string>

namespace kestrom::testing {

// Path of the built kestrom-lr binary.
inline std::string LrBinary() { return KESTROM_LR_BIN; }
// Path of the built kestrom-manager binary.
inline std::string ManagerBinary() { return KESTROM_MANAGER_BIN; }
// Root of the source tree (for test data checked in beside the tests).
inline std::string SourceDir() { return KESTROM_SOURCE_DIR; }

}  // namespace kestrom::testing
