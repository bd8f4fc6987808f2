// The general decoder: the library's parser behind the rules of json.h (invalid UTF-8 and lone
// surrogates as U+FFFD, a depth limit, short error texts with byte offsets), and Decode, which
// tries the direct decoder (json_fast.cpp) first.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/utf8.h"

namespace kestrom {
namespace {

using json_internal::EscapedUnit;
using json_internal::HexValue;
using json_internal::IsJsonSpace;
using json_internal::kHexDigits;

// Replaces each byte that is not part of valid UTF-8 with U+FFFD. Returns false (leaving out
// untouched) when the text is already valid.
bool SanitizeUtf8(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8::ValidLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return false;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = utf8::ValidLength(text, i);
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

struct ScanResult {
  bool too_deep = false;
  std::size_t offset = 0;
};

// Walks the text once, outside the parser: refuses nesting deeper than kMaxJsonDepth (unless
// !limit_depth) and turns lone surrogate escapes (which the parser rejects) into \ufffd in place,
// as the escapes have the same length. `text` is written to only when `mutable_text` is non-null.
ScanResult PreScan(std::string_view text, std::string* mutable_text, bool limit_depth) {
  ScanResult r;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const char* end = text.data() + text.size();
        const int unit = EscapedUnit(text.data() + i, end);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const int next = unit <= 0xDBFF ? EscapedUnit(text.data() + i + 6, end) : -1;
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

// The text as the library's parser can take it: invalid UTF-8 bytes as U+FFFD and lone
// surrogate escapes (which the parser refuses) as \ufffd, held in *storage when anything had to
// change. With limit_depth, also where the nesting first goes deeper than kMaxJsonDepth.
struct Prepared {
  std::string_view text;
  ScanResult scan;
};

Prepared PrepareForParser(std::string_view text, std::string* storage, bool limit_depth) {
  if (SanitizeUtf8(text, *storage)) text = *storage;
  const bool rewrite = HasSurrogateEscape(text);
  if (rewrite && storage->empty()) {
    storage->assign(text);
    text = *storage;
  }
  // The rewrite keeps every escape's length, so text stays a view of the same bytes.
  const ScanResult scan = PreScan(text, rewrite ? storage : nullptr, limit_depth);
  return {text, scan};
}

std::string DescribeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string s = "'\\x";
  s.push_back(kHexDigits[c >> 4]);
  s.push_back(kHexDigits[c & 0xF]);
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

Result<Json> Decode(std::string_view text) {
  Json root;
  if (json_internal::DecodeDirect(text, &root)) return root;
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
  std::string storage;
  const Prepared prepared = PrepareForParser(text, &storage, /*limit_depth=*/true);
  if (prepared.scan.too_deep) {
    return Failf("JSON nested deeper than {} levels at offset {}", kMaxJsonDepth,
                 prepared.scan.offset);
  }
  text = prepared.text;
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
  if (json_internal::ValidDirect(text)) return true;
  if (text.starts_with(kByteOrderMark)) return false;
  // No depth limit here: it guards building values, and the parser's own walk keeps its state
  // on the heap, so validity holds at any depth.
  std::string storage;
  text = PrepareForParser(text, &storage, /*limit_depth=*/false).text;
  try {
    DiscardingSax sax;
    return Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrom
