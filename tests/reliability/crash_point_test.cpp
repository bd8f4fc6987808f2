// Every crash point of the commands that change a mission: the command runs under strace, which
// kills it with SIGKILL at the k-th call of openat, write, fsync, rename, unlink or mkdir, for
// every k at which the state directory is already in use, and makes every other of those calls
// fail with ENOSPC or EIO instead. The next ordinary command must then see the state before or
// the state after the change (records, events, workspace documents), an exit status of 1 must
// mean the state before, every workspace document must read as its old or its new text, and
// the mission must go on: from "before" the command can be repeated, from "after" the next step
// works.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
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
#include "tests/support/suite_requirements.h"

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

// Test mode: no desktop app, no git.
const EnvOverrides kTestMode = {{"KESTROM_LR_TEST_MODE", "1"}};

struct Scenario {
  std::string name;
  std::function<void(const LrSandbox&)> setup;
  std::vector<std::string> command;
  std::vector<std::string> next;  // the step after the change; empty: none
  // The command talks to the desktop app (DesktopApp()) instead of running in test mode.
  bool desktop = false;
  // The ordinary command run after the crash; empty: mission status of the suite's mission.
  std::vector<std::string> reader;
  // The workspace's .gitignore before the command, written by setup, which the command adds
  // the ignore entry to; empty: the command leaves .gitignore alone.
  std::string gitignore;
};

// The user's .gitignore of the scenarios that add the ignore entry: its last line has no line
// end, so the entry comes after one.
const std::string kUserGitignore = "# build output\nbuild/\n*.o\n\nnode_modules/\n.env";

// The .gitignore with the ignore entry added to old: on a line of its own, once.
std::string WithIgnoreEntry(const std::string& old) {
  return old + (old.empty() || old.back() == '\n' ? "" : "\n") + ".kestrom/lr/\n";
}

// "" when the workspace's .gitignore reads as old or as old with the entry; what it reads
// otherwise.
std::string GitignoreOldOrNew(const LrSandbox& env, const std::string& old) {
  const std::optional<std::string> now = TryReadTextFile(env.Workspace() + "/.gitignore");
  if (now && (*now == old || *now == WithIgnoreEntry(old))) return "";
  return ".gitignore is neither its old text nor the old text with the entry: " +
         (now ? Json(*now).dump() : std::string("absent")) + "\n";
}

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

std::vector<Scenario> Scenarios() {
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
         WriteExecuting(env, "SUMMARIZING", [](Json& m) { m["output_summary"] = "Done."; });
       },
       Transition(0, "COMPLETED"), Transition(1, "PLANNING")},
      {"ApprovePlan", [](auto& env) { WriteApprovable(env); }, Mission({"approve-plan"}),
       Mission({"transition", "--to", "EXECUTING"})},
      {"AddMilestone",
       [](auto& env) {
         WriteDraft(env, 3, {{2, {0}}});
         WriteTextFile(env.Workspace() + "/description.txt", "One more step");
       },
       Mission({"add-milestone", "--name", "Extra", "--description-file", "description.txt",
                "--complexity", "low", "--depends-on", "1"}),
       Mission({"remove-milestone", "--index", "3"})},
      {"RemoveMilestone", [](auto& env) { WriteDraft(env, 4, {{2, {0}}, {3, {2}}}); },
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
         auto args = Transition(0, "COMPLETED");
         args.insert(args.end(), {"--model", "model-x"});
         return args;
       }(),
       Transition(1, "PLANNING"), /*desktop=*/true},
      // The commands of one record and its event.
      {"MissionCreate",
       [](auto&) {},
       // The ignore entry is not part of the mission's change.
       {"mission", "create", "--description", "Build it", "--lr-agent-session-id", "lr-session",
        "--no-gitignore"},
       {},
       false,
       {"mission", "list"}},
      // The entry is appended to the user's own .gitignore, which no crash or full disk shortens.
      {"MissionCreateBesideAGitignore",
       [](auto& env) { WriteTextFile(env.Workspace() + "/.gitignore", kUserGitignore); },
       {"mission", "create", "--description", "Build it", "--lr-agent-session-id", "lr-session"},
       {},
       false,
       {"mission", "list"},
       kUserGitignore},
      {"MissionToExecuting",
       [](auto& env) {
         WriteApprovable(env);
         const RunResult approved = env.Run(Mission({"approve-plan"}), "", kTestMode);
         EXPECT_EQ(approved.exit_code, 0) << Describe(approved);
       },
       Mission({"transition", "--to", "EXECUTING"}),
       {}},
      {"MilestoneCreate",
       [](auto& env) { WriteExecuting(env, "PENDING"); },
       {"milestone", "create", "--mission-id", kMissionID, "--description", "One more", "--index",
        "3"},
       Transition(0, "PLANNING")},
  };
}

