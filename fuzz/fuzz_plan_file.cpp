// The plan file of `mission update-plan`: a JSON object with "content" (the mission plan text) and
// "milestones_def", decoded and checked as the command does before it changes anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kestrom-lr/guide/plan_approval.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrom;
  using namespace kestrom::lr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = Decode(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return 0;

  std::optional<std::string> content;
  if (const Json* c = FindKey(*doc, "content"); c != nullptr && c->is_string()) {
    if (!c->get_ref<const std::string&>().empty()) content = c->get<std::string>();
  }
  const Json* defs_value = FindKey(*doc, "milestones_def");
  if (defs_value == nullptr) return 0;
  auto re_encoded = Decode(EncodeCompact(*defs_value));
  if (!re_encoded) return 0;
  auto decoded = state::MilestoneDefinitionsFromJson(*re_encoded);
  if (!decoded) return 0;
  std::optional<std::vector<state::MilestoneDefinition>> defs;
  if (!re_encoded->is_null()) defs = std::move(*decoded);

  // Both documents are given as text, so nothing is read from or written to the file system.
  static const state::Mission mission = [] {
    state::Mission m = state::NewMission("/nonexistent/workspace", "fuzz", 60);
    m.MissionID = "mis_20260101_00000000";
    return m;
  }();
  const std::string draft = guide::milestonesDraftText(defs);
  (void)guide::validatePlanDocuments(mission, content ? content : std::optional<std::string>(""),
                                     draft, /*warn=*/false);
  return 0;
}
