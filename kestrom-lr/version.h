// The program's version text, shared by `kestrom-lr version` and `kestrom-lr --version`.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::lr {

inline constexpr std::string_view kVersion = "2.4.2";

// "2.4.2", or "2.4.2 (<label>)" when the build supplied a non-empty label.
std::string VersionText();

// The same rule for a given label.
std::string VersionText(std::string_view build_label);

}  // namespace kestrom::lr
