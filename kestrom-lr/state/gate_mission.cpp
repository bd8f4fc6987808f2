/*
 * Judges whether a mission's plan can be approved and whether the mission may start executing,
 * complete or fail. The gates read the mission record, the milestones handed in and, for the plan
 * checks, the default store and the plan file. Each gate collects its full list of rules before a
 * shared builder makes the verdict: approval, start and completion need them all, while one
 * passing rule is enough to fail the mission. EvaluateMissionGate serves the rows of the
 * transition table, and the approval gate is called on its own.
 */
#include "kestrom-lr/state/gate_mission.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/state/storage.h"

namespace kestrom::lr::state {

namespace {

// Identifiers in the plan whose records cannot be read and decoded from the default store, in plan
// order. A staged record stands in for the stored one only when it could be read back once
// written. A mission without a plan has nothing to check.
std::vector<std::string> missingPlanMilestones(const Mission& mission,
                                               const std::vector<Milestone>& staged = {}) {
  std::vector<std::string> missing;
  if (!mission.Plan || !mission.Plan->Milestones) return missing;
  std::map<std::string, bool> storable;
  // Encoding is tried now so that a staged record which could not be stored shows up as missing
  // before the change is written. If two staged records share an identifier, the later one
  // decides.
  for (const auto& m : staged) storable[m.MilestoneID] = EncodeRecord(m).has_value();
  const auto store = StorageManager::NewStorageManager();
  for (const auto& id : *mission.Plan->Milestones) {
    if (auto it = storable.find(id); it != storable.end()) {
      // The staged outcome is final and the store is not asked, so an older stored copy cannot
      // hide a staged record that fails to encode.
      if (!it->second) missing.push_back(id);
      continue;
    }
    if (!store.LoadMilestone(mission.MissionID, id)) missing.push_back(id);
  }
  return missing;
}

// No plan, no list and an empty list all answer false. missingPlanMilestones reports nothing
// missing in those cases, so without this separate rule an empty plan would get through on the
// existence check alone.
bool planHasMilestones(const Mission& mission) {
  return mission.Plan && mission.Plan->Milestones && !mission.Plan->Milestones->empty();
}

struct PlanContent {
  bool present = false;
  std::string reason;
};

PlanContent missionPlanContentPresent(const Mission& mission,
                                      const std::optional<std::string>& staged_plan) {
  const std::string path =
      JoinPath({mission.Workspace, ".kestrom", "lr", mission.MissionID, "mission-plan.md"});
  // Staged text replaces the file, so approval can be judged before the file is written. The path
  // then serves only the messages.
  auto content = staged_plan ? Result<std::string>(*staged_plan) : ReadFile(path);
  if (!content) {
    return {false, fmt::format("mission-plan.md missing or unreadable at {} (write the plan with "
                               "the Write tool before `mission approve-plan`)",
                               path)};
  }
  // Blank lines and spaces alone count as empty, so a file that merely exists is not enough.
  if (TrimSpace(*content).empty()) {
    return {false, fmt::format("mission-plan.md is empty at {} (write the plan with the Write tool "
                               "before `mission approve-plan`)",
                               path)};
  }
  return {true, ""};
}

GateRule rule(std::string name, bool passed, std::string reason_if_failed) {
  return GateRule{std::move(name), passed, passed ? std::string() : std::move(reason_if_failed)};
}

// A loaded record with this identifier, or nullptr.
const Milestone* findLoaded(const std::vector<Milestone>& milestones, const std::string& id) {
  for (const auto& m : milestones) {
    if (m.MilestoneID == id) return &m;
  }
  return nullptr;
}

}  // namespace

GateResult GateMissionPlanReadyForApproval(const Mission& mission,
                                           const std::vector<Milestone>& staged,
                                           const std::optional<std::string>& staged_plan) {
  std::vector<GateRule> rules;
  const bool has_plan = mission.Plan.has_value();
  rules.push_back(
      rule("plan_exists", has_plan, "Plan must be initialised (run `mission create` first)"));

  // Without a plan the content rule is still listed, as a failure pointing to plan_exists. The
  // result thus has the same four rules in the same order whatever the input.
  if (has_plan) {
    auto content = missionPlanContentPresent(mission, staged_plan);
    rules.push_back(rule("plan_content_present", content.present, content.reason));
  } else {
    rules.push_back(rule("plan_content_present", false,
                         "Plan not initialised yet (`plan_exists` must pass first)"));
  }

  rules.push_back(
      rule("has_milestones", planHasMilestones(mission),
           "Plan must contain at least one milestone (write them to workspace "
           "`.kestrom/lr/<mission-id>/milestones.json` before `mission approve-plan`)"));

  const auto missing = missingPlanMilestones(mission, staged);
  rules.push_back(rule("milestones_exist", missing.empty(),
                       fmt::format("Milestones do not exist on disk: {}", FormatList(missing))));
  return buildGateResult("approve-plan", std::move(rules));
}

GateResult GateMissionPlanningToExecuting(const Mission& mission) {
  std::vector<GateRule> rules;
  const bool has_plan = mission.Plan.has_value();
  rules.push_back(rule("plan_exists", has_plan, "Plan must be generated"));
  rules.push_back(
      rule("plan_approved", has_plan && mission.Plan->Approved, "Plan must be approved"));
  rules.push_back(rule("has_milestones", planHasMilestones(mission),
                       "Plan must contain at least one milestone"));
  // Nothing is staged at this point, so the planned milestones must already be readable from the
  // store, even if approval accepted them while they were only staged.
  const auto missing = missingPlanMilestones(mission);
  rules.push_back(rule("milestones_exist", missing.empty(),
                       fmt::format("Milestones do not exist: {}", FormatList(missing))));
  return buildGateResult(MissionGateText(MissionGate::kPlanningToExecuting), std::move(rules));
}

GateResult GateMissionExecutingToCompleted(const Mission& mission,
                                           const std::vector<Milestone>& milestones) {
  // A planned milestone whose record cannot be loaded is not known to be completed, so it counts
  // as unfinished rather than letting the mission complete around it.
  long long not_completed = 0;
  // Planned identifiers without a loaded record are counted here, and loaded records that are not
  // completed in the next loop. With a plan of three where one is COMPLETED, one is FIXING and one
  // could not be loaded, this loop adds 1 and the next adds 1, so the reason says 2.
  if (mission.Plan && mission.Plan->Milestones) {
    for (const auto& id : *mission.Plan->Milestones) {
      if (findLoaded(milestones, id) == nullptr) ++not_completed;
    }
  }
  bool in_progress = false;
  for (const auto& m : milestones) {
    if (m.State != kMilestoneCompleted) ++not_completed;
    // FAILED is not in this list: a failed milestone blocks completion through the count above,
    // not as work in progress.
    if (m.State == kMilestonePending || m.State == kMilestonePlanning ||
        m.State == kMilestoneImplementing || m.State == kMilestoneVerifying ||
        m.State == kMilestoneFixing) {
      in_progress = true;
    }
  }
  std::vector<GateRule> rules;
  rules.push_back(rule("all_milestones_completed", not_completed == 0,
                       fmt::format("{} milestones not completed", not_completed)));
  rules.push_back(
      rule("no_pending_milestones", !in_progress, "Some milestones are still in progress"));
  return buildGateResult(MissionGateText(MissionGate::kExecutingToCompleted), std::move(rules));
}

GateResult GateMissionExecutingToFailed(const Mission& mission,
                                        const std::vector<Milestone>& milestones) {
  std::vector<GateRule> rules;

  std::vector<std::string> critical_failed;
  for (const auto& m : milestones) {
    // A failed milestone that is not critical does not fire this rule, but it can still fire
    // current_milestone_failed below.
    if (m.State == kMilestoneFailed && m.Critical) critical_failed.push_back(m.MilestoneID);
  }
  if (critical_failed.empty()) {
    rules.push_back(GateRule{"critical_milestone_failed", false, "No critical milestone failures"});
  } else {
    rules.push_back(
        GateRule{"critical_milestone_failed", true,
                 fmt::format("Critical milestone failed: {}", FormatList(critical_failed))});
  }

  auto created = ParseRFC3339Instant(mission.CreatedAt);
  // An unreadable creation time does not fire the timeout, so a damaged timestamp alone cannot
  // fail a mission. The milestone gate decides the other way for updated_at and treats it as timed
  // out.
  if (!created) {
    rules.push_back(
        GateRule{"mission_timeout", false,
                 fmt::format("Invalid mission created_at: {}", Quote(mission.CreatedAt))});
  } else {
    const double elapsed = ElapsedSeconds(nowFunc(), *created);
    const double limit = static_cast<double>(mission.TimeoutSeconds);
    // Strictly greater: with a limit of 3600, an elapsed 3600 seconds is still in time and 3601 is
    // not. The milestone timeout already fires at equality.
    if (elapsed > limit) {
      rules.push_back(GateRule{
          "mission_timeout", true,
          fmt::format("Mission timeout exceeded: {:.0f}s > {}s", elapsed, mission.TimeoutSeconds)});
    } else {
      rules.push_back(GateRule{"mission_timeout", false,
                               fmt::format("Mission timeout not exceeded: {:.0f}s <= {}s", elapsed,
                                           mission.TimeoutSeconds)});
    }
  }

  // Without this rule a failed current milestone would trap the mission: the next milestone is
  // not current, completion needs every milestone completed, and the timeout may be a day away.
  const Milestone* current = nullptr;
  // The index comes from the record, so both ends are checked before it is used. When it is out of
  // range, or the planned milestone was not loaded, current stays null and the rule reports that
  // nothing failed.
  if (mission.Plan && mission.Plan->Milestones && mission.CurrentMilestoneIndex >= 0 &&
      mission.CurrentMilestoneIndex < static_cast<long long>(mission.Plan->Milestones->size())) {
    current = findLoaded(milestones, (*mission.Plan->Milestones)[mission.CurrentMilestoneIndex]);
  }
  if (current != nullptr && current->State == kMilestoneFailed) {
    rules.push_back(GateRule{"current_milestone_failed", true,
                             fmt::format("Current milestone failed: {}", current->MilestoneID)});
  } else {
    rules.push_back(GateRule{"current_milestone_failed", false, "Current milestone not failed"});
  }
  return buildTriggerGateResult(MissionGateText(MissionGate::kExecutingToFailed), std::move(rules));
}

GateResult EvaluateMissionGate(MissionGate gate, const Mission& mission,
                               const std::vector<Milestone>& milestones) {
  switch (gate) {
    case MissionGate::kPlanningToExecuting:
      return GateMissionPlanningToExecuting(mission);
    case MissionGate::kExecutingToCompleted:
      return GateMissionExecutingToCompleted(mission, milestones);
    case MissionGate::kExecutingToFailed:
      return GateMissionExecutingToFailed(mission, milestones);
  }
  return GateMissionPlanningToExecuting(mission);  // unreachable: every gate is a case
}

}  // namespace kestrom::lr::state
