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

// Valid JSON nested depth levels deep, arrays and objects taking turns around inner: the browser
// passes on nesting of a few thousand levels.
inline std::string Nested(int depth, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
  return text;
}

}  // namespace kestrom::testing
