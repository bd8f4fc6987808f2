// Writing JSON: the escaping, number and indentation rules of json.h, for whole documents
// (Encode*) and for values written straight from records (JsonWriter).
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/utf8.h"

namespace kestrom {
namespace {

using json_internal::kHexDigits;

// Bytes written as they are: printable ASCII but for the quote, the backslash and "<>&".
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = PlainByte(static_cast<unsigned char>(c));
  return plain;
}();

// The two-character escape written for c, or nullptr where \u00XX is written instead.
constexpr const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// The end of the run of plain bytes in s from i.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  while (s.size() - i >= 16) {
    if (const unsigned special =
            json_internal::SpecialBytes16<'"', '\\', '<', '>', '&'>(s.data() + i)) {
      return i + static_cast<std::size_t>(std::countr_zero(special));
    }
    i += 16;
  }
  if (i == s.size()) return i;
  if (s.size() >= 16) {
    // The rest as the last block of s, less the bytes before i already found plain.
    const std::size_t last = s.size() - 16;
    const unsigned special =
        json_internal::SpecialBytes16<'"', '\\', '<', '>', '&'>(s.data() + last) >> (i - last);
    return special != 0 ? i + static_cast<std::size_t>(std::countr_zero(special)) : s.size();
  }
  // Shorter than a block (most keys): byte by byte.
  while (i < s.size() && kPlainBytes[static_cast<unsigned char>(s[i])]) ++i;
  return i;
#else
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!json_internal::PlainWord<'"', '\\', '<', '>', '&'>(w)) break;
    i += 8;
  }
  while (i < s.size() && kPlainBytes[static_cast<unsigned char>(s[i])]) ++i;
  return i;
#endif
}

void AppendEscapedString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, the bulk of most strings, are copied in one go.
    const std::size_t run = PlainRunEnd(s, i);
    if (run != i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::ValidLength(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 / U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    // Not plain: a quote, a backslash, one of "<>&" or a control character.
    if (const char* escape = ShortEscape(c)) {
      out.append(escape);
    } else {
      out.append("\\u00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits, then laid out by hand so both forms share them.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  const int exp =
      static_cast<int>(std::strtol(std::string(sci.substr(epos + 1)).c_str(), nullptr, 10));

  if (negative) out.push_back('-');
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(std::to_string(exp < 0 ? -exp : exp));
    return;
  }
  const int point = exp + 1;  // digits before the decimal point
  const int ndigits = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= ndigits) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      AppendEscapedString(out, v.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      AppendInt(out, v.get<Json::number_integer_t>());
      break;
    case Json::value_t::number_unsigned:
      AppendInt(out, v.get<Json::number_unsigned_t>());
      break;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<Json::number_float_t>());
      break;
    default:  // null, and binary/discarded which have no JSON text
      out.append("null");
      break;
  }
}

void AppendNewline(std::string& out, int indent, std::size_t depth) {
  if (indent < 0) return;
  // One append for the usual depths.
  static constexpr std::string_view kLines =
      "\n                                                                ";
  const std::size_t width = depth * static_cast<std::size_t>(indent);
  if (width < kLines.size()) {
    out.append(kLines.substr(0, width + 1));
    return;
  }
  out.push_back('\n');
  out.append(width, ' ');
}

// Iterative so a deep value built in code cannot exhaust the stack. base is the nesting level
// root sits at inside a larger document.
void EncodeTo(std::string& out, const Json& root, int indent, std::size_t base) {
  struct Frame {
    const Json* container;
    Json::const_iterator it;
  };
  std::vector<Frame> stack;

  // Writes v, or opens it and pushes a frame when it is a non-empty container.
  auto open = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      const bool obj = v.is_object();
      if (v.empty()) {
        out.append(obj ? "{}" : "[]");
        return;
      }
      out.push_back(obj ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin()});
      return;
    }
    AppendScalar(out, v);
  };

  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      const bool obj = top.container->is_object();
      stack.pop_back();
      AppendNewline(out, indent, base + stack.size());
      out.push_back(obj ? '}' : ']');
      continue;
    }
    if (top.it != top.container->cbegin()) out.push_back(',');
    AppendNewline(out, indent, base + stack.size());
    const Json::const_iterator cur = top.it;
    ++top.it;
    if (top.container->is_object()) {
      AppendEscapedString(out, cur.key());
      out.push_back(':');
      if (indent >= 0) out.push_back(' ');
    }
    open(*cur);  // may push, invalidating `top`
  }
}

std::string Encode(const Json& root, int indent) {
  std::string out;
  EncodeTo(out, root, indent, 0);
  return out;
}
}  // namespace

// Indentation up to this width is copied as one block.
constexpr std::size_t kIndentBlock = 64;
constexpr std::array<char, kIndentBlock> kSpaces = [] {
  std::array<char, kIndentBlock> spaces{};
  spaces.fill(' ');
  return spaces;
}();

void JsonWriter::Newline() { AppendNewline(out_, indent_, depth_); }