// What the commands can see of the missions, without timestamps and with identifiers made by
// the command replaced by their order of appearance: the records and events, and each workspace
// document's text (by its hash).
struct Seen {
  std::string records;
  std::map<std::string, std::string> documents;
  std::string Text() const {
    std::string text = records;
    for (const auto& [path, hash] : documents) text += "document " + path + " " + hash + "\n";
    return text;
  }
  bool operator==(const Seen& other) const { return Text() == other.Text(); }
};

Seen Snapshot(const LrSandbox& env) {
  std::map<std::string, std::string> names;
  auto name = [&](const std::string& id) {
    if (id.rfind("mst_20260101_", 0) == 0 || id == kMissionID) return id;
    auto [it, fresh] = names.emplace(id, "new" + std::to_string(names.size()));
    return it->second;
  };
  Seen seen;
  std::ostringstream out;
  std::vector<std::string> missions;
  if (auto listed = ListDir(env.StateDir())) {
    for (const auto& e : *listed) {
      if (e.is_dir && e.name.rfind("mis_", 0) == 0) missions.push_back(e.name);
    }
  }
  for (const auto& id : missions) {
    const std::string dir = env.StateDir() + "/" + id;
    const std::string mission_path = dir + "/mission.json";
    // The record first: the plan names the milestones in its order.
    const std::optional<std::string> record = TryReadTextFile(mission_path);
    // A directory without its record (a creation killed before its rename) is no mission.
    bool visible = record.has_value();
    WalkFiles(dir, [&](const std::string& path) { visible = visible || !IsHidden(path); });
    if (!visible) continue;
    auto mission = record ? Decode(*record) : Result<Json>(Fail("no mission.json"));
    std::ostringstream line;
    line << "mission " << name(id);
    if (!mission) {
      line << ": mission.json does not parse\n";
    } else {
      line << " " << (*mission)["state"] << " current " << (*mission)["current_milestone_index"];
      const Json& plan = (*mission)["plan"];
      if (plan.is_object()) {
        line << " approved " << plan["approved"] << " plan [";
        if (plan["milestones"].is_array()) {
          for (const auto& m : plan["milestones"]) line << name(m.get<std::string>()) << " ";
        }
        std::string path =
            plan["workspace_path"].is_string() ? plan["workspace_path"].get<std::string>() : "-";
        if (auto at = path.find(id); at != std::string::npos) path.replace(at, id.size(), name(id));
        line << "] path " << path;
      }
      line << "\n";
    }
    std::vector<std::string> files;
    WalkFiles(dir, [&](const std::string& path) {
      if (IsHidden(path) || path == mission_path) return;
      const std::string base = path.substr(path.rfind('/') + 1);
      if (base == "events.jsonl") {
        std::istringstream lines(ReadTextFile(path));
        std::string types;
        int n = 0;
        for (std::string event_line; std::getline(lines, event_line);) {
          ++n;
          auto event = Decode(event_line);
          types += event && event->is_object() && (*event)["event_type"].is_string()
                       ? " " + (*event)["event_type"].get<std::string>()
                       : fmt::format(" (line {} does not parse)", n);
        }
        files.push_back("events" + types);
        return;
      }
      if (path.find("/milestones/") == std::string::npos) {
        files.push_back("file " + base);
        return;
      }
      auto m = Decode(ReadTextFile(path));
      if (!m) {
        files.push_back(base + " does not parse");
        return;
      }
      std::string deps = (*m)["metadata"].contains("depends_on")
                             ? (*m)["metadata"]["depends_on"].dump()
                             : std::string("-");
      files.push_back(fmt::format(
          "milestone {} index {} name {} state {} fix {} round {} sessions {} plan {} summary {} "
          "results {} deps {}",
          name((*m)["milestone_id"].get<std::string>()), (*m)["index"].dump(), (*m)["name"].dump(),
          (*m)["state"].dump(), (*m)["fix_attempts"].dump(), (*m)["verify_round"].dump(),
          (*m)["sessions"].is_array() ? (*m)["sessions"].size() : 0, !(*m)["plan"].is_null(),
          (*m)["output_summary"].dump(), (*m)["verification"]["results"].dump(), deps));
    });
    out << line.str();
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out << f << "\n";
    const std::string lr = records::WorkspaceLrDir(env, id);
    // Temporaries of a killed change are hidden; the documents are what a reader sees.
    WalkFiles(lr, [&](const std::string& path) {
      if (IsHidden(path)) return;
      seen.documents[name(id) + path.substr(lr.size())] =
          std::to_string(std::hash<std::string>()(ReadTextFile(path)));
    });
  }
  seen.records = out.str();
  return seen;
}

