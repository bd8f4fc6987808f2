#include "kestrom-lr/report/escape.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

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

enum class Bidi { kNone, kEmbedding, kPop, kIsolate, kPopIsolate };

// The bidirectional control at text[i] (three bytes in UTF-8), if one.
Bidi BidiAt(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || text[i] != '\xE2') return Bidi::kNone;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 == 0x80) {
    if (b2 == 0xAA || b2 == 0xAB || b2 == 0xAD || b2 == 0xAE) return Bidi::kEmbedding;
    if (b2 == 0xAC) return Bidi::kPop;
  }
  if (b1 == 0x81) {
    if (b2 >= 0xA6 && b2 <= 0xA8) return Bidi::kIsolate;
    if (b2 == 0xA9) return Bidi::kPopIsolate;
  }
  return Bidi::kNone;
}

std::string Escape(std::string_view raw, const EscapeTable& table) {
  std::string balanced;
  std::string_view text = raw;
  if (raw.find('\xE2') != std::string_view::npos) {
    balanced = StripUnpairedBidi(raw);
    text = balanced;
  }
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

std::string StripUnpairedBidi(std::string_view text) {
  struct Control {
    std::size_t at;
    Bidi kind;
    bool keep = false;
  };
  std::vector<Control> controls;
  std::vector<std::size_t> open;  // indices into controls of openers not yet closed
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Bidi kind = BidiAt(text, i);
    if (kind == Bidi::kNone) continue;
    const std::size_t index = controls.size();
    controls.push_back({i, kind});
    if (kind == Bidi::kEmbedding || kind == Bidi::kIsolate) {
      open.push_back(index);
    } else if (kind == Bidi::kPop) {
      if (!open.empty() && controls[open.back()].kind == Bidi::kEmbedding) {
        controls[open.back()].keep = controls[index].keep = true;
        open.pop_back();
      }
    } else {
      // An isolate's end also ends the embeddings opened inside it; those count as unclosed.
      auto isolate = std::find_if(open.rbegin(), open.rend(), [&](std::size_t k) {
        return controls[k].kind == Bidi::kIsolate;
      });
      if (isolate != open.rend()) {
        controls[*isolate].keep = controls[index].keep = true;
        open.erase(std::prev(isolate.base()), open.end());
      }
    }
    i += 2;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const Control& c : controls) {
    if (c.keep) continue;
    out.append(text.substr(from, c.at - from));
    from = c.at + 3;
  }
  out.append(text.substr(from));
  return out;
}

std::string EscapeHtml(std::string_view text) { return Escape(text, kHtml); }

std::string EscapeMarkdownCell(std::string_view text) { return Escape(text, kMarkdownCell); }

std::string EscapeMermaidLabel(std::string_view text) { return Escape(text, kMermaidLabel); }

}  // namespace kestrom::lr::report
