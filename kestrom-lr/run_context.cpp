/*
 * Builds the RunContext from the environment; an unset variable, "0" or "true" leaves test mode
 * off.
 */
#include "kestrom-lr/run_context.h"

#include <cstdlib>
#include <string_view>

namespace kestrom::lr {

RunContext RunContextFromEnvironment() {
  const char* test_mode = std::getenv("KESTROM_LR_TEST_MODE");
  return RunContext{.test_mode = test_mode != nullptr && std::string_view(test_mode) == "1"};
}

}  // namespace kestrom::lr
