#include "kestrom-lr/report/escape.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace kestrom::lr::report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What one format writes for each byte: an empty entry copies the byte as it is.
struct EscapeTable {
  // With fold_breaks, "\r\n" and a lone "\r" reach the table as one '\n', so each format writes
  // a line break once, however the text spelled it.
  bool fold_breaks = false;
  std::array<std::string_view, 256> replacement{};
};

// A table for the given replacements. Controls that mean nothing in any of the formats (C0
// except tab, line feed and carriage return, and DEL) become dropped_control unless listed.
constexpr EscapeTable MakeTable(
    bool fold_breaks, std::string_view dropped_control,
    std::initializer_list<std::pair<char, std::string_view>> replacements) {
  EscapeTable table;
  table.fold_breaks = fold_breaks;
  for (int c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\r') table.replacement[c] = dropped_control;
  }
  table.replacement[0x7f] = dropped_control;
  for (const auto& [ch, text] : replacements) {
    table.replacement[static_cast<unsigned char>(ch)] = text;
  }
  return table;
}

constexpr EscapeTable kHtml =
    MakeTable(false, kReplacement,
              {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}});

constexpr EscapeTable kMarkdownCell = MakeTable(true, kReplacement,
                                                {{'|', "\\|"},
                                                 {'\n', "<br>"},
                                                 {'&', "&amp;"},
                                                 {'<', "&lt;"},
                                                 {'>', "&gt;"},
                                                 {'\\', "\\\\"},
                                                 {'`', "\\`"},
                                                 {'*', "\\*"},
                                                 {'_', "\\_"},
                                                 {'[', "\\["},
                                                 {']', "\\]"},
                                                 {'~', "\\~"}});

constexpr EscapeTable kMermaidLabel = MakeTable(true, " ",
                                                {{'"', "#quot;"},
                                                 {'&', "#38;"},
                                                 {'<', "#60;"},
                                                 {'>', "#62;"},
                                                 {'#', "#35;"},
                                                 {'`', "#96;"},
                                                 {'\n', " "},
                                                 {'\t', " "}});

std::string Escape(std::string_view text, const EscapeTable& table) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (table.fold_breaks && ch == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ch = '\n';
    }
    const std::string_view replacement = table.replacement[static_cast<unsigned char>(ch)];
    if (replacement.empty()) {
      out.push_back(ch);
    } else {
      out += replacement;
    }
  }
  return out;
}

}  // namespace

std::string EscapeHtml(std::string_view text) { return Escape(text, kHtml); }

std::string EscapeMarkdownCell(std::string_view text) { return Escape(text, kMarkdownCell); }

std::string EscapeMermaidLabel(std::string_view text) { return Escape(text, kMermaidLabel); }

}  // namespace kestrom::lr::report
