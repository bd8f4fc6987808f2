#include "kestrom-lr/report/escape.h"

namespace kestrom::lr::report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Controls that mean nothing in any of the formats.
bool IsDroppedControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
}

// Runs escape(out, byte) over text. With fold_breaks, "\r\n" and a lone "\r" reach it as one
// '\n', so each format writes a line break once, however the text spelled it.
template <typename Escape>
std::string Map(std::string_view text, bool fold_breaks, Escape escape) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (fold_breaks && ch == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ch = '\n';
    }
    escape(out, ch);
  }
  return out;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  return Map(text, false, [](std::string& out, char ch) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (IsDroppedControl(static_cast<unsigned char>(ch))) {
          out += kReplacement;
        } else {
          out.push_back(ch);
        }
    }
  });
}

std::string EscapeMarkdownCell(std::string_view text) {
  return Map(text, true, [](std::string& out, char ch) {
    switch (ch) {
      case '|':
        out += "\\|";
        break;
      case '\n':
        out += "<br>";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '~':
        out.push_back('\\');
        out.push_back(ch);
        break;
      default:
        if (IsDroppedControl(static_cast<unsigned char>(ch))) {
          out += kReplacement;
        } else {
          out.push_back(ch);
        }
    }
  });
}

std::string EscapeMermaidLabel(std::string_view text) {
  return Map(text, true, [](std::string& out, char ch) {
    switch (ch) {
      case '"':
        out += "#quot;";
        break;
      case '&':
        out += "#38;";
        break;
      case '<':
        out += "#60;";
        break;
      case '>':
        out += "#62;";
        break;
      case '#':
        out += "#35;";
        break;
      case '`':
        out += "#96;";
        break;
      case '\n':
      case '\t':
        out.push_back(' ');
        break;
      default:
        out.push_back(IsDroppedControl(static_cast<unsigned char>(ch)) ? ' ' : ch);
    }
  });
}

}  // namespace kestrom::lr::report
