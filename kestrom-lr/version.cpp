#include "kestrom-lr/version.h"

#include <fmt/format.h>

#include "common/build_config.h"

namespace kestrom::lr {

std::string VersionText() { return VersionText(KESTROM_BUILD_LABEL); }

std::string VersionText(std::string_view build_label) {
  if (build_label.empty()) return std::string(kVersion);
  return fmt::format("{} ({})", kVersion, build_label);
}

}  // namespace kestrom::lr
