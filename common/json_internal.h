// What the parts of the JSON codec share: json_encode.cpp (writing), json_decode.cpp (the
// general decoder, built on the library's parser), json_fast.cpp (the direct decoder for valid
// documents) and json_object.cpp (object helpers). Internal to common/.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace kestrom::json_internal {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at` (the backslash), or -1.
inline int EscapedUnit(const char* at, const char* end) {
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  int v = 0;
  for (int k = 2; k < 6; ++k) {
    const int h = HexValue(at[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when none of the 8 bytes of w is a control character, a non-ASCII byte or one of Stops:
// the has-zero/has-less tricks on a 64-bit word, for copying plain runs of strings in one go.
template <unsigned char... Stops>
inline bool PlainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t special = ((w - kOnes * 0x20) & ~w) | w;
  auto equal_bytes = [w](std::uint64_t stop) {
    const std::uint64_t x = w ^ (kOnes * stop);
    return (x - kOnes) & ~x;
  };
  ((special |= equal_bytes(Stops)), ...);
  return (special & kHighs) == 0;
}

#ifdef __SSE2__
// The bytes of the 16 from p that are controls, from 0x80 (negative as signed bytes) or one of
// chars, one bit each.
template <char... chars>
inline unsigned SpecialBytes16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  ((special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(chars)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The direct decoder's answer for a whole document: true with *root set when it decoded the
// text, false when it leaves the text to the general decoder (which then decides and words any
// error).
bool DecodeDirect(std::string_view text, Json* root);

// The direct decoder's validity test: true when text is a valid document it covers, false when
// the general decoder must decide.
bool ValidDirect(std::string_view text);

}  // namespace kestrom::json_internal
