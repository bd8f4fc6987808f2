// Every crash point of the commands that change several files of a mission: the command runs
// under strace, which kills it with SIGKILL at the k-th call of openat, write, fsync, rename,
// unlink or mkdir, for every k at which the state directory is already in use. The next
// ordinary command must then see the state before or the state after the change, and the
// mission must go on: from "before" the command can be repeated, from "after" the next step
// works.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/fake_task_service.h"
#include "tests/support/lr_env.h"

namespace kestrom::testing::reliability {
namespace {

// Checks each command by comparing a killed run with an undisturbed one. For every scenario a
// reference sandbox gives the snapshots before and after, and the trace of its run gives the list
// of crash points. Four threads then share out the points; for each one they build a new sandbox,
// kill the command there, let `mission status` read the mission and compare the new snapshot with
// the two references. This works only because a setup writes the same mission each time and
// Snapshot leaves out what differs between sandboxes.
const std::vector<std::string> kCalls = {"openat", "write", "fsync", "rename", "unlink", "mkdir"};

// Seven zeros and one digit, so i must stay within 0 to 9 to keep the usual eight: ID(2) is
// mst_20260101_00000002. Snapshot recognises planted milestones by the mst_20260101_ prefix.
std::string ID(int i) { return fmt::format("mst_20260101_0000000{}", i); }

// Lists ID(0) to ID(count - 1), so the caller must write milestone records with the same ids.
// WriteDraft reuses it and sets approved back to false.
Json ApprovedPlan(int count) {
  Json ids = Json::array();
  for (int i = 0; i < count; ++i) ids.push_back(ID(i));
  return Json::object(
      {{"approved", true},
       {"milestones", ids},
       {"created_at", "2026-01-01T00:00:00Z"},
       {"workspace_path", std::string(".kestrom/lr/") + kMissionID + "/mission-plan.md"}});
}

Json Verdict(bool passed) { return records::Verdict(passed, /*ran=*/true, kRecordTime); }

// An executing mission whose plan holds three milestones; the first is current and in state,
// changed further by tweak.
void WriteExecuting(const LrSandbox& env, const std::string& state,
                    const std::function<void(Json&)>& tweak = {}) {
  Json mission = MissionRecord(env.Workspace());
  mission["plan"] = ApprovedPlan(3);
  WriteRecord(MissionPath(env), mission);
  for (int i = 0; i < 3; ++i) {
    // Only the first milestone takes the requested state; the other two stay PENDING, so that a
    // scenario can go on with Transition(1, "PLANNING").
    Json m = MilestoneRecord(ID(i), i, i == 0 ? state : "PENDING");
    // The time differs from sandbox to sandbox, which does no harm because Snapshot does not print
    // updated_at. It is set before tweak, which may still override it.
    m["updated_at"] = records::SecondsAgo(0);
    // The default tweak is an empty std::function, and calling that would throw, hence the test
    // first.
    if (i == 0 && tweak) tweak(m);
    WriteRecord(MilestonePath(env, ID(i)), m);
  }
}

// A planning mission with a draft plan of count milestones; depends_on[i] per milestone.
void WriteDraft(const LrSandbox& env, int count, const std::map<int, std::vector<int>>& deps) {
  Json mission = MissionRecord(env.Workspace(), "PLANNING");
  Json plan = ApprovedPlan(count);
  plan["approved"] = false;
  mission["plan"] = plan;
  WriteRecord(MissionPath(env), mission);
  for (int i = 0; i < count; ++i) {
    Json m = MilestoneRecord(ID(i), i, "PENDING");
    m["sessions"] = Json::array();
    // Only milestones named in deps get the key. With {{2, {0}}} the third milestone depends on
    // the first and the others are left as MilestoneRecord made them.
    if (auto it = deps.find(i); it != deps.end()) m["metadata"]["depends_on"] = it->second;
    WriteRecord(MilestonePath(env, ID(i)), m);
  }
}

// The stored draft has two milestones while milestones.json defines three, so the draft and the
// definitions to approve already differ in number.
void WriteApprovable(const LrSandbox& env) {
  WriteDraft(env, 2, {});
  WriteTextFile(WorkspaceLR(env) + "/mission-plan.md", "# Plan\n\nBuild it in three steps.\n");
  WriteTextFile(WorkspaceLR(env) + "/milestones.json", R"([
  {"name": "Schema", "description": "Design the schema", "complexity": "low",
   "acceptance_criteria": ["tables exist"], "verifiers": ["test"]},
  {"name": "API", "description": "Serve it", "complexity": "medium", "depends_on": [0]},
  {"name": "UI", "description": "Show it", "complexity": "high", "depends_on": [0, 1]}
])");
}

// One command to interrupt and what surrounds it. setup runs for the reference and again for every
// crash point, from several threads at once, so it must write only into the sandbox it is given
// and produce the same mission each time.
struct Scenario {
  std::string name;
  std::function<void(const LrSandbox&)> setup;
  std::vector<std::string> command;
  std::vector<std::string> next;  // the step after the change; empty: none
  // The command talks to the desktop app (DesktopApp()) instead of running in test mode.
  bool desktop = false;
};

// The desktop app of the scenarios that harvest a child session's summary.
const std::string kHarvestedSummary = "## Done\nThe first part works.";
// Built on the first call and then shared by all scenarios and threads; C++ runs the initialiser
// of a local static once even if several threads arrive together. The object is never deleted, so
// it stays available until the process ends. The summary text sits at
// messages[0].body.message.content[0] of the reply.
FakeTaskService& DesktopApp() {
  static FakeTaskService* service = [] {
    auto* s = new FakeTaskService();
    Json text = Json::object({{"type", "text"}, {"text", kHarvestedSummary}});
    Json body = Json::object({{"message", Json::object({{"content", Json::array({text})}})}});
    Json reply = Json::object({{"messages", Json::array({Json::object({{"body", body}})})}});
    s->Script({"message", "list"}, {Stdout(EncodeCompact(reply) + "\n"), End(0)});
    return s;
  }();
  return *service;
}

// GoogleTest finds this overload by its argument type and prints the scenario's name; otherwise it
// would dump the struct's bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// An empty phase leaves the --phase flag out altogether instead of passing an empty value.
std::vector<std::string> Transition(int milestone, const std::string& to,
                                    const std::string& phase = "") {
  std::vector<std::string> args = {"milestone",   "transition", "--milestone-id",
                                   ID(milestone), "--to",       to};
  if (!phase.empty()) args.insert(args.end(), {"--phase", phase});
  return args;
}

// Callers give only the subcommand and its options: {"approve-plan"} becomes mission approve-plan
// --mission-id followed by kMissionID.
std::vector<std::string> Mission(std::vector<std::string> args) {
  args.insert(args.begin(), "mission");
  args.insert(args.end(), {"--mission-id", kMissionID});
  return args;
}

// The table of state changes to interrupt. The names become test names, so they must be unique and
// consist of letters and digits.
std::vector<Scenario> Scenarios() {
  // The setups below capture these helpers by copy, because they are called long after this
  // function has returned.
  auto passed_all = [](Json& m) {
    m["verification"]["results"] = Json::object(
        {{"test", Verdict(true)}, {"review", Verdict(true)}, {"visual", Verdict(true)}});
  };
  auto failed_test = [](Json& m) {
    m["verification"]["results"] = Json::object({{"test", Verdict(false)}});
  };
  return {
      {"PendingToPlanning",
       [](auto& env) { WriteExecuting(env, "PENDING"); },
       Transition(0, "PLANNING"),
       {}},
      {"PlanningToImplementing",
       [](auto& env) {
         // The plan is planted here, whereas the MilestoneUpdatePlan scenario has the command
         // write it and then takes this same transition as its next step.
         WriteExecuting(env, "PLANNING", [](Json& m) {
           m["plan"] = Json::object({{"content", "steps"},
                                     {"approved", true},
                                     {"files_to_change", nullptr},
                                     {"created_at", "2026-01-01T00:00:00Z"}});
         });
       },
       Transition(0, "IMPLEMENTING"),
       {}},
      {"ImplementingToVerifying",
       [](auto& env) { WriteExecuting(env, "IMPLEMENTING"); },
       Transition(0, "VERIFYING", "test"),
       {}},
      {"VerifyingAgain",
       [](auto& env) { WriteExecuting(env, "VERIFYING"); },
       Transition(0, "VERIFYING", "review"),
       {}},
      {"VerifyingToSummarizing",
       [=](auto& env) { WriteExecuting(env, "VERIFYING", passed_all); },
       Transition(0, "SUMMARIZING"),
       {}},
      {"VerifyingToFixing",
       [=](auto& env) { WriteExecuting(env, "VERIFYING", failed_test); },
       Transition(0, "FIXING"),
       {}},
      {"VerifyingToFailed",
       [=](auto& env) {
         // Starts from the same failed verdict as VerifyingToFixing and adds three fix attempts.
         // The inner lambda may capture by reference because WriteExecuting calls it before
         // returning.
         WriteExecuting(env, "VERIFYING", [&](Json& m) {
           failed_test(m);
           m["fix_attempts"] = 3;
         });
       },
       Transition(0, "FAILED"),
       {}},
      {"FixingToVerifying",
       [](auto& env) { WriteExecuting(env, "FIXING", [](Json& m) { m["fix_attempts"] = 1; }); },
       Transition(0, "VERIFYING", "test"),
       {}},
      {"SummarizingToCompleted",
       [](auto& env) {
         // The summary is planted, so this scenario needs no desktop app.
         // HarvestedSummaryToCompleted plants none and gets it from DesktopApp().
         WriteExecuting(env, "SUMMARIZING", [](Json& m) { m["output_summary"] = "Done."; });
       },
       Transition(0, "COMPLETED"), Transition(1, "PLANNING")},
      {"ApprovePlan", [](auto& env) { WriteApprovable(env); }, Mission({"approve-plan"}),
       Mission({"transition", "--to", "EXECUTING"})},
      {"AddMilestone",
       [](auto& env) {
         // The draft fills indexes 0 to 2, so the added milestone gets index 3, which is the one
         // the next step removes.
         WriteDraft(env, 3, {{2, {0}}});
         WriteTextFile(env.Workspace() + "/description.txt", "One more step");
       },
       Mission({"add-milestone", "--name", "Extra", "--description-file", "description.txt",
                "--complexity", "low", "--depends-on", "1"}),
       Mission({"remove-milestone", "--index", "3"})},
      {"RemoveMilestone",
       [](auto& env) {
         // Removing index 1 moves milestones 2 and 3 down to 1 and 2. The last one's dependency on
         // 2 then has to become 1, while the dependency on 0 stays. Snapshot prints indexes and
         // dependencies, so a half-finished renumbering matches neither state. Three milestones
         // remain, and the next step removes the last, index 2.
         WriteDraft(env, 4, {{2, {0}}, {3, {2}}});
       },
       Mission({"remove-milestone", "--index", "1"}),
       Mission({"remove-milestone", "--index", "2"})},
      {"UpdatePlan",
       [](auto& env) {
         WriteDraft(env, 2, {});
         WriteTextFile(env.Workspace() + "/plan.json", R"({
  "content": "# Plan\n\nBuild it in two steps.\n",
  "milestones_def": [
    {"name": "Schema", "description": "Design the schema", "complexity": "low"},
    {"name": "API", "description": "Serve it", "complexity": "medium", "depends_on": [0]}
  ]
})");
       },
       Mission({"update-plan", "--plan-file", "plan.json"}),
       Mission({"transition", "--to", "EXECUTING"})},
      {"MilestoneUpdatePlan",
       [](auto& env) {
         WriteExecuting(env, "PLANNING");
         WriteTextFile(env.Workspace() + "/plan.md", "1. Write the schema\n2. Test it\n");
       },
       {"milestone", "update-plan", "--milestone-id", ID(0), "--plan-file", "plan.md"},
       Transition(0, "IMPLEMENTING")},
      {"HarvestedSummaryToCompleted", [](auto& env) { WriteExecuting(env, "SUMMARIZING"); },
       [] {
         // A lambda called on the spot, since the --model option has to be appended to the list
         // that Transition returns.
         auto args = Transition(0, "COMPLETED");
         args.insert(args.end(), {"--model", "model-x"});
         return args;
       }(),
       Transition(1, "PLANNING"), /*desktop=*/true},
  };
}

