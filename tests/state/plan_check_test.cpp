// Unknown milestones.json keys and their suggestions.
#include <gtest/gtest.h>

#include "kestrom-lr/state/plan_definition.h"

namespace kestrom::lr::state {
namespace {

// The whole message is compared, so the quoting, the key's spelling as typed and the suffix are
// all pinned. The rows for "owner" and "priority" expect no suffix at all when nothing known is
// close enough.
TEST(UnknownKeyMessageTest, SuggestsSynonymsAndNearKeys) {
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"dependencies", R"(unknown key "dependencies" (did you mean "depends_on"?))"},
      {"deps", R"(unknown key "deps" (did you mean "depends_on"?))"},
      {"Verifier", R"(unknown key "Verifier" (did you mean "verifiers"?))"},
      {"checks", R"(unknown key "checks" (did you mean "verifiers"?))"},
      {"criteria", R"(unknown key "criteria" (did you mean "acceptance_criteria"?))"},
      {"complexty", R"(unknown key "complexty" (did you mean "complexity"?))"},
      {"descripton", R"(unknown key "descripton" (did you mean "description"?))"},
      {"nam", R"(unknown key "nam" (did you mean "name"?))"},
      {"owner", R"(unknown key "owner")"},
      {"priority", R"(unknown key "priority")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnknownKeyMessage(c.key), c.message) << c.key;
  }
}

TEST(UnknownKeyMessageTest, KnownKeysInAnyCaseAreNotUnknown) {
  // "NAME" and "Depends_On" differ from known keys in letter case alone and are accepted.
  // "verifier" lacks the final s, so it counts as unknown even though a near key exists.
  auto def = Decode(R"({"NAME": "a", "Depends_On": [], "extra": 1, "verifier": []})");
  ASSERT_TRUE(def);
  EXPECT_EQ(UnknownDefinitionKeys(*def), (std::vector<std::string>{"extra", "verifier"}));
}

}  // namespace
}  // namespace kestrom::lr::state
