// What every command runs with besides its flags. The entry point reads it from the environment
// once and hands it to the command tree; the layers below take it as a parameter and never read
// the environment for it themselves.
#pragma once

namespace kestrom::lr {

struct RunContext {
  // KESTROM_LR_TEST_MODE is exactly "1": transitions then skip git, .gitignore handling,
  // harvesting and every task-service call.
  bool test_mode = false;
};

// The context of this process, from its environment.
RunContext RunContextFromEnvironment();

}  // namespace kestrom::lr
