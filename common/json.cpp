#include "common/json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace kestrom {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start
// one (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t ValidUtf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) {
    return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII but for the quote, the backslash and "<>&".
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// True when the 8 bytes are all plain (see PlainByte), by the has-zero/has-less word tricks.
inline bool PlainOutputWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t special = ((w - kOnes * 0x20) & ~w) | w;
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) {
    const std::uint64_t x = w ^ (kOnes * c);
    special |= (x - kOnes) & ~x;
  }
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

// The end of the run of plain bytes in s from i.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  while (s.size() - i >= 16) {
    if (const unsigned special = SpecialBytes16<'"', '\\', '<', '>', '&'>(s.data() + i)) {
      return i + static_cast<std::size_t>(std::countr_zero(special));
    }
    i += 16;
  }
  // The rest (most keys and values are short) padded with a plain byte to one more block.
  if (i < s.size()) {
    char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, s.data() + i, s.size() - i);
    const unsigned special = SpecialBytes16<'"', '\\', '<', '>', '&'>(tail);
    return special != 0 ? i + static_cast<std::size_t>(std::countr_zero(special)) : s.size();
  }
  return i;
#else
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!PlainOutputWord(w)) break;
    i += 8;
  }
  while (i < s.size() && PlainByte(static_cast<unsigned char>(s[i]))) ++i;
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
      const std::size_t n = ValidUtf8Length(s, i);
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
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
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
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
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

// Replaces each byte that is not part of valid UTF-8 with U+FFFD. Returns false (leaving out
// untouched) when the text is already valid.
bool SanitizeUtf8(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = ValidUtf8Length(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return false;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = ValidUtf8Length(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

struct ScanResult {
  bool too_deep = false;
  std::size_t offset = 0;
};

// Walks the text once, outside the parser: refuses nesting deeper than kMaxJsonDepth (unless
// !limit_depth) and turns lone surrogate escapes (which the parser rejects) into \ufffd in place,
// as the escapes have the same length. `text` is written to only when `mutable_text` is non-null.
ScanResult PreScan(std::string_view text, std::string* mutable_text, bool limit_depth = true) {
  ScanResult r;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const int unit = EscapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const int next = unit <= 0xDBFF ? EscapedUnit(text, i + 6) : -1;
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a proper pair
            continue;
          }
          if (mutable_text != nullptr) mutable_text->replace(i, 6, "\\ufffd");
        }
        ++i;  // skip the escaped character
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth && limit_depth) {
        r.too_deep = true;
        r.offset = i;
        return r;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return r;
}

bool HasSurrogateEscape(std::string_view text) {
  // Cheap filter: only texts with a \uD escape need the rewrite.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string DescribeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string s = "'\\x";
  s.push_back(kHex[c >> 4]);
  s.push_back(kHex[c & 0xF]);
  s.push_back('\'');
  return s;
}

// Drops the "[json.exception.x.n] " tag the library puts in front of its messages.
std::string LibraryMessage(const std::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  }
  return what;
}

// Turns the parser's report into a short message naming the offending byte and its offset.
Error ParseError(std::string_view text, std::size_t position, std::string what) {
  // position counts the characters read when the error was found, the bad one included.
  const std::size_t off = position > 0 ? position - 1 : 0;
  bool rest_blank = true;
  for (std::size_t k = off; k < text.size() && rest_blank; ++k) rest_blank = IsJsonSpace(text[k]);
  if (off >= text.size() ||
      (rest_blank && what.find("unexpected end of input") != std::string::npos)) {
    return Error("unexpected end of JSON input");
  }
  const std::string head = "invalid character " +
                           DescribeChar(static_cast<unsigned char>(text[off])) + " at offset " +
                           std::to_string(off);
  if (what.starts_with("number overflow")) return Error(what);
  if (what.find("expected end of input") != std::string::npos) {
    return Error(head + " after top-level value");
  }
  // Keep the parser's description ("while parsing object key - unexpected number literal;
  // expected string literal") without its position prefix or its echo of the input.
  if (const auto p = what.find("syntax error "); p != std::string::npos) what.erase(0, p + 13);
  if (const auto p = what.find("; last read: '"); p != std::string::npos) {
    const auto q = what.find('\'', p + 14);
    what.erase(p, q == std::string::npos ? std::string::npos : q + 1 - p);
  }
  return Error(head + " " + what);
}

// Builds the DOM from parser events. The library's own builder inserts each object member with
// a linear search for an earlier equal key, which is quadratic in the member count: a document
// with a few hundred thousand keys would hang. Here large objects get a hash index.
class DomBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  Json& root() { return root_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_message() const { return error_message_; }