// What the commands can see of a mission, without timestamps and with identifiers made by the
// command replaced by their order of appearance.
std::string Snapshot(const LrSandbox& env) {
  // Maps each id made by the command to new0, new1 and so on. The plan's list is printed before
  // the files are visited, so the numbers follow plan order and not the order of files on disk;
  // moving that part further down would make snapshots differ by chance.
  std::map<std::string, std::string> names;
  auto name = [&](const std::string& id) {
    if (id.rfind("mst_20260101_", 0) == 0) return id;
    // emplace leaves an existing entry alone, so an id seen again keeps its first name and the
    // plan and the milestone files stay linked.
    auto [it, fresh] = names.emplace(id, "new" + std::to_string(names.size()));
    return it->second;
  };
  std::ostringstream out;
  const std::string mission_path = MissionPath(env);
  auto mission = Decode(ReadTextFile(mission_path));
  // The returned text equals neither reference snapshot, so an unreadable mission is reported as a
  // failure by the caller's comparison.
  if (!mission) return "mission.json does not parse";
  out << "mission " << (*mission)["state"] << " current " << (*mission)["current_milestone_index"];
  const Json& plan = (*mission)["plan"];
  if (plan.is_object()) {
    out << " approved " << plan["approved"] << " plan [";
    if (plan["milestones"].is_array()) {
      for (const auto& id : plan["milestones"]) out << name(id.get<std::string>()) << " ";
    }
    out << "]";
  }
  out << "\n";
  std::vector<std::string> files;
  WalkFiles(env.StateDir() + "/" + kMissionID, [&](const std::string& path) {
    if (IsHidden(path) || path == mission_path) return;
    const std::string base = path.substr(path.rfind('/') + 1);
    // The event log is not part of the comparison.
    if (base == "events.jsonl") return;
    // Files outside the milestones directory count by name alone. A journal.json that was left
    // behind would therefore change the snapshot.
    if (path.find("/milestones/") == std::string::npos) {
      files.push_back("file " + base);
      return;
    }
    auto m = Decode(ReadTextFile(path));
    if (!m) {
      files.push_back(base + " does not parse");
      return;
    }
    // A missing key prints as "-" and an empty list as "[]", so the two are told apart.
    std::string deps = (*m)["metadata"].contains("depends_on")
                           ? (*m)["metadata"]["depends_on"].dump()
                           : std::string("-");
    // Sessions appear only as a number and the plan only as present or not, which keeps their
    // timestamps out of the text.
    files.push_back(fmt::format(
        "milestone {} index {} name {} state {} fix {} round {} sessions {} plan {} summary {} "
        "results {} deps {}",
        name((*m)["milestone_id"].get<std::string>()), (*m)["index"].dump(), (*m)["name"].dump(),
        (*m)["state"].dump(), (*m)["fix_attempts"].dump(), (*m)["verify_round"].dump(),
        (*m)["sessions"].is_array() ? (*m)["sessions"].size() : 0, !(*m)["plan"].is_null(),
        (*m)["output_summary"].dump(), (*m)["verification"]["results"].dump(), deps));
  });
  WalkFiles(WorkspaceLR(env), [&](const std::string& path) {
    // std::hash promises equal results only within one run of a program, which is enough because
    // all snapshots compared are made in this process. The path is cut to its part below the
    // mission's workspace directory, as each sandbox has its own root.
    files.push_back("document " + path.substr(WorkspaceLR(env).size()) + " " +
                    std::to_string(std::hash<std::string>()(ReadTextFile(path))));
  });
  // Sorting makes the text independent of the order in which the files were visited.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out << f << "\n";
  return out.str();
}