JsonWriter::Separation JsonWriter::NextSeparation() {
  if (after_key_) {
    after_key_ = false;
    return {};
  }
  if (open_ == 0) return {};
  const Separation sep{!first_, true};
  first_ = false;
  return sep;
}

void JsonWriter::Separate(Separation sep) {
  if (sep.comma) out_.push_back(',');
  if (sep.newline) Newline();
}

void JsonWriter::BeforeValue() { Separate(NextSeparation()); }

// Most keys and strings of a record are plain text at a usual depth: separator, line break,
// quotes, text and what follows go out in one write instead of one per piece.
bool JsonWriter::WritePlain(Separation sep, std::string_view s, std::string_view tail) {
  return PlainRunEnd(s, 0) == s.size() && WriteQuoted(sep, s, tail);
}

// WritePlain of text known to be plain; false at depths too deep for the one write.
bool JsonWriter::WriteQuoted(Separation sep, std::string_view s, std::string_view tail) {
  const std::size_t width =
      sep.newline && indent_ >= 0 ? depth_ * static_cast<std::size_t>(indent_) : 0;
  if (width > kIndentBlock) return false;
  const bool newline = sep.newline && indent_ >= 0;
  const std::size_t old = out_.size();
  const std::size_t size =
      old + (sep.comma ? 1 : 0) + (newline ? 1 + width : 0) + s.size() + 2 + tail.size();
  // The indentation is copied as a whole block into room for it, then cut.
  out_.resize_and_overwrite(size + kIndentBlock, [&](char* p, std::size_t) {
    char* q = p + old;
    if (sep.comma) *q++ = ',';
    if (newline) {
      *q++ = '\n';
      std::memcpy(q, kSpaces.data(), kIndentBlock);
      q += width;
    }
    *q++ = '"';
    if (!s.empty()) std::memcpy(q, s.data(), s.size());
    q += s.size();
    *q++ = '"';
    if (!tail.empty()) std::memcpy(q, tail.data(), tail.size());
    return size;
  });
  return true;
}

void JsonWriter::Key(std::string_view key) {
  const Separation sep{!first_, true};
  first_ = false;
  after_key_ = true;
  const std::string_view colon = indent_ >= 0 ? ": " : ":";
  if (WritePlain(sep, key, colon)) return;
  Separate(sep);
  AppendEscapedString(out_, key);
  out_.append(colon);
}

void JsonWriter::Key(PlainKey key) {
  const bool comma = !first_;
  first_ = false;
  after_key_ = true;
  const std::size_t width = depth_ * static_cast<std::size_t>(indent_);
  if (indent_ < 0 || width > kIndentBlock) {
    Separate({comma, true});
    out_.append(key.quoted.data(), key.size + (indent_ >= 0 ? 4 : 3));
    return;
  }
  // Comma, line break, indentation and key in fixed-size copies (no calls), written into
  // room for the largest and then cut to what they take.
  const std::size_t old = out_.size();
  out_.resize_and_overwrite(old + 2 + kIndentBlock + PlainKey::kCapacity,
                            [&](char* p, std::size_t) {
                              char* q = p + old;
                              *q = ',';
                              q += comma ? 1 : 0;
                              *q++ = '\n';
                              std::memcpy(q, kSpaces.data(), kIndentBlock);
                              q += width;
                              std::memcpy(q, key.quoted.data(), PlainKey::kCapacity);
                              q += key.size + 4;
                              return static_cast<std::size_t>(q - p);
                            });
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_.push_back(bracket);
  ++depth_;
  ++open_;
  first_ = true;
}

void JsonWriter::Close(char bracket) {
  --depth_;
  --open_;
  const std::size_t width = depth_ * static_cast<std::size_t>(indent_);
  if (!first_ && indent_ >= 0 && width <= kIndentBlock) {
    // Line break, indentation and bracket as in Key: fixed-size copies, then cut.
    const std::size_t old = out_.size();
    out_.resize_and_overwrite(old + 2 + kIndentBlock, [&](char* p, std::size_t) {
      char* q = p + old;
      *q++ = '\n';
      std::memcpy(q, kSpaces.data(), kIndentBlock);
      q += width;
      *q++ = bracket;
      return static_cast<std::size_t>(q - p);
    });
  } else {
    if (!first_) Newline();
    out_.push_back(bracket);
  }
  first_ = false;  // the enclosing container now holds this one
}

void JsonWriter::String(std::string_view s) {
  const Separation sep = NextSeparation();
  if (WritePlain(sep, s, {})) return;
  Separate(sep);
  AppendEscapedString(out_, s);
}

void JsonWriter::Int(long long v) {
  BeforeValue();
  AppendInt(out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Value(const Json& v) {
  BeforeValue();
  EncodeTo(out_, v, indent_, depth_);
}

std::string EncodeIndent(const Json& value) { return Encode(value, 2); }

std::string EncodeCompact(const Json& value) { return Encode(value, -1); }

}  // namespace kestrom