  bool null() { return Put(Json()); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return Put(Json(v)); }
  bool string(string_t& v) { return Put(Json(std::move(v))); }
  bool binary(binary_t& /*v*/) { return Put(Json()); }

  bool start_object(std::size_t /*size*/) { return Open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    // The vector underneath, so indexing and appending skip the map's linear key search.
    auto& members =
        static_cast<Json::object_t::Container&>(f.container->get_ref<Json::object_t&>());
    slot_ = nullptr;
    if (!f.index.empty()) {
      if (const auto it = f.index.find(k); it != f.index.end()) slot_ = &members[it->second].second;
    } else {
      for (auto& m : members) {
        if (m.first == k) slot_ = &m.second;
      }
    }
    if (slot_ == nullptr) {
      members.emplace_back(std::move(k), Json());
      slot_ = &members.back().second;
      if (!f.index.empty()) {
        f.index.emplace(members.back().first, members.size() - 1);
      } else if (members.size() >= kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_message_ = LibraryMessage(ex);
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;  // member position by key
  };

  // Stores v where the parser is: the root, the next array element or the member just keyed.
  Json* Place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* c = stack_.back().container;
    if (c->is_array()) {
      auto& elements = c->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Json v) {
    // A child's address is stable while it is open: only the innermost container grows.
    stack_.push_back(Frame{Place(std::move(v)), {}});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
  std::size_t error_position_ = 0;
  std::string error_message_;
};

void AppendUtf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when none of the 8 bytes ends a plain run of a string: a quote, a backslash, a control
// character or a non-ASCII byte (the classic has-zero/has-less tricks on a 64-bit word).
inline bool PlainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t special = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash) | w;
  return (special & kHighs) == 0;
}

int EscapeUnit(const char* at, const char* end) {
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  int v = 0;
  for (int k = 2; k < 6; ++k) {
    const int h = HexValue(at[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Advances p over the run of plain string bytes (printable ASCII other than '"' and '\\'),
// eight bytes at a time while it can.
inline void SkipPlainRun(const char*& p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    if (const unsigned special = SpecialBytes16<'"', '\\'>(p)) {
      p += std::countr_zero(special);
      return;
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!PlainWord(w)) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++p;
  }
}

// Decodes the string literal at p (its opening quote) onto out and moves p past its closing
// quote, as the general path decodes strings: invalid UTF-8 bytes and lone surrogate escapes
// become U+FFFD. False, with p and out unspecified, when the literal is not valid JSON.
bool ScanJsonString(const char*& p, const char* end, std::string& out) {
  ++p;
  for (;;) {
    const char* run = p;
    SkipPlainRun(p, end);
    // By length: the iterator form goes through the general replace, several times the cost.
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const std::size_t n =
          ValidUtf8Length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    // An escape.
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(p[1]);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const int unit = EscapeUnit(p, end);
        if (unit < 0) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = EscapeUnit(p + 6, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<unsigned int>(unit) - 0xD800) << 10) +
                                (static_cast<unsigned int>(low) - 0xDC00));
            p += 12;
            continue;
          }
          AppendUtf8(out, 0xFFFD);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          AppendUtf8(out, 0xFFFD);
        } else {
          AppendUtf8(out, static_cast<unsigned int>(unit));
        }
        p += 6;
        continue;
      }
      default:
        return false;
    }
    p += 2;
  }
}