// Test mode: no desktop app, no git.
const EnvOverrides kTestMode = {{"KESTROM_LR_TEST_MODE", "1"}};

EnvOverrides TracedEnv() {
  // LeakSanitizer cannot run under ptrace; the leak checks run in every other test.
  std::string asan = "detect_leaks=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    // Options already given are kept, and detect_leaks=0 goes last so that it wins over an earlier
    // setting of the same option.
    asan = std::string(given) + ":" + asan;
  }
  EnvOverrides env = kTestMode;
  env["ASAN_OPTIONS"] = asan;
  return env;
}

// The environment of the command itself: test mode, or the desktop app.
EnvOverrides CommandEnv(const Scenario& s, bool traced) {
  EnvOverrides env = traced ? TracedEnv() : kTestMode;
  if (s.desktop) {
    // A desktop scenario must not run in test mode, which does without the app, so the setting
    // copied from kTestMode is replaced.
    env["KESTROM_LR_TEST_MODE"] = std::nullopt;
    env["KESTROM_TASK_DISCOVERY_FILE"] = DesktopApp().DiscoveryFile();
  }
  return env;
}

// The k-th use of one system call, counted from 1 for each call name separately. The count
// includes the uses before the state directory was touched, because strace's when= counts them
// too.
struct CrashPoint {
  std::string call;
  int k;
};

