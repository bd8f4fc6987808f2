// The milestone label matcher: ^[Mm]\d+[\s:\-—]+ removed from the start of a name. What it removes
// must be exactly such a label, taken greedily, and nothing else may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrom-lr/state/utils.h"

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The length of the separator at the start of text (0 when there is none).
std::size_t SeparatorAt(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text[0];
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':' || c == '-')
    return 1;
  return text.substr(0, kEmDash.size()) == kEmDash ? kEmDash.size() : 0;
}

// The length of the label at the start of text, by the pattern's definition.
std::size_t LabelLength(std::string_view text) {
  if (text.empty() || (text[0] != 'M' && text[0] != 'm')) return 0;
  std::size_t i = 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 1) return 0;
  const std::size_t separators = i;
  while (std::size_t n = SeparatorAt(text.substr(i))) i += n;
  return i == separators ? 0 : i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = kestrom::lr::state::StripMilestonePrefix(text);
  if (std::string_view(stripped) != text.substr(LabelLength(text))) std::abort();
  return 0;
}
