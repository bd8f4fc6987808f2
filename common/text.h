// Small text helpers shared by both programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom {

// %q quoting: double quotes; \" and \\; \a \b \f \n \r \t \v; other control characters, DEL,
// C1 controls and U+2028/U+2029 as \xXX or \uXXXX; each invalid UTF-8 byte as \xXX.
std::string Quote(std::string_view text);

// %v of a list of strings: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// %v of a list of integers: "[1 2 3]".
std::string FormatIntList(const std::vector<long long>& items);

// Number of code points (an invalid byte counts as one).
std::size_t Utf8Count(std::string_view text);

// The first n code points of text, never cutting inside a character.
std::string Utf8Prefix(std::string_view text, std::size_t n);

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view text);

// ASCII lower/upper case.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Escapes control characters (and invalid UTF-8) in text that comes from a peer so it stays on
// one line and cannot drive a terminal: C0 controls, DEL, C1 controls, U+2028/U+2029 and the
// bidirectional controls U+202A-U+202E and U+2066-U+2069. Every other character, U+00A0 and
// U+200B included, is unchanged. Uses Quote's escapes but adds no quotes and leaves `"` and `\`
// as they are.
std::string EscapeControls(std::string_view text);

// text with each character EscapeControls would escape, the bidirectional marks U+061C, U+200E
// and U+200F too, replaced by `with`: for names that become file names, where such a character
// would break a line or reorder what a listing shows. Invalid UTF-8 bytes are kept.
std::string ReplaceControls(std::string_view text, char with);

// text without its trailing line feeds and carriage returns: captured output quoted in a
// message, whose last line break would otherwise show as an escaped "\n".
std::string_view TrimTrailingLineBreaks(std::string_view text);

// Levenshtein distance between a and b, ASCII letters compared without regard to case.
std::size_t EditDistance(std::string_view a, std::string_view b);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// Joins with a separator.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace kestrom
