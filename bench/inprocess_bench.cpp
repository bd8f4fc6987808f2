// In-process benchmarks of the paths the figures depend on: the JSON codec (fast and general
// paths side by side), the pre-decode filter, the event decoder's fast path, and the store's
// lookups on a generated state directory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "common/task_protocol.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/utils.h"

namespace {

using kestrom::Json;
using namespace kestrom::lr::state;

// Only the fields derived from i differ in meaning between samples: the index, the name and the
// session ids. NewMilestone supplies the mission and milestone ids, and Store overwrites both when
// it needs ids of its own.
Milestone SampleMilestone(int i) {
  Milestone m = NewMilestone("mis_20261220_00000001", fmt::format("Step {}", i),
                             "Move the upload path behind the new interface -> keep callers "
                             "compiling.\nAcceptance: tests pass & no new warnings.",
                             i, false);
  MilestonePlan plan;
  // A long plain run followed by line feeds and the characters <, > and &, so both the bulk
  // copying and the per-character handling of strings get exercised.
  plan.Content = std::string(800, 'p') + "\n1. <first>\n2. second & third\n";
  plan.Approved = true;
  plan.FilesToChange = std::vector<std::string>{"src/a.cpp", "src/b.cpp"};
  m.Plan = plan;
  // Sessions is an optional list, and pushing through -> relies on NewMilestone having left a list
  // in it.
  for (const char* phase : {"planning", "implementing", "testing", "review"}) {
    // For i = 7 the id is 00000007-4a2b-9c1d-0000-00000000d889, since 7 * 7919 is 0xd889. The
    // phase is not part of it, so the four sessions of one milestone share an id, while milestones
    // with different i never do.
    m.Sessions->push_back({phase, fmt::format("{:08x}-4a2b-9c1d-0000-{:012x}", i, i * 7919),
                           "2026-12-20T00:00:00Z", std::nullopt});
  }
  m.Metadata["acceptance_criteria"] = Json::array({"retries are bounded", "old API gone"});
  return m;
}

// Encoded on the first call and then returned by reference, so the benchmarks that read it work on
// identical bytes and their rates can be compared directly.
const std::string& MilestoneText() {
  static const std::string text = kestrom::EncodeIndent(ToJson(SampleMilestone(7)));
  return text;
}

void BM_DecodeMilestone(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from removing a decode whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(kestrom::Decode(MilestoneText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MilestoneText().size()));
}
BENCHMARK(BM_DecodeMilestone);

void BM_DecodeMilestoneGeneralPath(benchmark::State& state) {
  // The same input as BM_DecodeMilestone, so the gap between the two is the cost of taking the
  // general path.
  for (auto _ : state) benchmark::DoNotOptimize(kestrom::DecodeGeneral(MilestoneText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MilestoneText().size()));
}
BENCHMARK(BM_DecodeMilestoneGeneralPath);

// A mission's record with a plan of 5,000 milestones (about 140 KB).
const std::string& MissionText() {
  // The lambda runs once, when the static is initialized; later calls only return the finished
  // text.
  static const std::string text = [] {
    Mission m = NewMission("/home/user/project", "Rework the storage layer & add <retry>", 86400);
    MissionPlan plan;
    plan.Approved = true;
    // The plan's milestone list is optional and has to be given a value before the loop can push
    // into it.
    plan.Milestones.emplace();
    // Zero padding makes each id 21 characters long: i = 10 gives mst_20261220_0000000a.
    for (int i = 0; i < 5000; ++i)
      plan.Milestones->push_back(fmt::format("mst_20261220_{:08x}", i));
    m.Plan = plan;
    m.Metadata["lr_agent_session_id"] = "4a2b9c1d-0000-4b5c-8d7e-112233445566";
    return kestrom::EncodeIndent(ToJson(m));
  }();
  return text;
}

void BM_DecodeMission(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeMission(MissionText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MissionText().size()));
}
BENCHMARK(BM_DecodeMission);

void BM_DecodeMissionGeneralPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeMissionGeneral(MissionText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MissionText().size()));
}
BENCHMARK(BM_DecodeMissionGeneralPath);

// The same bytes as BM_DecodeMilestone, but read through the state library's DecodeMilestone
// instead of the generic kestrom::Decode.
void BM_DecodeMilestoneRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeMilestone(MilestoneText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MilestoneText().size()));
}
BENCHMARK(BM_DecodeMilestoneRecord);

