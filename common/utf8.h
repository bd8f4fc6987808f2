// UTF-8 decoding and encoding for the JSON codec and the text helpers, so that both agree on
// which byte sequences are characters: overlong forms, surrogates and code points above U+10FFFF
// are not. Internal to common/.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrom::utf8 {

// The code point an invalid byte decodes as; it is no character.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// One decoded character: its code point and byte length.
struct Rune {
  char32_t cp;
  std::size_t len;
};

// The character starting at s[i] (i < s.size()); a byte that does not start a valid sequence
// decodes as {kInvalid, 1}.
inline Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) {
    return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    const char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    const char32_t cp =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return {kInvalid, 1};
    return {cp, 4};
  }
  return {kInvalid, 1};
}

// Length of the valid sequence starting at s[i], or 0 when the byte there does not start one.
inline std::size_t ValidLength(std::string_view s, std::size_t i) {
  const Rune r = DecodeRune(s, i);
  return r.cp == kInvalid ? 0 : r.len;
}

// Appends the UTF-8 form of cp (at most U+10FFFF) to out, a std::string or anything with its
// push_back.
template <typename Out>
void AppendRune(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kestrom::utf8