// A direct parser for the common case, a document that is valid as it stands: it builds the
// DOM the general path would build, and gives up (Parse returns false) at the first thing it
// does not handle itself: any syntax error, non-ASCII bytes outside strings, numbers that do
// not convert exactly, deep nesting, objects with many members. The general path then decides,
// and words any error, so the two can differ only in speed.
// Advances p over one number of the JSON grammar (sign, integer part without leading zeros,
// optional fraction and exponent). False, with p anywhere, when the text is not such a number.
bool ScanNumber(const char*& p, const char* end, bool& integral) {
  auto digit = [&p, end] { return p != end && *p >= '0' && *p <= '9'; };
  if (p != end && *p == '-') ++p;
  if (!digit()) return false;
  if (*p == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  integral = true;
  if (p != end && *p == '.') {
    integral = false;
    ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  return true;
}

class FastParser {
 public:
  explicit FastParser(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  // Parses one value and stops after it (and the white space that follows) instead of
  // requiring the text to end there.
  bool ParseValue(Json& root) {
    whole_ = false;
    return Parse(root);
  }
  const char* position() const { return p_; }

  bool Parse(Json& root) {
    Json* slot = &root;
    for (;;) {
      // A value goes into *slot.
      SkipSpace();
      if (p_ == end_) return false;
      bool opened = false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool obj = *p_ == '{';
          ++p_;
          *slot = obj ? Json::object() : Json::array();
          SkipSpace();
          if (p_ != end_ && *p_ == (obj ? '}' : ']')) {
            ++p_;
            break;
          }
          if (stack_.size() >= kMaxDepth) return false;
          stack_.push_back(slot);
          opened = true;
          break;
        }
        case '"': {
          std::string value;
          if (!ParseString(value)) return false;
          *slot = std::move(value);
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          *slot = true;
          break;
        case 'f':
          if (!Literal("false")) return false;
          *slot = false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          *slot = nullptr;
          break;
        default:
          if (!ParseNumber(*slot)) return false;
      }
      if (opened) {
        slot = First(*stack_.back());
        if (slot == nullptr) return false;
        continue;
      }
      // After a value: close what ends here, then find the next slot.
      for (;;) {
        SkipSpace();
        if (stack_.empty()) return !whole_ || p_ == end_;
        if (p_ == end_) return false;
        Json& container = *stack_.back();
        const bool obj = container.is_object();
        if (*p_ == (obj ? '}' : ']')) {
          ++p_;
          if (obj) Flush(container);
          stack_.pop_back();
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        slot = obj ? Member() : Element(container);
        if (slot == nullptr) return false;
        break;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxMembers = 64;

  Json* First(Json& container) {
    if (!container.is_object()) return Element(container);
    if (members_.size() < stack_.size()) members_.resize(stack_.size());
    return Member();
  }

  // The members of the innermost open object. They are gathered here and moved into the object
  // when it closes: the object's own vector has const keys, so each time it grew it would copy
  // every key.
  std::vector<std::pair<std::string, Json>>& Scratch() { return members_[stack_.size() - 1]; }

  void Flush(Json& object) {
    auto& scratch = Scratch();
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(scratch.size());
    for (auto& m : scratch) members.emplace_back(std::move(m.first), std::move(m.second));
    scratch.clear();
  }

  Json* Element(Json& array) {
    auto& elements = array.get_ref<Json::array_t&>();
    elements.emplace_back();
    return &elements.back();
  }

  // Reads `"key" :` and returns the member's slot; of duplicate keys the last value wins in the
  // first one's place, as in the general path.
  Json* Member() {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return nullptr;
    std::string key;
    if (!ParseString(key)) return nullptr;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    auto& members = Scratch();
    for (auto& m : members) {
      if (m.first == key) return &m.second;
    }
    if (members.size() >= kMaxMembers) return nullptr;
    members.emplace_back(std::move(key), Json());
    return &members.back().second;
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool ParseString(std::string& out) { return ScanJsonString(p_, end_, out); }

  // Integers as the library keeps them: negative ones signed, others unsigned, and either as a
  // double when it does not fit. Other numbers as doubles, given up on when out of range.
  bool ParseNumber(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    bool integral = true;
    if (!ScanNumber(p_, end_, integral)) return false;
    if (integral) {
      if (negative) {
        Json::number_integer_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        Json::number_unsigned_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  bool whole_ = true;
  std::vector<Json*> stack_;
  std::vector<std::vector<std::pair<std::string, Json>>> members_;  // by depth
};

// Accepts without building anything, at any depth (the open containers are a string on the heap):
// the answer Decode's success would give below its depth limit, for documents the direct
// parser's grammar covers. kUndecided for everything else (errors included), which the
// general path then settles.
enum class Validity { kValid, kUndecided };

Validity FastValidate(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string open;  // '{' or '[' per open container
  auto skip_space = [&] {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(p, word.size()) != word) {
      return false;
    }
    p += word.size();
    return true;
  };
  // Invalid UTF-8 and lone surrogates are fine: the decoder turns them into U+FFFD.
  auto string = [&] {
    ++p;
    for (;;) {
      SkipPlainRun(p, end);
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = ValidUtf8Length(text, static_cast<std::size_t>(p - text.data()));
        p += n == 0 ? 1 : n;
        continue;
      }
      if (end - p < 2) return false;
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          break;
        case 'u':
          if (end - p < 6) return false;
          for (int k = 2; k < 6; ++k) {
            if (HexValue(p[k]) < 0) return false;
          }
          p += 6;
          break;
        default:
          return false;
      }
    }
  };
  auto number = [&] {
    const char* start = p;
    bool integral = true;
    if (!ScanNumber(p, end, integral)) return false;
    if (integral && p - start <= 19) return true;  // fits either integer kind
    double d = 0;
    const auto r = std::from_chars(start, p, d);
    return r.ec == std::errc() && r.ptr == p && std::isfinite(d);
  };

  for (;;) {
    // A value.
    skip_space();
    if (p == end) return Validity::kUndecided;
    bool opened = false;
    switch (*p) {
      case '{':
      case '[': {
        const char bracket = *p++;
        skip_space();
        if (p != end && *p == (bracket == '{' ? '}' : ']')) {
          ++p;
          break;
        }
        open.push_back(bracket);
        opened = true;
        break;
      }
      case '"':
        if (!string()) return Validity::kUndecided;
        break;
      case 't':
        if (!literal("true")) return Validity::kUndecided;
        break;
      case 'f':
        if (!literal("false")) return Validity::kUndecided;
        break;
      case 'n':
        if (!literal("null")) return Validity::kUndecided;
        break;
      default:
        if (!number()) return Validity::kUndecided;
    }
    auto key = [&] {
      skip_space();
      if (p == end || *p != '"' || !string()) return false;
      skip_space();
      if (p == end || *p != ':') return false;
      ++p;
      return true;
    };
    if (opened) {
      if (open.back() == '{' && !key()) return Validity::kUndecided;
      continue;
    }
    for (;;) {
      skip_space();
      if (open.empty()) return p == end ? Validity::kValid : Validity::kUndecided;
      if (p == end) return Validity::kUndecided;
      const bool obj = open.back() == '{';
      if (*p == (obj ? '}' : ']')) {
        ++p;
        open.pop_back();
        continue;
      }
      if (*p != ',') return Validity::kUndecided;
      ++p;
      if (obj && !key()) return Validity::kUndecided;
      break;
    }
  }
}

// Parser events with nowhere to go: validity without a DOM.
struct DiscardingSax {
  using string_t = Json::string_t;
  bool null() { return true; }
  bool boolean(bool /*v*/) { return true; }
  bool number_integer(Json::number_integer_t /*v*/) { return true; }
  bool number_unsigned(Json::number_unsigned_t /*v*/) { return true; }
  bool number_float(Json::number_float_t /*v*/, const string_t& /*text*/) { return true; }
  bool string(string_t& /*v*/) { return true; }
  bool binary(Json::binary_t& /*v*/) { return true; }
  bool start_object(std::size_t /*size*/) { return true; }
  bool start_array(std::size_t /*size*/) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(string_t& /*k*/) { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }
};

}  // namespace

bool MayDecodeToString(std::string_view text, std::string_view value) {
  if (value.empty()) return true;
  if (memmem(text.data(), text.size(), value.data(), value.size()) != nullptr) return true;

  // Not there verbatim: a string equal to value would have to spell at least one of its
  // characters with an escape, or through an invalid byte that decodes as U+FFFD.
  bool wanted[128] = {};
  bool non_ascii = false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      wanted[c] = true;
    } else {
      non_ascii = true;
    }
  }
  if (non_ascii && value.find("\xEF\xBF\xBD") != std::string_view::npos) {
    for (const char ch : text) {
      if (static_cast<unsigned char>(ch) >= 0x80) return true;
    }
  }
  std::size_t i = 0;
  for (;;) {
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (hit == nullptr) return false;
    const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (pos + 1 >= text.size()) return true;  // cut short: let the decoder report it
    unsigned int produced = 0;
    switch (text[pos + 1]) {
      case '"':
      case '\\':
      case '/':
        produced = static_cast<unsigned char>(text[pos + 1]);
        break;
      case 'b':
        produced = '\b';
        break;
      case 'f':
        produced = '\f';
        break;
      case 'n':
        produced = '\n';
        break;
      case 'r':
        produced = '\r';
        break;
      case 't':
        produced = '\t';
        break;
      case 'u': {
        if (pos + 6 > text.size()) return true;
        for (std::size_t k = pos + 2; k < pos + 6; ++k) {
          const int digit = HexValue(text[k]);
          if (digit < 0) return true;
          produced = produced * 16 + static_cast<unsigned int>(digit);
        }
        i = pos + 6;
        // Surrogates, paired or lone, and every other code point from U+0080 are non-ASCII.
        if (produced >= 0x80) {
          if (non_ascii) return true;
          continue;
        }
        if (wanted[produced]) return true;
        continue;
      }
      default:
        return true;  // not JSON; the decoder reports it
    }
    if (wanted[produced]) return true;
    i = pos + 2;
  }
}

bool DecodeJsonString(std::string_view text, std::size_t* pos, std::string* out) {
  if (*pos >= text.size() || text[*pos] != '"') return false;
  const char* p = text.data() + *pos;
  if (!ScanJsonString(p, text.data() + text.size(), *out)) return false;
  *pos = static_cast<std::size_t>(p - text.data());
  return true;
}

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
  const std::size_t width =
      sep.newline && indent_ >= 0 ? depth_ * static_cast<std::size_t>(indent_) : 0;
  if (width > 64 || PlainRunEnd(s, 0) != s.size()) return false;
  const bool newline = sep.newline && indent_ >= 0;
  const std::size_t old = out_.size();
  const std::size_t size =
      old + (sep.comma ? 1 : 0) + (newline ? 1 + width : 0) + s.size() + 2 + tail.size();
  out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* q = p + old;
    if (sep.comma) *q++ = ',';
    if (newline) {
      *q++ = '\n';
      std::memset(q, ' ', width);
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
  if (!first_) Newline();
  out_.push_back(bracket);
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

bool DecodeJsonValue(std::string_view text, std::size_t* pos, Json* out) {
  if (*pos > text.size()) return false;
  FastParser parser(text.substr(*pos));
  if (!parser.ParseValue(*out)) return false;
  *pos = static_cast<std::size_t>(parser.position() - text.data());
  return true;
}

std::string EncodeIndent(const Json& value) { return Encode(value, 2); }

std::string EncodeCompact(const Json& value) { return Encode(value, -1); }

Result<Json> Decode(std::string_view text) {
  Json root;
  if (FastParser(text).Parse(root)) return root;
  return DecodeGeneral(text);
}

// The parser skips a byte-order mark before the document; peers get no such allowance.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view SkipByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

Result<Json> DecodeFromPeer(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    return std::unexpected(
        ParseError(text, 1, "syntax error while parsing value - invalid literal"));
  }
  return Decode(text);
}

Result<Json> DecodeGeneral(std::string_view text) {
  std::string fixed;
  if (SanitizeUtf8(text, fixed)) text = fixed;
  const bool rewrite = HasSurrogateEscape(text);
  if (rewrite && fixed.empty()) {
    fixed.assign(text);
    text = fixed;
  }
  const ScanResult scan = PreScan(text, rewrite ? &fixed : nullptr);
  if (rewrite) text = fixed;
  if (scan.too_deep) {
    return Failf("JSON nested deeper than {} levels at offset {}", kMaxJsonDepth, scan.offset);
  }
  try {
    DomBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return std::unexpected(ParseError(text, builder.error_position(), builder.error_message()));
    }
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Decode's success without its DOM and without its depth limit, so validating a large payload
// costs no more memory than at most one copy of it (when invalid UTF-8 or lone surrogates must be
// rewritten first).
bool IsValidJson(std::string_view text) {
  if (FastValidate(text) == Validity::kValid) return true;
  if (text.starts_with(kByteOrderMark)) return false;
  std::string fixed;
  if (SanitizeUtf8(text, fixed)) text = fixed;
  const bool rewrite = HasSurrogateEscape(text);
  if (rewrite && fixed.empty()) {
    fixed.assign(text);
    text = fixed;
  }
  // Only the surrogate rewrite is wanted here: the depth limit guards building values, and the
  // parser's own walk keeps its state on the heap, so validity holds at any depth.
  PreScan(text, rewrite ? &fixed : nullptr, /*limit_depth=*/false);
  if (rewrite) text = fixed;
  try {
    DiscardingSax sax;
    return Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    return false;
  }
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    if (it.key() == key) return &*it;
  }
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      same = lower(k[i]) == lower(key[i]);
    }
    if (same) return &*it;
  }
  return nullptr;
}

Json SortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // Appended to the vector underneath: the map's own insert searches linearly for the key.
  auto& dest = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  dest.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Of equal keys the last one wins, as assignment into a map would.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    dest.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return out;
}

Json SortedObject(std::initializer_list<std::pair<std::string, Json>> members) {
  return SortedObject(std::vector<std::pair<std::string, Json>>(members));
}

Json SortedObject(Json obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(obj.size());
  for (auto& [k, v] : obj.items()) members.emplace_back(k, std::move(v));
  return SortedObject(std::move(members));
}

Json SortKeysDeep(Json value) {
  // Iterative: sort a container's own members first, then visit its (now stable) children.
  std::vector<Json*> stack{&value};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      *v = SortedObject(std::move(*v));
      for (auto& member : *v) stack.push_back(&member);
    } else if (v->is_array()) {
      for (auto& element : *v) stack.push_back(&element);
    }
  }
  return value;
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::array:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

}  // namespace kestrom