// Times writing straight from the struct. BM_EncodeMilestone starts from a Json document instead,
// so the two show what each route to text costs.
void BM_WriteMilestone(benchmark::State& state) {
  const Milestone m = SampleMilestone(7);
  for (auto _ : state) {
    // A fresh string per iteration, so growing the output buffer is part of the measured time.
    std::string out;
    kestrom::JsonWriter w(out, 2);
    WriteJson(w, m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteMilestone);

void BM_EncodeMilestone(benchmark::State& state) {
  // Converted before the loop, so ToJson is not timed, only the encoding of the finished document.
  const Json doc = ToJson(SampleMilestone(7));
  for (auto _ : state) benchmark::DoNotOptimize(kestrom::EncodeIndent(doc));
}
BENCHMARK(BM_EncodeMilestone);

// The sample's session ids begin with 00000007, so the id asked for is not in the text and the
// search gets no match to stop at.
void BM_MayDecodeToStringMiss(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kestrom::MayDecodeToString(MilestoneText(), "9f3c2e1a-0000-4b5c-8d7e-112233445566"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(MilestoneText().size()));
}
BENCHMARK(BM_MayDecodeToStringMiss);

// A cookie-import payload of about 1 MiB.
const std::string& CookiesText() {
  static const std::string text = [] {
    std::string s = "{\"cookies\":[";
    // The size is tested before each cookie is added, so the text ends slightly above 1,048,576
    // bytes.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += fmt::format(
          "{}{{\"name\":\"c{}\",\"value\":\"{:016x}\",\"domain\":\".example.com\","
          "\"expirationDate\":1798765432.{},\"httpOnly\":true,\"note\":\"caf\\u00e9 <x>\"}}",
          i ? "," : "", i, i * 2654435761u, i);
    }
    return s + "]}";
  }();
  return text;
}

void BM_IsValidJson1MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrom::IsValidJson(CookiesText()));
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(CookiesText().size()));
}
BENCHMARK(BM_IsValidJson1MiB);

const std::string& EventLine() {
  static const std::string line = [] {
    kestrom::task::TaskCliEvent e;
    e.Type = "stdout";
    e.RequestID = "1766208000000000000";
    // A line is 54 bytes, so 1,214 of them are needed and the chunk reaches 65,556 bytes.
    for (int i = 0; e.Chunk.size() < 65536; ++i) {
      e.Chunk += fmt::format("compiling src/file_{:04}.cpp -> build/file_{:04}.o [ok]\n", i, i);
    }
    // Drops the surplus 20 bytes to make the chunk exactly 64 KiB, which cuts the last line short.
    e.Chunk.resize(65536);
    return kestrom::task::EncodeLine(e);
  }();
  return line;
}

void BM_DecodeEvent64KiB(benchmark::State& state) {
  // Declared outside the loop, so each decode is handed the same event object and can reuse the
  // storage it already holds. The general path below returns its result instead.
  kestrom::task::TaskCliEvent event;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrom::task::DecodeTaskCliEvent(EventLine(), &event));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(EventLine().size()));
}
BENCHMARK(BM_DecodeEvent64KiB);

void BM_DecodeEvent64KiBGeneralPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrom::task::DecodeTaskCliEventGeneral(EventLine()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(EventLine().size()));
}
BENCHMARK(BM_DecodeEvent64KiBGeneralPath);

// A store of state.range(0) missions of 10 milestones under a temporary directory.
class Store {
 public:
  // Writes milestone files and session-to-mission entries only: no mission.json and no
  // IndexMilestone call. A lookup benchmark added here cannot count on either.
  explicit Store(int missions) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kestrom-bench-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_.emplace(StorageManager::NewStorageManagerWithBaseDir(dir_ + "/lr"));
    for (int i = 0; i < missions; ++i) {
      // The four digits form a month and a day: the month moves on every 30 missions and wraps
      // after 12, and the day stays within 1 to 28, valid in any month. For i = 65 that is 101 +
      // 200 + 9 = 310, giving mis_20260310_00000041.
      const std::string mission_id =
          fmt::format("mis_2026{:04}_{:08x}", 101 + i / 30 % 12 * 100 + i % 28, i);
      for (int j = 0; j < 10; ++j) {
        // i * 10 + j numbers the milestones across the whole store, so their ids and session ids
        // do not repeat.
        Milestone m = SampleMilestone(i * 10 + j);
        m.MissionID = mission_id;
        m.MilestoneID =
            fmt::format("mst_2026{:04}_{:08x}", 101 + i / 30 % 12 * 100 + i % 28, i * 10 + j);
        (void)kestrom::MkdirAll(store_->MilestoneDir(mission_id));
        (void)kestrom::WriteFile(store_->MilestonePath(mission_id, m.MilestoneID),
                                 kestrom::EncodeIndent(ToJson(m)));
        // Ends as the final milestone of the final mission; with 50 missions that is number 499,
        // mst_20260222_000001f3.
        last_milestone_ = m.MilestoneID;
      }
      store_->WriteSessionMission(fmt::format("lr-{}", i), mission_id);
    }
  }
  ~Store() {
    // With an error code, remove_all reports a failed removal through it; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const StorageManager& store() const { return *store_; }
  const std::string& last_milestone() const { return last_milestone_; }

 private:
  std::string dir_;
  // Optional because the manager can be made only once the constructor knows the directory.
  std::optional<StorageManager> store_;
  std::string last_milestone_;
};

void BM_FindMissionForMilestone(benchmark::State& state) {
  // The store is built before the timed loop and removed after it, so only the lookups are
  // measured.
  Store s(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(s.store().FindMissionForMilestone(s.last_milestone()));
}
BENCHMARK(BM_FindMissionForMilestone)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// No sample session has this id, so a lookup cannot end early on a match. The store holds 500 or
// 5,000 milestone files, depending on the argument.
void BM_FindMilestoneBySessionIDUnknown(benchmark::State& state) {
  Store s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.store().FindMilestoneBySessionID("no-such-session"));
  }
}
BENCHMARK(BM_FindMilestoneBySessionIDUnknown)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
