// The JSON listings are written straight from the records as they are read. Through the real
// binary (mission status, milestone list, mission show-plan, mission list), on stores of
// generated, hand-edited and damaged record files, their output must be byte for byte the
// document the general path builds: records decoded through the DOM, the envelope built as a
// document and written by EncodeIndent. An empty milestone list is [] without a milestones
// directory and null with one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/json.h"
#include "kestrom-lr/state/types.h"
#include "tests/support/lr_env.h"
#include "tests/support/random_records.h"

namespace kestrom::testing {
namespace {

using lr::state::Milestone;
using lr::state::Mission;

// {"data": data, "success": true} with a line break after it, as the general path prints.
std::string Envelope(Json data) {
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  envelope["success"] = true;
  return EncodeIndent(envelope) + "\n";
}

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(MkdirAll(std::filesystem::path(path).parent_path().string()));
  ASSERT_TRUE(WriteFile(path, text));
}

// A record file's text: mostly as written, sometimes hand-edited into a form only the general
// path reads, sometimes damaged.
template <typename Record>
std::string RecordText(RandomRecords& r, const Record& record) {
  const Json doc = lr::state::ToJson(record);
  switch (r.Below(8)) {
    case 0:
      return EncodeCompact(doc);
    case 1: {
      std::string text = EncodeIndent(doc);
      text.insert(1, "\"Unknown\": [1, {\"x\": null}],");
      return text;
    }
    case 2:
      return EncodeIndent(doc).substr(0, r.Below(40));
    case 3:
      return "{}";
    default:
      return EncodeIndent(doc);
  }
}

// The milestones of a mission as the general path lists them: files in name order, records
// that do not decode or have no identifier left out.
std::vector<Json> GeneralMilestones(const std::string& dir, const std::string& state) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("mst_") && name.ends_with(".json") && !e.is_directory()) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<Json> listed;
  for (const std::string& name : names) {
    auto m = lr::state::DecodeMilestoneGeneral(*ReadFile(dir + "/" + name));
    if (!m || m->MilestoneID.empty()) continue;
    if (!state.empty() && m->State != state) continue;
    listed.push_back(lr::state::ToJson(*m));
  }
  return listed;
}

Json ListJson(const std::vector<Json>& items, bool null_when_empty) {
  if (items.empty() && null_when_empty) return nullptr;
  Json list = Json::array();
  for (const Json& item : items) list.push_back(item);
  return list;
}

class ListingOutputTest : public LrEnv {
 protected:
  std::string Out(std::vector<std::string> args) {
    RunResult res = Run(std::move(args));
    EXPECT_EQ(res.exit_code, 0) << Describe(res);
    return res.out;
  }

  // mission status, show-plan and milestone list (all, PENDING) of the mission against the
  // documents the general path builds from its files.
  void ExpectGeneralListings(const std::string& mission_id);
};

void ListingOutputTest::ExpectGeneralListings(const std::string& mission_id) {
  const std::string mission_dir = StateDir() + "/" + mission_id;
  const std::string dir = mission_dir + "/milestones";
  const bool dir_missing = !std::filesystem::exists(dir);
  const std::vector<Json> all = dir_missing ? std::vector<Json>{} : GeneralMilestones(dir, "");
  const std::vector<Json> pending =
      dir_missing ? std::vector<Json>{} : GeneralMilestones(dir, "PENDING");

  const Mission stored = *lr::state::DecodeMissionGeneral(*ReadFile(mission_dir + "/mission.json"));
  Json status = Json::object();
  status["milestones"] = ListJson(all, !dir_missing);
  status["mission"] = lr::state::ToJson(stored);
  EXPECT_EQ(Out({"mission", "status", "--mission-id", mission_id, "--json"}), Envelope(status));

  Json plan = Json::object();
  plan["milestones"] = ListJson(all, !dir_missing);
  plan["mission_id"] = mission_id;
  plan["plan"] = stored.Plan ? lr::state::ToJson(*stored.Plan) : Json(nullptr);
  EXPECT_EQ(Out({"mission", "show-plan", "--mission-id", mission_id, "--json"}), Envelope(plan));

  for (const auto& [state, items] : {std::pair{std::string(), all}, {"PENDING", pending}}) {
    Json list = Json::object();
    list["count"] = static_cast<long long>(items.size());
    list["milestones"] = ListJson(items, !dir_missing);
    std::vector<std::string> args = {"milestone", "list", "--mission-id", mission_id, "--json"};
    if (!state.empty()) args.insert(args.end(), {"--state", state});
    EXPECT_EQ(Out(args), Envelope(list)) << "state " << state;
  }
}

