// Running out of memory is an error like any other: with its address space capped, each program
// ends with status 1 and one error line instead of aborting. The sanitizer runtimes abort on a
// failed allocation whatever their options, so these run builds of the programs without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {
namespace {

// argv run with its address space capped at mib MiB (util-linux's prlimit sets the limit and
// then executes the program, so the cap holds from its first instruction).
std::vector<std::string> Capped(int mib, std::vector<std::string> argv) {
  std::vector<std::string> capped = {"prlimit", "--as=" + std::to_string(mib << 20), "--"};
  capped.insert(capped.end(), argv.begin(), argv.end());
  return capped;
}

// Status 1 without a signal, and the error says memory ran out.
void ExpectOutOfMemoryError(const RunResult& r) {
  EXPECT_FALSE(r.signaled) << Describe(r);
  EXPECT_FALSE(r.timed_out) << Describe(r);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_TRUE(r.err.find("out of memory") != std::string::npos ||
              r.err.find("cannot allocate memory") != std::string::npos)
      << r.err.substr(0, 600);
}

int CountLinesStartingWith(const std::string& text, const std::string& prefix) {
  int count = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

class OutOfMemoryTest : public LrEnv {};

// A plan of many small milestones decodes into far more memory than its bytes: with the cap
// below that, approve-plan reports the failure in the front end's usual form, one "Error: " line.
TEST_F(OutOfMemoryTest, KestromLrEndsWithOneErrorLine) {
  const RunResult created = Run({"mission", "create", "--description", "d", "--lr-agent-session-id",
                                 "sess", "--no-gitignore", "--json"});
  ASSERT_EQ(created.exit_code, 0) << Describe(created);
  auto out = Decode(created.out);
  ASSERT_TRUE(out) << created.out;
  const std::string id = (*out)["data"]["mission_id"].get<std::string>();
  const std::string dir = Workspace() + "/.kestrom/lr/" + id;
  WriteTextFile(dir + "/mission-plan.md", "# Plan\n\nBuild it in steps.\n");
  std::string plan = "[";
  const std::string one = R"({"name": "m", "description": "d", "complexity": "low"})";
  while (plan.size() < (24u << 20)) plan += one + ",";
  plan.back() = ']';
  WriteTextFile(dir + "/milestones.json", plan);
  plan.clear();
  plan.shrink_to_fit();

  // The caps reach the failure at different points: reading the file, building the document
  // (whose destruction on the way out allocates again), and later.
  for (const int mib : {24, 64, 256}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const RunResult r = RunCommand(
        Capped(mib, {KESTROM_LR_PLAIN_BIN, "mission", "approve-plan", "--mission-id", id}));
    ExpectOutOfMemoryError(r);
    EXPECT_EQ(CountLinesStartingWith(r.err, "Error: "), 1) << r.err.substr(0, 600);
  }
}

// A reply line that grows past what the process may allocate, still below the line limit.
TEST(OutOfMemoryManagerTest, KestromManagerEndsWithOneErrorLine) {
  FakeTaskService service;
  service.Script({}, {Raw(std::string(48u << 20, 'x')), Await("never")});
  TempDir home("koom");
  ProcessSpec proc;
  proc.argv = Capped(32, {KESTROM_MANAGER_PLAIN_BIN, "x"});
  proc.env = {{"HOME", home.path()},
              {"KESTROM_TASK_DISCOVERY_FILE", service.DiscoveryFile()},
              {"KESTROM_APP_CHANNEL", std::nullopt}};
  const RunResult r = RunProcess(proc);
  service.Release("never");
  ExpectOutOfMemoryError(r);
  EXPECT_EQ(r.err, "out of memory\n");
}

}  // namespace
}  // namespace kestrom::testing
