/*
 * Turns a mission and its milestones into short JSON and text views. Both views take verdicts from
 * StandingOf, counts from ProgressOf and the fix limit from EffectiveMaxFixAttempts, so they agree
 * with each other. BriefJson and BriefText build one entry per milestone in the order they are
 * given, so a caller that wants index order passes the list through InIndexOrder first.
 */
#include "kestrom-lr/guide/brief.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "kestrom-lr/state/standing.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::guide {

using state::Milestone;
using state::Mission;

namespace {

constexpr std::size_t kBriefDescriptionLength = 200;

}  // namespace

// Works on its own copy of the list, so the caller's order is untouched.
std::vector<Milestone> InIndexOrder(std::vector<Milestone> milestones) {
  std::stable_sort(milestones.begin(), milestones.end(),
                   [](const Milestone& a, const Milestone& b) { return a.Index < b.Index; });
  return milestones;
}

Json MilestoneHeadJson(const Milestone& m) {
  Json j = Json::object();
  j["index"] = m.Index;
  j["milestone_id"] = m.MilestoneID;
  j["name"] = state::DisplayName(&m);
  j["state"] = m.State;
  j["fix_attempts"] = m.FixAttempts;
  j["max_fix_attempts"] = state::EffectiveMaxFixAttempts(&m);
  return j;
}

Json BriefMilestoneJson(const Milestone& m) {
  const auto standing = state::StandingOf(m);
  Members verifiers;
  for (const auto& v : standing.verifiers) verifiers.emplace_back(v, standing.Of(v));
  Json j = MilestoneHeadJson(m);
  j["verifiers"] = SortedObject(std::move(verifiers));
  return j;
}

std::string BriefMilestoneLine(const Milestone& m) {
  const auto standing = state::StandingOf(m);
  std::vector<std::string> verdicts;
  verdicts.reserve(standing.verifiers.size());
  for (const auto& v : standing.verifiers) verdicts.push_back(v + ": " + standing.Of(v));
  // Index counts from 0 and the label from 1, padded to two digits: Index 0 gives M01 and Index 11
  // gives M12. Escaping the finished line keeps a control character in a display name from
  // breaking it in two.
  return EscapeControls(fmt::format("M{:02} {} {} {} [fix {}/{}; {}]", m.Index + 1, m.MilestoneID,
                                    m.State, state::DisplayName(&m), m.FixAttempts,
                                    state::EffectiveMaxFixAttempts(&m), Join(verdicts, ", ")));
}

Json BriefJson(const Mission& mission, const std::vector<Milestone>& milestones,
               const std::vector<Milestone>& all_milestones) {
  Json m = Json::object();
  m["mission_id"] = mission.MissionID;
  m["state"] = mission.State;
  m["description"] = Utf8Prefix(mission.Description, kBriefDescriptionLength);
  m["current_milestone_index"] = mission.CurrentMilestoneIndex;
  // Counted over all_milestones, so a shortened list still shows the progress of the whole
  // mission.
  m["progress"] = state::ToJson(state::ProgressOf(mission, all_milestones));
  Json list = Json::array();
  for (const Milestone& milestone : milestones) list.push_back(BriefMilestoneJson(milestone));
  return SortedObject(Members{{"mission", std::move(m)}, {"milestones", std::move(list)}});
}

std::string BriefText(const Mission& mission, const std::vector<Milestone>& milestones,
                      const std::vector<Milestone>& all_milestones) {
  const auto progress = state::ProgressOf(mission, all_milestones);
  // The line feed is added after the escaping, which would otherwise escape it as well.
  std::string text =
      EscapeControls(fmt::format("{} {} {}/{} completed: {}", mission.MissionID, mission.State,
                                 progress.completed, progress.total,
                                 Utf8Prefix(mission.Description, kBriefDescriptionLength))) +
      "\n";
  for (const Milestone& m : milestones) text += BriefMilestoneLine(m) + "\n";
  return text;
}

}  // namespace kestrom::lr::guide
