// Parsing of flag value texts. The error texts are the causes shown after
// `invalid argument "<value>" for "--<flag>" flag: `.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrom::lr::cli {

// A decimal integer with an optional sign that fits in 64 bits ("abc" is not an integer).
Result<long long> ParseInteger(std::string_view text);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBoolean(std::string_view text);

// One line of comma-separated fields. A field that starts with a double quote runs to the
// matching quote and may hold commas and line breaks; "" inside it is one quote. An empty text
// is an empty list. Line breaks outside quotes are ordinary characters, so nothing after one is
// lost.
Result<std::vector<std::string>> SplitCsv(std::string_view text);

// Comma-separated decimal integers; every item must parse.
Result<std::vector<long long>> ParseIntegerList(std::string_view text);

}  // namespace kestrom::lr::cli
