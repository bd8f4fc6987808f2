// The direct decoder: for the common case, a document that is valid as it stands, it builds
// the DOM the general decoder (json_decode.cpp) would build, and gives up at the first thing it
// does not handle itself: any syntax error, non-ASCII bytes outside strings, numbers that do not
// convert exactly, deep nesting, objects with many members. The general decoder then decides and
// words any error, so the two can differ only in speed.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/utf8.h"

namespace kestrom {
namespace {

using json_internal::EscapedUnit;
using json_internal::PlainWord;

// Advances p over the run of plain string bytes (printable ASCII other than '"' and '\\'),
// eight bytes at a time while it can.
inline void SkipPlainRun(const char*& p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    if (const unsigned special = json_internal::SpecialBytes16<'"', '\\'>(p)) {
      p += std::countr_zero(special);
      return;
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!PlainWord<'"', '\\'>(w)) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++p;
  }
}

// Where a string's value goes when only its validity is wanted.
struct Discard {
  void append(const char* /*first*/, const char* /*last*/) {}
  void append(const char* /*s*/, std::size_t /*n*/) {}
  void push_back(char /*c*/) {}
};

// Decodes the string literal at p (its opening quote) onto out (a std::string, or Discard) and
// moves p past its closing quote, as the general decoder decodes strings: invalid UTF-8 bytes
// and lone surrogate escapes become U+FFFD. False, with p and out unspecified, when the literal
// is not valid JSON.
template <typename Out>
bool ScanJsonString(const char*& p, const char* end, Out& out) {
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
          utf8::ValidLength(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (n == 0) {
        out.append("\xEF\xBF\xBD", 3);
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
        const int unit = EscapedUnit(p, end);
        if (unit < 0) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = EscapedUnit(p + 6, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            utf8::AppendRune(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                      (static_cast<char32_t>(low) - 0xDC00));
            p += 12;
            continue;
          }
          utf8::AppendRune(out, 0xFFFD);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          utf8::AppendRune(out, 0xFFFD);
        } else {
          utf8::AppendRune(out, static_cast<char32_t>(unit));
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

// Parse returns false where it gives up (see the top of this file).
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

}  // namespace

// Accepts without building anything, at any depth (the open containers are a string on the
// heap): the answer Decode's success would give below its depth limit, for documents the direct
// parser's grammar covers. False for everything else (errors included), which the general
// decoder then settles.
bool json_internal::ValidDirect(std::string_view text) {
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
    Discard discard;
    return ScanJsonString(p, end, discard);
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
    if (p == end) return false;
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
        if (!string()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (!number()) return false;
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
      if (open.back() == '{' && !key()) return false;
      continue;
    }
    for (;;) {
      skip_space();
      if (open.empty()) return p == end;
      if (p == end) return false;
      const bool obj = open.back() == '{';
      if (*p == (obj ? '}' : ']')) {
        ++p;
        open.pop_back();
        continue;
      }
      if (*p != ',') return false;
      ++p;
      if (obj && !key()) return false;
      break;
    }
  }
}

bool json_internal::DecodeDirect(std::string_view text, Json* root) {
  return FastParser(text).Parse(*root);
}

bool DecodeJsonString(std::string_view text, std::size_t* pos, std::string* out) {
  if (*pos >= text.size() || text[*pos] != '"') return false;
  const char* p = text.data() + *pos;
  if (!ScanJsonString(p, text.data() + text.size(), *out)) return false;
  *pos = static_cast<std::size_t>(p - text.data());
  return true;
}

std::optional<std::string_view> PlainJsonString(std::string_view text, std::size_t* pos) {
  if (*pos >= text.size() || text[*pos] != '"') return std::nullopt;
  const char* start = text.data() + *pos + 1;
  const char* p = start;
  const char* end = text.data() + text.size();
  SkipPlainRun(p, end);
  if (p == end || *p != '"') return std::nullopt;
  *pos = static_cast<std::size_t>(p + 1 - text.data());
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

bool DecodeJsonValue(std::string_view text, std::size_t* pos, Json* out) {
  if (*pos > text.size()) return false;
  FastParser parser(text.substr(*pos));
  if (!parser.ParseValue(*out)) return false;
  *pos = static_cast<std::size_t>(parser.position() - text.data());
  return true;
}

}  // namespace kestrom
