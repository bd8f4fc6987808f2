// The workspace milestones.json the LR Agent writes: file shapes, definition decoding, then the
// checks and normalisation approval runs on each definition.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "kestrom-lr/state/plan_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrom::lr::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto defs = parseMilestonesFile(text);
  if (!defs) return 0;
  for (std::size_t i = 0; i < defs->size(); ++i) {
    const auto& def = (*defs)[i];
    (void)validateDependsOn(def.DependsOn, static_cast<long long>(i));
    (void)normaliseMilestoneDef(static_cast<long long>(i), def, /*warn=*/false);
  }
  (void)kestrom::EncodeIndent(ToJson(*defs));
  return 0;
}