// The crash points of one run: for each call, the k of every call made once the state
// directory is in use (those before are the loader's and the sanitizer's).
std::vector<CrashPoint> CrashPoints(const LrSandbox& env, const Scenario& s) {
  const std::vector<std::string>& args = s.command;
  const std::string trace = env.Root() + "/trace.txt";
  // The trace goes to a file of its own, so it does not mix with the command's stderr. The command
  // runs to its end here, and the caller takes its "after" snapshot from the same sandbox.
  std::vector<std::string> argv = {
      "strace",  "-o", trace, "-e", "trace=" + fmt::format("{}", fmt::join(kCalls, ",")),
      LrBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = env.RunCommand(argv, std::nullopt, "", CommandEnv(s, /*traced=*/true));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  std::istringstream lines(ReadTextFile(trace));
  std::map<std::string, int> seen;
  std::vector<CrashPoint> points;
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos) continue;
    // The text before the parenthesis is the call's name: a line beginning with openat( gives
    // "openat". Lines without a parenthesis, such as strace's note on the exit status, were
    // skipped above.
    const std::string call = line.substr(0, paren);
    if (std::find(kCalls.begin(), kCalls.end(), call) == kCalls.end()) continue;
    // Counting has to come before the test of started. If the loader makes five openat calls, the
    // first one in the workspace is number 6, and strace must be told 6 to hit it.
    const int k = ++seen[call];
    // Once a line has named the home or workspace directory, started stays true. Later calls such
    // as write and fsync show only a file descriptor and could not be recognised by path.
    started = started || line.find(env.Home()) != std::string::npos ||
              line.find(env.Workspace()) != std::string::npos;
    if (started) points.push_back({call, k});
  }
  return points;
}

class CrashPointTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashPointTest, NextCommandSeesBeforeOrAfterAndTheMissionGoesOn) {
  // Tries strace on a trivial program first, so that a machine where tracing is impossible skips
  // the test instead of failing at every point.
  if (LrSandbox().RunCommand({"strace", "-o", "/dev/null", "true"}).exit_code != 0) {
    GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not permitted)";
  }
  const Scenario& s = GetParam();

  // The order matters: the setup, the first snapshot, the traced run, the second snapshot and only
  // then the next step, which changes the mission further and would spoil the "after" reference.
  LrSandbox reference;
  s.setup(reference);
  const std::string before = Snapshot(reference);
  const std::vector<CrashPoint> points = CrashPoints(reference, s);
  const std::string after = Snapshot(reference);
  // With equal snapshots the branches below could not tell a command that did nothing from one
  // that finished.
  ASSERT_NE(before, after) << "the command changed nothing";
  if (!s.next.empty()) {
    // The next step must first work after an undisturbed run; otherwise its failure after a crash
    // would say nothing about the crash.
    const RunResult next = reference.Run(s.next, "", kTestMode);
    ASSERT_EQ(next.exit_code, 0) << Describe(next);
  }
  ASSERT_FALSE(points.empty());

  std::mutex mutex;
  // Each thread takes an index with a post-increment, so no point is handled twice. A thread stops
  // when its index reaches points.size().
  std::atomic<std::size_t> next_point{0};
  std::atomic<int> killed{0}, journals{0}, saw_before{0}, saw_after{0}, completed{0};
  auto worker = [&] {
    for (std::size_t i = next_point++; i < points.size(); i = next_point++) {
      const CrashPoint& p = points[i];
      const std::string where = fmt::format("killed at {} #{}", p.call, p.k);
      // A new sandbox for each point, so that one crash cannot affect the next and the threads do
      // not share a mission.
      LrSandbox env;
      s.setup(env);
      // Only the one call is traced, and strace sends SIGKILL at its k-th use. The trace itself is
      // not needed and goes to /dev/null.
      std::vector<std::string> argv = {"strace",
                                       "-o",
                                       "/dev/null",
                                       "-e",
                                       "trace=" + p.call,
                                       "-e",
                                       fmt::format("inject={}:signal=SIGKILL:when={}", p.call, p.k),
                                       LrBinary()};
      argv.insert(argv.end(), s.command.begin(), s.command.end());
      const RunResult crashed =
          env.RunCommand(argv, std::nullopt, "", CommandEnv(s, /*traced=*/true));
      // Any exit status other than 0 counts as killed. A run that got through goes through the
      // same checks below.
      if (crashed.exit_code != 0) ++killed;
      // This must be looked at before `mission status` runs, because that command completes an
      // interrupted change and the journal is expected to be gone afterwards.
      if (PathExists(env.StateDir() + "/" + kMissionID + "/journal.json")) ++journals;

      // The next ordinary command: a reader.
      const RunResult status =
          env.Run({"mission", "status", "--mission-id", kMissionID}, "", kTestMode);
      // Taken after the status command and not before: right after the kill the files may be half
      // changed, and it is what a reader leaves and sees that counts.
      const std::string seen = Snapshot(env);
      const std::string rolled_forward =
          std::string("Warning: completed an interrupted change to mission ") + kMissionID + "\n";
      std::string failure;
      // The first matching branch decides. stderr may be empty or hold exactly the completion
      // warning, and with that warning the state must be "after", since the command has claimed to
      // finish the change. Only then is the snapshot sorted into before, after or neither.
      if (status.exit_code != 0) {
        failure = "mission status failed: " + Describe(status);
      } else if (!status.err.empty() && status.err != rolled_forward) {
        failure = "mission status warned: " + status.err;
      } else if (status.err == rolled_forward && seen != after) {
        failure = "completing the interrupted change gave\n" + seen;
      } else if (PathExists(env.StateDir() + "/" + kMissionID + "/journal.json")) {
        failure = "the journal is still there";
      } else if (seen == before) {
        ++saw_before;
        // When nothing of the change is visible, the same command must work again and lead to the
        // same "after" as the reference, with no remains of the first try in the way. It runs
        // without strace this time.
        const RunResult again = env.Run(s.command, "", CommandEnv(s, /*traced=*/false));
        if (again.exit_code != 0) {
          failure = "repeating the command failed: " + Describe(again);
        } else if (Snapshot(env) != after) {
          failure = "repeating the command gave\n" + Snapshot(env);
        }
      } else if (seen == after) {
        ++saw_after;
      } else {
        failure =
            "neither before nor after:\n" + seen + "\nbefore:\n" + before + "\nafter:\n" + after;
      }
      // Both good outcomes have reached "after" by now, one directly and one through the repeated
      // command, so the same next step fits both.
      if (failure.empty() && !s.next.empty()) {
        const RunResult next = env.Run(s.next, "", kTestMode);
        if (next.exit_code != 0) failure = "the next step failed: " + Describe(next);
      }
      if (failure.empty()) {
        ++completed;
      } else {
        // The lock lets one thread at a time report its failure. The loop then goes on, so one bad
        // point does not hide the others.
        std::lock_guard<std::mutex> guard(mutex);
        ADD_FAILURE() << where << ": " << failure;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  // The threads use the counters, the points and the snapshots of this function by reference, so
  // they must be finished before the totals are read and the function returns.
  for (auto& t : threads) t.join();

  // If no run was killed, the injection had no effect and the checks above would have passed on
  // undisturbed runs alone.
  EXPECT_GT(killed.load(), 0) << "no crash point was hit";
  RecordProperty("crash_points", static_cast<int>(points.size()));
  RecordProperty("killed", killed.load());
  RecordProperty("journals", journals.load());
  // Counts the points that went through without a failure, whether or not the command was killed
  // there.
  RecordProperty("recovered", completed.load());
  std::printf(
      "%s: %zu crash points, %d killed, %d left a journal, %d saw the state before, %d after, "
      "%d went on\n",
      s.name.c_str(), points.size(), killed.load(), journals.load(), saw_before.load(),
      saw_after.load(), completed.load());
}

// Uses the scenario's name as the end of the test's name, so that one command can be picked with a
// filter, for example one ending in /ApprovePlan.
INSTANTIATE_TEST_SUITE_P(Commands, CrashPointTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace kestrom::testing::reliability