// Each workspace document reads as its text before or after the change (absent counting as a
// text): "" or what does not.
std::string DocumentsOldOrNew(const Seen& seen, const Seen& before, const Seen& after) {
  std::set<std::string> paths;
  for (const auto* s : {&seen, &before, &after}) {
    for (const auto& [path, hash] : s->documents) paths.insert(path);
  }
  auto text = [](const Seen& s, const std::string& path) {
    auto it = s.documents.find(path);
    return it == s.documents.end() ? std::string("absent") : it->second;
  };
  std::string wrong;
  for (const auto& path : paths) {
    const std::string now = text(seen, path);
    if (now != text(before, path) && now != text(after, path)) {
      wrong += "document " + path + " is neither its old nor its new text\n";
    }
  }
  return wrong;
}

EnvOverrides TracedEnv() { return UnderStrace(kTestMode); }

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

struct CrashPoint {
  std::string call;
  int k;
  // A write to standard output or error, or the sanitizer's probe of memory (a write to a pipe
  // that may only succeed or fail with EFAULT): failing them says nothing about the change.
  bool not_the_change = false;
};

// The crash points of one run: for each call, the k of every call made once the state
// directory is in use (those before are the loader's and the sanitizer's).
std::vector<CrashPoint> CrashPoints(const LrSandbox& env, const Scenario& s) {
  const std::vector<std::string>& args = s.command;
  const std::string trace = env.Root() + "/trace.txt";
  std::vector<std::string> argv = {
      // -y names what each descriptor is, so that the sanitizer's own writes (to a pipe) are known.
      "strace",  "-y", "-o", trace, "-e", "trace=" + fmt::format("{}", fmt::join(kCalls, ",")),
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
    const std::string call = line.substr(0, paren);
    if (std::find(kCalls.begin(), kCalls.end(), call) == kCalls.end()) continue;
    const int k = ++seen[call];
    started = started || line.find(env.Home()) != std::string::npos ||
              line.find(env.Workspace()) != std::string::npos;
    const bool not_the_change =
        call == "write" && (line.rfind("write(1<", 0) == 0 || line.rfind("write(2<", 0) == 0 ||
                            line.find("<pipe:[") != std::string::npos);
    if (started) points.push_back({call, k, not_the_change});
  }
  return points;
}

class CrashPointTest : public ::testing::TestWithParam<Scenario> {};

bool CanTrace() {
  return LrSandbox().RunCommand({"strace", "-o", "/dev/null", "true"}).exit_code == 0;
}

const std::string kRolledForward =
    std::string("Warning: completed an interrupted change to mission ") + kMissionID + "\n";

// The roll-forward's one line, for any mission (a created one has a new identifier).
bool RolledForward(const std::string& err) {
  static const std::regex line("Warning: completed an interrupted change to mission mis_\\w+\n");
  return std::regex_match(err, line);
}

