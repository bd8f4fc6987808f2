// Shared helpers for the mission command tests: a sandbox with a created mission, its state and
// workspace files, and the usual assertions on a run.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tests/support/lr_env.h"
#include "tests/support/output.h"
#include "tests/support/temp_dir.h"

namespace kestrom::testing {

class MissionTest : public LrEnv {
 protected:
  // Runs and expects success; returns stdout.
  std::string RunOk(std::vector<std::string> args, std::string stdin_data = "",
                    EnvOverrides extra_env = {}) {
    RunResult r = Run(std::move(args), std::move(stdin_data), std::move(extra_env));
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }

  // Runs, expects exit status 1 and returns the error text (the last line of stderr).
  std::string RunFail(std::vector<std::string> args, std::string stdin_data = "") {
    RunResult r = Run(std::move(args), std::move(stdin_data));
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    return LastLine(r.err);
  }

  // Creates a mission for the sandbox workspace (or the given one) and returns its identifier.
  std::string CreateMission(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "mission", "create", "--description", "Build the thing", "--lr-agent-session-id",
        "sess-1",  "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Json out = ParseJson(RunOk(args));
    return out["data"]["mission_id"].get<std::string>();
  }

  std::string MissionDirOf(const std::string& mid) const { return StateDir() + "/" + mid; }
  std::string MissionFile(const std::string& mid) const {
    return MissionDirOf(mid) + "/mission.json";
  }
  std::string EventsFile(const std::string& mid) const {
    return MissionDirOf(mid) + "/events.jsonl";
  }
  // The mission's workspace directory, under the workspace stored in its record.
  std::string LrDir(const std::string& mid) {
    auto stored = TryReadTextFile(MissionFile(mid));
    std::string workspace = Workspace();
    if (stored) {
      if (auto m = Decode(*stored); m && (*m)["workspace"].is_string()) {
        workspace = (*m)["workspace"].get<std::string>();
      }
    }
    return workspace + "/.kestrom/lr/" + mid;
  }

  Json LoadMission(const std::string& mid) { return ParseJson(ReadTextFile(MissionFile(mid))); }
  Json LoadMilestone(const std::string& mid, const std::string& id) {
    return ParseJson(ReadTextFile(MissionDirOf(mid) + "/milestones/" + id + ".json"));
  }
  void SaveMissionJson(const std::string& mid, const Json& mission) {
    WriteTextFile(MissionFile(mid), EncodeIndent(mission));
  }
  void EditMilestone(const std::string& mid, const std::string& id,
                     const std::function<void(Json&)>& edit) {
    Json m = LoadMilestone(mid, id);
    edit(m);
    WriteTextFile(MissionDirOf(mid) + "/milestones/" + id + ".json", EncodeIndent(m));
  }

  std::vector<Json> Events(const std::string& mid) {
    std::vector<Json> events;
    for (const auto& line : Lines(ReadTextFile(EventsFile(mid)))) events.push_back(ParseJson(line));
    return events;
  }
  std::vector<std::string> EventTypes(const std::string& mid) {
    std::vector<std::string> types;
    for (const auto& e : Events(mid)) types.push_back(e["event_type"].get<std::string>());
    return types;
  }

  std::vector<std::string> PlanIds(const std::string& mid) {
    Json m = LoadMission(mid);
    std::vector<std::string> ids;
    if (m["plan"].is_null() || m["plan"]["milestones"].is_null()) return ids;
    for (const auto& id : m["plan"]["milestones"]) ids.push_back(id.get<std::string>());
    return ids;
  }

  // Names of the files in the mission's milestones directory of the state store.
  std::vector<std::string> StoredMilestoneFiles(const std::string& mid) {
    std::vector<std::string> names;
    if (DIR* dir = opendir((MissionDirOf(mid) + "/milestones").c_str())) {
      while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void WritePlanDocs(const std::string& mid, std::string_view plan, std::string_view milestones) {
    WriteTextFile(LrDir(mid) + "/mission-plan.md", plan);
    WriteTextFile(LrDir(mid) + "/milestones.json", milestones);
  }

  // A mission planned with the given milestones.json and approved.
  std::string ApprovedMission(std::string_view milestones, std::vector<std::string> extra = {}) {
    std::string mid = CreateMission(std::move(extra));
    WritePlanDocs(mid, "# Plan\n", milestones);
    RunOk({"mission", "approve-plan", "--mission-id", mid});
    return mid;
  }
};

}  // namespace kestrom::testing
