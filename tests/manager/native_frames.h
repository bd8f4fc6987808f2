// Native-messaging frames as Chrome writes them: a 32-bit little-endian length, then the payload.
#pragma once

#include <cstdint>
#include <string>

namespace kestrom::testing {

inline std::string Prefix(std::uint32_t size) {
  std::string p;
  for (int shift = 0; shift < 32; shift += 8) p.push_back(static_cast<char>(size >> shift));
  return p;
}

inline std::string Frame(const std::string& payload) {
  return Prefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

}  // namespace kestrom::testing