TEST_P(CrashPointTest, NextCommandSeesBeforeOrAfterAndTheMissionGoesOn) {
  if (!CanTrace()) {
    KESTROM_SKIP_WITHOUT_TOOL()
        << "strace cannot trace here (not installed, or ptrace is not permitted)";
  }
  const Scenario& s = GetParam();
  const std::vector<std::string> reader =
      s.reader.empty() ? std::vector<std::string>{"mission", "status", "--mission-id", kMissionID}
                       : s.reader;

  LrSandbox reference;
  s.setup(reference);
  const Seen before = Snapshot(reference);
  const std::vector<CrashPoint> points = CrashPoints(reference, s);
  const Seen after = Snapshot(reference);
  ASSERT_NE(before.Text(), after.Text()) << "the command changed nothing";
  if (!s.gitignore.empty()) {
    ASSERT_EQ(TryReadTextFile(reference.Workspace() + "/.gitignore"), WithIgnoreEntry(s.gitignore));
  }
  ASSERT_NE(before.records, after.records) << "the command recorded nothing";
  if (!s.next.empty()) {
    const RunResult next = reference.Run(s.next, "", kTestMode);
    ASSERT_EQ(next.exit_code, 0) << Describe(next);
  }
  ASSERT_FALSE(points.empty());

  // Every point is killed; every other one of each call fails instead, with ENOSPC and EIO in
  // turn (not the writes to the terminal: those report, they change nothing).
  struct Attempt {
    CrashPoint point;
    std::string inject;  // "signal=SIGKILL:when=<k>" or "error=<errno>:when=<k>"
  };
  std::vector<Attempt> runs;
  for (const auto& p : points) {
    runs.push_back({p, fmt::format("signal=SIGKILL:when={}", p.k)});
    if (p.k % 2 == 1 && !p.not_the_change) {
      runs.push_back({p, fmt::format("error={}:when={}", p.k % 4 == 1 ? "ENOSPC" : "EIO", p.k)});
    }
  }

  std::mutex mutex;
  std::atomic<std::size_t> next_run{0};
  std::atomic<int> killed{0}, failed{0}, journals{0}, saw_before{0}, saw_after{0}, completed{0};
  auto worker = [&] {
    for (std::size_t i = next_run++; i < runs.size(); i = next_run++) {
      const Attempt& run = runs[i];
      const bool kill = run.inject.rfind("signal=", 0) == 0;
      const std::string where =
          fmt::format("{} at {} #{}", kill ? "killed" : run.inject, run.point.call, run.point.k);
      LrSandbox env;
      s.setup(env);
      const RunResult crashed = env.RunCommand(Injecting(run.point.call, run.inject, s.command),
                                               std::nullopt, "", CommandEnv(s, /*traced=*/true));
      if (kill && crashed.exit_code != 0) ++killed;
      if (!kill && crashed.exit_code != 0) ++failed;
      if (PathExists(env.StateDir() + "/" + kMissionID + "/journal.json")) ++journals;

      // Before any other command: the documents, each its old or its new text, and so the
      // user's .gitignore.
      std::string documents = DocumentsOldOrNew(Snapshot(env), before, after);
      if (!s.gitignore.empty()) documents += GitignoreOldOrNew(env, s.gitignore);

      // The next ordinary command: a reader.
      const RunResult status = env.Run(reader, "", kTestMode);
      const Seen seen = Snapshot(env);
      std::string failure;
      if (!documents.empty()) {
        failure = documents + Describe(crashed);
      } else if (!kill && crashed.exit_code != 0 && crashed.exit_code != 1) {
        failure = "exit status " + std::to_string(crashed.exit_code) + ": " + Describe(crashed);
      } else if (status.exit_code != 0) {
        failure = "the reader failed: " + Describe(status);
      } else if (!status.err.empty() && !RolledForward(status.err)) {
        failure = "the reader warned: " + status.err;
      } else if (!status.err.empty() && seen.records != after.records) {
        failure = "completing the interrupted change gave\n" + seen.Text();
      } else if (PathExists(env.StateDir() + "/" + kMissionID + "/journal.json")) {
        failure = "the journal is still there";
      } else if (!kill && crashed.exit_code == 1 && !(seen == before)) {
        failure = "the command failed, yet changed the state:\n" + seen.Text() + "\nbefore:\n" +
                  before.Text() + "\n" + Describe(crashed);
      } else if (!kill && crashed.exit_code == 0 && seen.records != after.records) {
        failure = "the command succeeded without its change:\n" + seen.Text() + "\nafter:\n" +
                  after.Text() + "\n" + Describe(crashed);
      } else if (seen == before) {
        ++saw_before;
        const RunResult again = env.Run(s.command, "", CommandEnv(s, /*traced=*/false));
        if (again.exit_code != 0) {
          failure = "repeating the command failed: " + Describe(again);
        } else if (!(Snapshot(env) == after)) {
          failure = "repeating the command gave\n" + Snapshot(env).Text();
        } else if (!s.gitignore.empty() && TryReadTextFile(env.Workspace() + "/.gitignore") !=
                                               WithIgnoreEntry(s.gitignore)) {
          // Once, however often the command ran.
          failure = "after the repeat .gitignore reads " +
                    Json(ReadTextFile(env.Workspace() + "/.gitignore")).dump();
        }
      } else if (seen == after || (!kill && seen.records == after.records)) {
        // An injected error may leave a document unwritten, with a warning: docs are redone by
        // doctor, the change itself is whole.
        ++saw_after;
      } else {
        failure = "neither before nor after:\n" + seen.Text() + "\nbefore:\n" + before.Text() +
                  "\nafter:\n" + after.Text();
      }
      if (failure.empty() && !s.next.empty()) {
        const RunResult next = env.Run(s.next, "", kTestMode);
        if (next.exit_code != 0) failure = "the next step failed: " + Describe(next);
      }
      if (failure.empty()) {
        ++completed;
      } else {
        std::lock_guard<std::mutex> guard(mutex);
        ADD_FAILURE() << where << ": " << failure;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  EXPECT_GT(killed.load(), 0) << "no crash point was hit";
  RecordProperty("crash_points", static_cast<int>(points.size()));
  RecordProperty("killed", killed.load());
  RecordProperty("journals", journals.load());
  RecordProperty("recovered", completed.load());
  std::printf(
      "%s: %zu crash points, %zu runs, %d killed, %d failed by an injected error, %d left a "
      "journal, %d saw the state before, %d after, %d went on\n",
      s.name.c_str(), points.size(), runs.size(), killed.load(), failed.load(), journals.load(),
      saw_before.load(), saw_after.load(), completed.load());
}

// Uses the scenario's name as the end of the test's name, so that one command can be picked with a
// filter, for example one ending in /ApprovePlan.
INSTANTIATE_TEST_SUITE_P(Commands, CrashPointTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& param_info) { return param_info.param.name; });

// The largest draft the program accepts, killed half-way through a change of nearly all its
// records: the journal lists renames, not content, so it stays small and the next command
// completes the change.
TEST(CrashPointLargeDraftTest, AKillMidChangeOfThreeHundredLargeRecordsOpensOnTheNextCommand) {
  if (!CanTrace()) {
    KESTROM_SKIP_WITHOUT_TOOL()
        << "strace cannot trace here (not installed, or ptrace is not permitted)";
  }
  constexpr int kCount = 300;
  LrSandbox env;
  Json mission = MissionRecord(env.Workspace(), "PLANNING");
  Json plan = ApprovedPlan(0);
  plan["approved"] = false;
  Json ids = Json::array();
  for (int i = 0; i < kCount; ++i) ids.push_back(fmt::format("mst_20260101_{:08}", i));
  plan["milestones"] = ids;
  mission["plan"] = plan;
  WriteRecord(MissionPath(env), mission);
  const std::string description(std::size_t{250} * 1024, 'x');
  for (int i = 0; i < kCount; ++i) {
    Json m = MilestoneRecord(ids[i].get<std::string>(), i, "PENDING");
    m["sessions"] = Json::array();
    m["description"] = description;
    WriteRecord(MilestonePath(env, ids[i].get<std::string>()), m);
  }

  // Removing the first milestone renumbers the other 299; the kill comes at the 150th rename,
  // the first being the journal's own.
  const std::vector<std::string> argv =
      Injecting("rename", "signal=SIGKILL:when=150",
                {"mission", "remove-milestone", "--index", "0", "--mission-id", kMissionID});
  const RunResult killed = env.RunCommand(argv, std::nullopt, "", TracedEnv());
  ASSERT_NE(killed.exit_code, 0) << Describe(killed);
  const std::string journal = env.StateDir() + "/" + kMissionID + "/journal.json";
  ASSERT_TRUE(PathExists(journal));
  EXPECT_LT(ReadTextFile(journal).size(), std::size_t{1} << 20)
      << "the journal grew with the records' content";

  const RunResult status =
      env.Run({"mission", "status", "--mission-id", kMissionID, "--json"}, "", kTestMode);
  ASSERT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_EQ(status.err, kRolledForward);
  EXPECT_FALSE(PathExists(journal));
  auto data = Decode(status.out);
  ASSERT_TRUE(data.has_value());
  const Json& milestones = (*data)["data"]["milestones"];
  ASSERT_EQ(milestones.size(), static_cast<std::size_t>(kCount - 1));
  std::set<long long> indexes;
  for (const auto& m : milestones) indexes.insert(m["index"].get<long long>());
  EXPECT_EQ(indexes.size(), static_cast<std::size_t>(kCount - 1));
  EXPECT_EQ(*indexes.rbegin(), kCount - 2);
}

}  // namespace
}  // namespace kestrom::testing::reliability
