// Writes a synthetic state directory for the benchmarks: N missions of M milestones each, with
// records shaped like those a long mission leaves behind (plans, verification results, one
// session per phase). Deterministic, so two runs compare the same bytes.
//
//   kestrom-bench-state <base-dir> <missions> <milestones> [<workspace>]
//
// The last mission also gets an event log of its milestones' state changes.
//
// Prints shell assignments naming records of the last mission (in listing order):
//   LAST_MISSION=... LAST_MILESTONE=... LAST_SESSION=...
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace {

using kestrom::Json;
using namespace kestrom::lr::state;

// A fixed-seed generator: the same arguments always give the same store.
struct Rng {
  // Must not be zero: shifts and xors turn zero into zero, and every number after that would be
  // zero too.
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  std::uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Bits 16 to 47 of the 64-bit state; the cast drops what lies above them.
    return static_cast<std::uint32_t>(s >> 16);
  }
  std::string Hex8() { return fmt::format("{:08x}", Next()); }
  std::string Uuid() {
    // The last group of twelve digits is made of an eight-digit and a four-digit piece. The masks
    // matter because {:04x} sets a minimum width only, and an unmasked number could print up to
    // eight digits.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:08x}{:04x}", Next(), Next() & 0xffff,
                       Next() & 0xffff, Next() & 0xffff, Next(), Next() & 0xffff);
  }
};

