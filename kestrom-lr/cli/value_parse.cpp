/*
 * Turns the text of a flag value into an integer, a boolean or a list, or into an error that says
 * why the text does not fit. The functions keep no state and read the whole text, so a valid start
 * followed by other characters is refused. ParseIntegerList cuts its text at commas and hands each
 * piece to ParseInteger, while SplitCsv walks the characters itself because a quoted field may
 * contain commas.
 */
#include "kestrom-lr/cli/value_parse.h"

#include <charconv>
#include <system_error>

#include "common/text.h"

namespace kestrom::lr::cli {

Result<long long> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("{} is not an integer", Quote(text));
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("{} is not an integer", Quote(text));
  }
  // Parse the signed text so the most negative value still fits.
  std::string signed_digits = negative ? "-" : "";
  // A leading plus must not reach from_chars, which accepts only a minus: "+7" is parsed as "7"
  // and "-7" stays "-7".
  signed_digits.append(digits);
  long long value = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  auto [ptr, ec] = std::from_chars(signed_digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) return Failf("{} is out of range", Quote(text));
  if (ec != std::errc() || ptr != end) return Failf("{} is not an integer", Quote(text));
  return value;
}

Result<bool> ParseBoolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Failf("{} is not a boolean (use true or false)", Quote(text));
}

Result<std::vector<std::string>> SplitCsv(std::string_view text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  std::size_t i = 0;
  while (true) {
    std::string field;
    // A quote opens a quoted field only as its first character: a,"b,c" gives the two fields a and
    // b,c, while a"b is an error.
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] != '"') {
          field.push_back(text[i++]);
          continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          i += 2;
          continue;
        }
        ++i;
        closed = true;
        break;
      }
      // After the closing quote only a comma or the end of the text may follow, so "a"b is
      // refused.
      if (!closed || (i < text.size() && text[i] != ',')) {
        return Fail("extraneous or missing \" in quoted field");
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') return Fail("bare \" in non-quoted field");
        field.push_back(text[i++]);
      }
    }
    fields.push_back(std::move(field));
    if (i >= text.size()) break;
    ++i;  // the comma; a trailing comma leaves one more, empty field
  }
  return fields;
}

Result<std::vector<long long>> ParseIntegerList(std::string_view text) {
  std::vector<long long> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An empty item is an error here, so "1,,2", "1," and an empty text all fail, whereas SplitCsv
    // accepts empty fields.
    KESTROM_TRY_ASSIGN(auto value, ParseInteger(item));
    items.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace kestrom::lr::cli
