// Reading what a run printed: its lines, the error it ended with, its JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.h"

namespace kestrom::testing {

// The last line of text without its line feed: for a failed run's stderr, the error as the entry
// point writes it after any warnings.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto pos = text.rfind('\n');
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// The lines of text, each without its line feed; a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// text decoded by our own decoder, members in their written order; a test failure and null when
// it is not JSON.
inline Json ParseJson(const std::string& text) {
  auto parsed = Decode(text);
  if (!parsed) {
    ADD_FAILURE() << "not JSON: " << parsed.error().message() << "\n" << text;
    return Json();
  }
  return *parsed;
}

// text parsed by nlohmann's parser into an unordered document, which compares equal to another
// whatever the order of its members; a test failure when it is not JSON.
inline nlohmann::json ParseOut(const std::string& out) {
  auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) ADD_FAILURE() << "stdout is not JSON:\n" << out;
  return parsed;
}

}  // namespace kestrom::testing