// Uses UTC, so the result does not depend on the machine's time zone. gmtime_r counts years from
// 1900 and months from 0: the start time has tm_year 126 and tm_mon 0, which gives 20260101.
std::string Day(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reports the failure itself and returns false, so callers need only stop.
bool Write(const std::string& path, const std::string& content) {
  if (auto ok = kestrom::WriteFile(path, content); !ok) {
    std::fprintf(stderr, "kestrom-bench-state: %s\n", ok.error().message().c_str());
    return false;
  }
  return true;
}

// The order matters: sessions are appended in it, and the id printed as LAST_SESSION belongs to
// the last phase.
const char* const kPhases[] = {"planning", "implementing", "testing", "review", "summarizing"};

// Ends the whole run on failure instead of returning an error, unlike Write, so its callers have
// nothing to check.
void AppendEvent(const StorageManager& store, const std::string& mission_id,
                 const std::string& milestone_id, std::time_t t, const std::string& type,
                 Metadata data, Rng* rng) {
  // The nine zeros extend the seconds to nanosecond length: an event 240 seconds after the start
  // gets evt_1767225840000000000_ and eight random digits.
  Event e{fmt::format("evt_{}000000000_{}", static_cast<long long>(t), rng->Hex8()),
          Stamp(t),
          mission_id,
          milestone_id,
          type,
          std::move(data)};
  if (auto ok = store.AppendEvent(e); !ok) {
    std::fprintf(stderr, "kestrom-bench-state: %s\n", ok.error().message().c_str());
    std::exit(1);
  }
}

// The state changes a milestone in this state went through, a few minutes apart, as the
// milestone transition logs them (the report reads them back as its timeline).
void AppendMilestoneEvents(const StorageManager& store, const Milestone& m, std::time_t t,
                           Rng* rng) {
  std::vector<std::string> path = {"PENDING", "PLANNING"};
  if (m.State == "COMPLETED") {
    path.insert(path.end(), {"IMPLEMENTING", "VERIFYING"});
    // Each fix adds a return to verification. One attempt makes a path of eight states and so
    // seven events; none makes six states and five events.
    for (long long k = 0; k < m.FixAttempts; ++k) path.insert(path.end(), {"FIXING", "VERIFYING"});
    path.insert(path.end(), {"SUMMARIZING", "COMPLETED"});
  } else if (m.Sessions->empty()) {
    // Not completed and without sessions means work never began, so there is nothing to log. A
    // pending milestone that has sessions goes on with the two-state path and logs a single
    // change, PENDING to PLANNING.
    return;
  }
  // Starts at 1 because an event joins a state to the one before it. Events are four minutes
  // apart, the first four minutes after t.
  for (std::size_t k = 1; k < path.size(); ++k) {
    Metadata data;
    data["from"] = path[k - 1];
    data["to"] = path[k];
    data["reason"] = path[k] == "FIXING" ? "test failed" : "";
    // All events of a milestone name its first session. The test for an empty list comes first
    // because front() on one is undefined.
    data["session_id"] = m.Sessions->empty() ? "" : m.Sessions->front().SessionID;
    AppendEvent(store, m.MissionID, m.MilestoneID, t + static_cast<std::time_t>(k) * 240,
                "milestone.state_changed", std::move(data), rng);
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failed run ends with the exception's message
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <base-dir> <missions> <milestones> [<workspace>]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  // Text that is not a number reads as 0. With no missions the loop is skipped and the three
  // printed values are empty.
  const int missions = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  const int per_mission = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const std::string workspace = argc > 4 ? argv[4] : "/tmp/kestrom-bench-workspace";
  const auto store = StorageManager::NewStorageManagerWithBaseDir(base);
  // One generator serves the whole run, so each identifier depends on how many numbers were drawn
  // before it. Adding, removing or moving a draw changes every later one.
  Rng rng;
  // Missions one every three hours from a fixed day, so identifiers sort by creation time.
  const std::time_t start = 1767225600;  // 2026-01-01T00:00:00Z
  std::string last_mission, last_milestone, last_session;
  // Maps each mission's agent session id to its mission id; written out once, after all missions.
  Json index = Json::object();

  for (int i = 0; i < missions; ++i) {
    // Widened before multiplying, so a large mission count does not overflow int.
    const std::time_t created = start + static_cast<std::time_t>(i) * 3 * 3600;
    Mission mission;
    // Eight missions fall on a day, so i = 9 gives mis_20260102_00000009. The padded hexadecimal
    // counter keeps missions of one day in creation order.
    mission.MissionID = fmt::format("mis_{}_{:08x}", Day(created), static_cast<unsigned>(i));
    mission.Workspace = workspace;
    mission.Description = fmt::format(
        "Mission {}: rework the storage layer & add <retry> handling for flaky uploads", i);
    // Only the last mission is still running; the milestone states below follow from this.
    mission.State = i + 1 == missions ? "EXECUTING" : "COMPLETED";
    mission.CreatedAt = Stamp(created);
    mission.UpdatedAt = Stamp(created + 7200);
    mission.TimeoutSeconds = 86400;
    mission.Metadata["lr_agent_session_id"] = rng.Uuid();
    mission.Metadata["model"] = "default";

    std::vector<std::string> ids;
    for (int j = 0; j < per_mission; ++j) {
      // One minute apart, and the id takes its day from this time, so a long mission can cross
      // midnight: the mission at 21:00 reaches the next day at j = 180.
      const std::time_t t = created + std::time_t{60} * j;
      Milestone m;
      // The suffix is random, so sorting by id does not give the order of steps; Index and the
      // mission plan's list do.
      m.MilestoneID = fmt::format("mst_{}_{}", Day(t), rng.Hex8());
      m.MissionID = mission.MissionID;
      m.Index = j;
      m.Name = fmt::format("Step {} of rework", j + 1);
      m.Description = fmt::format(
          "Milestone {} of mission {}: move the upload path behind the new interface -> "
          "keep callers compiling.\nAcceptance: tests pass & no new warnings.",
          j + 1, i);
      // The comparisons bind before ||, and || before the conditional. With 10 milestones, the
      // last mission has steps 0 to 4 completed and 5 to 9 pending; earlier missions have all
      // completed.
      m.State = mission.State == "COMPLETED" || j < per_mission / 2 ? "COMPLETED" : "PENDING";
      m.Complexity = j % 3 == 0 ? "high" : "medium";
      m.MaxFixAttempts = j % 3 == 0 ? 5 : 3;
      m.Verifiers = {"test", "review"};
      MilestonePlan plan;
      plan.Content = fmt::format(
          "# Plan for step {}\n\n1. Introduce the interface in src/upload/api.h\n"
          "2. Port the three callers\n3. Add table tests for retries & time-outs\n"
          "4. Remove the old entry points\n\nRisks: callers in tools/ that use <the old API>.\n",
          j + 1);
      plan.Approved = true;
      plan.FilesToChange = std::vector<std::string>{"src/upload/api.h", "src/upload/api.cpp",
                                                    "tests/upload/retry_test.cpp"};
      plan.CreatedAt = Stamp(t + 600);
      m.Plan = plan;
      Verification v;
      v.Results["test"] = VerifierRecord{true, Stamp(t + 1800)};
      v.Results["review"] = VerifierRecord{true, Stamp(t + 1900)};
      m.Verification = v;
      if (m.State == "COMPLETED") {
        m.OutputSummary = fmt::format("Step {} done: interface in place, callers ported.", j + 1);
      }
      // Alternates between no fix and one fix. The round is always one more than the fixes, as
      // each fix is verified again, which agrees with the path AppendMilestoneEvents builds.
      m.FixAttempts = j % 2;
      m.VerifyRound = 1 + j % 2;
      std::vector<SessionRecord> sessions;
      // Besides completed milestones, the first pending one of the last mission gets sessions, as
      // the step being worked on; the later ones stay without.
      if (m.State == "COMPLETED" || j == per_mission / 2) {
        for (const char* phase : kPhases) {
          // The five sessions get different ids but the same time, so only their position tells
          // the order.
          sessions.push_back(SessionRecord{phase, rng.Uuid(), Stamp(t + 300), std::nullopt});
        }
      }
      // Set even when the list is empty, since the code below and AppendMilestoneEvents
      // dereference Sessions without testing it.
      m.Sessions = std::move(sessions);
      m.CreatedAt = Stamp(t);
      m.UpdatedAt = Stamp(t + 3600);
      m.Metadata["acceptance_criteria"] =
          Json::array({"upload retries are bounded", "no caller uses the old API"});
      // Each step depends on the index before it: step 3 gets [2], and step 0 an empty array.
      m.Metadata["depends_on"] = j == 0 ? Json::array() : Json::array({j - 1});

      // The directory has to exist before the record is written into it.
      if (auto ok = kestrom::MkdirAll(store.MilestoneDir(mission.MissionID)); !ok) {
        std::fprintf(stderr, "kestrom-bench-state: %s\n", ok.error().message().c_str());
        return 1;
      }
      if (!Write(store.MilestonePath(mission.MissionID, m.MilestoneID),
                 kestrom::EncodeIndent(ToJson(m)))) {
        return 1;
      }
      // The milestone-index entry the commands that create a record write.
      store.IndexMilestone(m.MilestoneID, mission.MissionID);
      ids.push_back(m.MilestoneID);
      if (i + 1 == missions) AppendMilestoneEvents(store, m, t, &rng);
      if (i + 1 == missions) {
        last_milestone = m.MilestoneID;
        // Skips milestones without sessions, so the two values may name different milestones: with
        // 10 per mission, LAST_MILESTONE is step 9 but LAST_SESSION comes from step 5.
        if (!m.Sessions->empty()) last_session = m.Sessions->back().SessionID;
      }
    }
    MissionPlan mp;
    mp.Approved = true;
    // The plan lists the ids in step order, which is why the mission record is written after its
    // milestones.
    mp.Milestones = ids;
    mp.CreatedAt = mission.CreatedAt;
    mission.Plan = mp;
    // In the last mission this is the first step not completed, index 5 of 10.
    mission.CurrentMilestoneIndex = per_mission / 2;
    if (!Write(store.MissionPath(mission.MissionID), kestrom::EncodeIndent(ToJson(mission)))) {
      return 1;
    }
    index[mission.Metadata["lr_agent_session_id"].get<std::string>()] = mission.MissionID;
    last_mission = mission.MissionID;
  }
  // A store whose missions belong to sessions it no longer knows: no session index to hint.
  const char* no_index = std::getenv("KESTROM_BENCH_NO_SESSION_INDEX");
  // Only the exact value 1 leaves the index out; unset, empty or 0 still writes it. The null test
  // must come first, because a string_view cannot be made from a null pointer.
  if ((no_index == nullptr || std::string_view(no_index) != "1") &&
      !Write(store.SessionMissionsPath(), kestrom::EncodeIndent(kestrom::SortKeysDeep(index)))) {
    return 1;
  }
  // The ids consist of letters, digits, underscores and hyphens, so a shell can evaluate the lines
  // without quotes.
  std::printf("LAST_MISSION=%s\nLAST_MILESTONE=%s\nLAST_SESSION=%s\n", last_mission.c_str(),
              last_milestone.c_str(), last_session.c_str());
  return 0;
}
