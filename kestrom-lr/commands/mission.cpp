// mission create, mission status, mission list.
#include <fmt/format.h>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/warning.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/guide/brief.h"
#include "kestrom-lr/state/events.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/plan_definition.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"
#include "kestrom-lr/workspace/workspace_setup.h"

namespace kestrom::lr::commands {

using state::Mission;
using state::StorageManager;

Result<void> runMissionCreate(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();

  const std::string session_id = TrimSpace(flags.String("lr-agent-session-id"));
  if (session_id.empty()) return Fail("--lr-agent-session-id must be a non-empty session ID");

  auto workspace = workspace::getAbsPath(flags.String("workspace"));
  if (!workspace) return Wrap(workspace.error(), "invalid workspace path");

  Mission mission =
      state::NewMission(*workspace, flags.String("description"), flags.Int("timeout"));
  mission.Metadata["lr_agent_session_id"] = session_id;

  // The workspace's directory is made first and the record is saved with its plan header: a
  // creation that fails ends before the mission exists, one that is saved is complete.
  const std::string lr_dir = state::WorkspaceLRDir(mission.Workspace, mission.MissionID);
  if (auto inside = state::CheckInsideWorkspace(mission.Workspace, lr_dir); !inside) {
    return Wrap(Wrap(inside.error(), "create workspace LR dir").error(), "init workspace LR docs");
  }
  if (auto made = MkdirAll(lr_dir); !made) {
    return Wrap(Wrap(made.error(), "create workspace LR dir").error(), "init workspace LR docs");
  }
  mission.Plan = state::MissionPlan{};
  mission.Plan->WorkspacePath = state::MissionPlanRelativePath(mission.MissionID);

  // The record and its event are one change: a crash leaves neither or both.
  state::Metadata data;
  data["description"] = flags.String("description");
  state::Event event =
      state::NewEvent(mission.MissionID, "", state::kMissionCreated, std::move(data));
  state::MissionChange change(mission.MissionID, mission.Workspace);
  change.SaveMission(mission);
  change.AppendEvent(event);
  KESTROM_TRY(state::CommitMissionChange(store, change));

  workspace::warnIfLegacyDraftDir(*workspace);

  const bool skip_gitignore = flags.Bool("no-gitignore");
  auto docs = workspace::initWorkspaceLRForMission(store, mission, skip_gitignore);
  if (!docs) {
    // The mission exists and is whole: what is left undone here is the ignore entry and a
    // second save of the same record.
    WriteWarning(fmt::format("init workspace LR docs: {}", docs.error().message()));
    docs = workspace::workspaceLRDocsResult{lr_dir, JoinPath({lr_dir, "mission-plan.md"}),
                                            JoinPath({lr_dir, "milestones.json"}), false};
  }
  // Registered last, so a creation that failed on the way never takes over the session's entry
  // (the caller would not even learn the new mission's identifier).
  store.WriteSessionMission(session_id, mission.MissionID);

  if (flags.Bool("json")) {
    return PrintSuccess(SortedObject(Members{
        {"mission_id", mission.MissionID},
        {"state", mission.State},
        {"workspace", mission.Workspace},
        {"description", mission.Description},
        {"created_at", mission.CreatedAt},
        {"workspace_dir", docs->WorkspaceDir},
        {"mission_plan_path", docs->MissionPlanPath},
        {"milestones_path", docs->MilestonesPath},
        {"gitignore_updated", docs->GitignoreUpdated},
    }));
  }
  Out(fmt::format("Mission created: {}\n", mission.MissionID));
  Out(fmt::format("State: {}\n", mission.State));
  Out(fmt::format("Workspace: {}\n", mission.Workspace));
  Out(fmt::format("Workspace LR dir: {}\n", docs->WorkspaceDir));
  Out(fmt::format("  mission-plan.md: {}\n", docs->MissionPlanPath));
  Out(fmt::format("  milestones.json: {}\n", docs->MilestonesPath));
  if (!skip_gitignore && docs->GitignoreUpdated) Out("  .gitignore: appended .kestrom/lr/\n");
  return {};
}

Result<void> runMissionStatus(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& mission_id = flags.String("mission-id");
  KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(mission_id), "load mission");