TEST_F(ListingOutputTest, MilestoneListingsAreTheGeneralDocument) {
  RandomRecords r(0x115e);
  for (int round = 0; round < 12; ++round) {
    const std::string mission_id = fmt::format("mis_20261220_{:08x}", round);
    const std::string mission_dir = StateDir() + "/" + mission_id;
    Mission mission = r.Mission();
    mission.MissionID = mission_id;
    Write(mission_dir + "/mission.json", EncodeIndent(lr::state::ToJson(mission)));
    // Round 0 (and any without files): no milestones directory; round 1: one without records.
    if (round == 1) {
      ASSERT_TRUE(MkdirAll(mission_dir + "/milestones"));
    }
    const unsigned files = round < 2 ? 0 : r.Below(12);
    for (unsigned i = 0; i < files; ++i) {
      Milestone m = r.Milestone();
      if (r.Coin()) m.State = "PENDING";
      if (r.Below(4) != 0) m.MilestoneID = fmt::format("mst_20261220_{:04x}{:04x}", round, i);
      Write(fmt::format("{}/milestones/mst_20261220_{:04x}{:04x}.json", mission_dir, round, i),
            RecordText(r, m));
    }
    ExpectGeneralListings(mission_id);
  }
}

// Listings of several megabytes: the records go out in many pieces, as they are read (mission
// status) or held to the end (milestone list, whose count comes first). Some records fail to
// load on the way.
TEST_F(ListingOutputTest, LongListingsAreTheGeneralDocument) {
  RandomRecords r(0x1160);
  const std::string mission_id = "mis_20261220_1a2b3c4d";
  const std::string mission_dir = StateDir() + "/" + mission_id;
  Mission mission = r.Mission();
  mission.MissionID = mission_id;
  Write(mission_dir + "/mission.json", EncodeIndent(lr::state::ToJson(mission)));
  const std::string long_text(6000, 'x');
  for (unsigned i = 0; i < 600; ++i) {
    Milestone m = r.Milestone();
    m.MilestoneID = fmt::format("mst_20261220_{:08x}", i);
    m.State = i % 3 == 0 ? "PENDING" : "COMPLETED";
    m.Description = long_text + m.Description;
    const std::string text = EncodeIndent(lr::state::ToJson(m));
    Write(fmt::format("{}/milestones/{}.json", mission_dir, m.MilestoneID),
          i % 97 == 5 ? text.substr(0, 100) : text);
  }
  ExpectGeneralListings(mission_id);
}

TEST_F(ListingOutputTest, MissionListIsTheGeneralDocument) {
  RandomRecords r(0x115f);
  std::vector<std::pair<std::string, std::optional<Mission>>> stored;  // in name order
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("mis_20261220_{:08x}", i);
    Mission m = r.Mission();
    if (r.Coin()) m.State = "EXECUTING";
    if (r.Coin()) m.Workspace = "/ws";
    const std::string text = RecordText(r, m);
    Write(StateDir() + "/" + id + "/mission.json", text);
    auto decoded = lr::state::DecodeMissionGeneral(text);
    stored.emplace_back(id, decoded ? std::optional<Mission>(*decoded) : std::nullopt);
  }
  for (const auto& [state, workspace] :
       {std::pair{std::string(), std::string()}, {"EXECUTING", ""}, {"", "/ws"}, {"NONE", ""}}) {
    std::vector<Json> kept;
    for (const auto& [id, m] : stored) {
      if (!m || (!state.empty() && m->State != state)) continue;
      if (!workspace.empty() && m->Workspace != workspace) continue;
      kept.push_back(lr::state::ToJson(*m));
    }
    Json data = Json::object();
    data["count"] = static_cast<long long>(kept.size());
    data["missions"] = ListJson(kept, true);
    std::vector<std::string> args = {"mission", "list", "--json"};
    if (!state.empty()) args.insert(args.end(), {"--state", state});
    if (!workspace.empty()) args.insert(args.end(), {"--workspace", workspace});
    EXPECT_EQ(Out(args), Envelope(data)) << state << " " << workspace;
  }
}

}  // namespace
}  // namespace kestrom::testing
