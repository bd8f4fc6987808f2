/*
 * Escapes, trims, joins, counts and compares text for messages and names. The functions that deal
 * in whole characters move a byte index forward by the length DecodeRune reports and treat an
 * undecodable byte as a unit of its own, so text that is not valid UTF-8 still gets a result.
 * Quote and EscapeControls run the same loop in AppendEscaped with one flag apart, and
 * ReplaceControls builds on the same control test. Case changes and EditDistance work byte by byte
 * instead.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace kestrom {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using utf8::DecodeRune;
using utf8::kInvalid;
using utf8::Rune;

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// Characters that are not shown as themselves: controls, spaces other than U+0020, format
// characters, separators, private use, noncharacters and the large unassigned blocks.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0378, 0x0379},   {0x0380, 0x0383},    {0x038B, 0x038B},   {0x038D, 0x038D},
    {0x03A2, 0x03A2},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2065, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// The mask test ignores the plane and the lowest bit, so it also catches U+1FFFF, which has no
// entry in the table.
bool IsPrintable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  // Noncharacters at the end of every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // Ranges must stay ascending and apart, since the first one that starts above cp settles the
  // answer: U+00E9 passes the first four and is found printable at 0x0378.
  for (const Range& r : kNonPrintable) {
    if (cp < r.lo) return true;  // the table is sorted
    if (cp <= r.hi) return false;
  }
  return true;
}

// The parameter is unsigned because a negative char would become a negative index into kHex.
void AppendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  const int digits = cp < 0x10000 ? 4 : 8;
  out.append(cp < 0x10000 ? "\\u" : "\\U");
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(cp >> shift) & 0xF]);
}

// What EscapeControls rewrites: C0 controls, DEL, C1 controls, the line and paragraph
// separators, and the bidirectional controls that reorder how a terminal shows the rest.
bool IsLineOrDisplayControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Shared by Quote and EscapeControls. `quoting` (Quote) also escapes the quote and backslash and
// every character that is not printable; otherwise only line and display controls are escaped.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Rune r = DecodeRune(text, i);
    // Only one byte is consumed, so decoding resumes at the very next byte, which may start a
    // valid character: the bytes ff 41 come out as \xffA.
    if (r.cp == kInvalid) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    // Must come before the printable test, which accepts both characters and would copy them bare.
    if (quoting && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (quoting ? IsPrintable(cp) : !IsLineOrDisplayControl(cp)) {
      out.append(text.substr(i, r.len));
    } else {
      switch (cp) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(cp));
          } else {
            AppendUnicodeEscape(out, cp);
          }
      }
    }
    i += r.len;
  }
}

// U+200B is not in the set, so TrimSpace keeps it although Quote escapes it.
bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view TrimTrailingLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string ReplaceControls(std::string_view text, char with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    // A control of several bytes shrinks to the single char `with`, so the result is never longer
    // than the input.
    if (r.cp != kInvalid &&
        (IsLineOrDisplayControl(r.cp) || r.cp == 0x061C || r.cp == 0x200E || r.cp == 0x200F)) {
      out.push_back(with);
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

// Items are not quoted, so the one item "a b" prints the same as the two items "a" and "b".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  out += Join(items, " ");
  out += ']';
  return out;
}

std::string FormatIntList(const std::vector<long long>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(items[i]));
  }
  out.push_back(']');
  return out;
}

std::size_t Utf8Count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += DecodeRune(text, i).len) ++count;
  return count;
}

std::string Utf8Prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Stops at n characters or at the end of the text, so an n that is too large returns everything.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += DecodeRune(text, i).len;
  return std::string(text.substr(0, i));
}

std::string TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = DecodeRune(text, begin);
    if (r.cp == kInvalid || !IsUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  // Walk forward remembering where the last non-space character ends, so trailing multi-byte
  // spaces are found without decoding backwards.
  std::size_t end = begin;
  // For " a b " begin is 1; end becomes 2 after the a, stays there over the inner space and
  // becomes 4 after the b. If the text is all spaces, end stays at begin and the result is empty.
  for (std::size_t i = begin; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    i += r.len;
    if (r.cp == kInvalid || !IsUnicodeSpace(r.cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Keeps one row of the distance table: after pass i, row[j] is the cost of turning the first i
// bytes of a into the first j bytes of b. It counts bytes, so replacing a multi-byte character can
// cost more than one.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value for j - 1, which the inner loop has already overwritten when
    // it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      // For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Empty items keep their separators: "a", "" and "b" joined with "," give "a,,b".
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace kestrom
