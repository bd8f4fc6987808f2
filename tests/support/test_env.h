// Shared test fixtures. Each helper here is safe to use from several test files.
#pragma once

#include <string>

namespace kestrom::testing {

// Path of the built kestrom-lr binary.
inline std::string LrBinary() { return KESTROM_LR_BIN; }
// Path of the built kestrom-manager binary.
inline std::string ManagerBinary() { return KESTROM_MANAGER_BIN; }

}  // namespace kestrom::testing
