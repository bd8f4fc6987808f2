// The trailing status block matcher ("<summary>...</summary>" at the very end of a message).
// It may only cut the end off, must be stable, and leaves text without a closing tag alone apart
// from trailing white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrom-lr/session/harvest.h"

namespace {

bool TrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrom::lr::session::stripTrailingStatusSummary;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = stripTrailingStatusSummary(text);
  if (text.substr(0, once.size()) != once) std::abort();  // a prefix of the input
  if (!once.empty() && TrailingSpace(once.back())) std::abort();
  if (stripTrailingStatusSummary(once) != once) std::abort();
  if (text.find("</summary>") == std::string_view::npos) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && TrailingSpace(trimmed.back())) trimmed.remove_suffix(1);
    if (once != trimmed) std::abort();
  }
  return 0;
}