  if (flags.Bool("brief")) {
    KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission_id),
                            "load milestones");
    const auto sorted = guide::InIndexOrder(milestones);
    return PrintBrief(mission, sorted, sorted, flags.Bool("json"));
  }
  if (flags.Bool("json")) {
    // Written as the records are read: a long mission's records make a large document. The
    // milestones come first and nothing can fail once the first is read, so a long listing
    // goes out as it is written.
    const std::vector<std::string> envelope =
        SuccessEnvelopePieces({{"milestones", {}}, {"mission", {}}});
    MilestoneListing listed(/*json=*/true);
    listed.StreamAfter(envelope[0]);
    auto visited = store.VisitMilestones(mission_id, [&](state::Milestone& m) { listed.Add(m); });
    if (!visited) return Wrap(visited.error(), "load milestones");
    std::string mission_json;
    JsonWriter writer(mission_json, 2, 2);
    state::WriteJson(writer, mission);
    std::vector<std::string_view> texts = listed.Text(*visited);
    texts.insert(texts.end(), {envelope[1], mission_json, envelope[2]});
    return listed.Finish(texts);
  }
  KESTROM_TRY_ASSIGN_WRAP(auto milestones, store.LoadAllMilestones(mission_id), "load milestones");
  Out(fmt::format("Mission: {}\n", mission.MissionID));
  Out(fmt::format("State: {}\n", mission.State));
  Out(fmt::format("Description: {}\n", mission.Description));
  Out(fmt::format("Workspace: {}\n", mission.Workspace));
  if (mission.Plan) {
    const std::size_t count = mission.Plan->Milestones ? mission.Plan->Milestones->size() : 0;
    Out(fmt::format("Current Milestone: {}/{}\n", state::OneBased(mission.CurrentMilestoneIndex),
                    count));
  }
  Out(fmt::format("Created: {}\n", mission.CreatedAt));
  if (!milestones.empty()) {
    Out("\nMilestones:\n");
    for (const auto& m : milestones) {
      Out(fmt::format("  - {}: {} ({})\n", m.MilestoneID, m.State, m.Description));
    }
  }
  return {};
}

Result<void> runMissionList(const RunContext& /*run*/, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  KESTROM_TRY_ASSIGN_WRAP(auto ids, store.ListMissions(), "list missions");

  const std::string& state_filter = flags.String("state");
  const std::string& workspace_filter = flags.String("workspace");
  const bool json = flags.Bool("json");
  ListingArray listed;  // JSON: written as the records are read, none kept
  std::vector<Mission> kept;
  for (const auto& id : ids) {
    auto mission = store.LoadMission(id);
    if (!mission) continue;
    if (!state_filter.empty() && mission->State != state_filter) continue;
    if (!workspace_filter.empty() && mission->Workspace != workspace_filter) continue;
    if (json) {
      state::WriteJson(listed.Next(), *mission);
    } else {
      kept.push_back(std::move(*mission));
    }
  }

  if (json) {
    std::string count;
    JsonWriter(count, 2, 2).Int(static_cast<long long>(listed.count()));
    return PrintSuccessMembers({{"count", {count}}, {"missions", listed.Text(true)}});
  }
  Out(fmt::format("Found {} mission(s)\n", kept.size()));
  for (const auto& m : kept) {
    Out(fmt::format("\n{}\n", m.MissionID));
    Out(fmt::format("  State: {}\n", m.State));
    Out(fmt::format("  Description: {}\n", m.Description));
    Out(fmt::format("  Workspace: {}\n", m.Workspace));
    Out(fmt::format("  Created: {}\n", m.CreatedAt));
  }
  return {};
}

}  // namespace kestrom::lr::commands
