// The text of every message sent to a milestone's child session. The builder only reads: it never
// writes files, never changes records and never fails; whatever it cannot read is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::context {

// One builder per message. It refers to the milestone and mission it is given (they must outlive
// it) and reads the other milestones and the workspace documents at the moment of each call.
class PromptBuilder {
 public:
  PromptBuilder(const state::Milestone& milestone, const state::Mission& mission,
                state::StorageManager store);

  // The planning prompt, the first message of the milestone's child session.
  std::string BuildInitialPrompt(std::string_view custom_message) const;

  // IMPLEMENTING, VERIFYING, FIXING and SUMMARIZING get their prompts (VERIFYING the test
  // prompt); any other state gets "## Phase: <state>\n\nProceed with this phase.\n" without the
  // custom message.
  std::string BuildPhasePrompt(std::string_view milestone_state,
                               std::string_view custom_message) const;

  // "test", "review" and "visual" get their prompts; any other name (the empty one included)
  // gets the generic verifier prompt naming it.
  std::string BuildVerifyPhasePrompt(std::string_view verification_phase,
                                     std::string_view custom_message) const;

 private:
  std::string readMissionPlanContent() const;
  long long totalMilestoneCount() const;
  std::vector<std::string> getAcceptanceCriteria() const;
  // The mission's stored milestones in load order; empty when they cannot be loaded.
  std::vector<state::Milestone> LoadMilestones() const;
  std::string buildMilestoneList(const std::vector<state::Milestone>& loaded) const;
  std::string buildDependenciesBlock(const std::vector<state::Milestone>& loaded) const;
  std::string readSummaryDoc(const state::Milestone& milestone) const;
  std::string buildReferenceBlock(const std::vector<state::Milestone>& loaded) const;
  std::string milestoneDocDir(const state::Milestone& milestone) const;

  std::string buildImplementPrompt(std::string_view custom_message) const;
  std::string buildTestPrompt(std::string_view custom_message) const;
  std::string buildReviewPrompt(std::string_view custom_message) const;
  std::string buildVisualPrompt(std::string_view custom_message) const;
  std::string buildGenericVerifierPrompt(std::string_view phase,
                                         std::string_view custom_message) const;
  std::string buildFixPrompt(std::string_view custom_message) const;
  std::string buildSummaryPrompt(std::string_view custom_message) const;

  const state::Milestone& milestone_;
  const state::Mission& mission_;
  state::StorageManager store_;
};

PromptBuilder NewPromptBuilder(const state::Milestone& milestone, const state::Mission& mission,
                               state::StorageManager store);

// The directory-name form of a milestone name, the same rule the workspace directories use: the
// first 30 code points, blanks, "/", ":" and "\" turned into "-", trailing "-" removed.
std::string sanitizeSlug(std::string_view text);

// Drops the trailing line feeds of text and ends it with exactly one; a non-empty custom message
// follows after one blank line, unchanged, with one more line feed.
std::string appendCustomMessage(std::string text, std::string_view custom_message);

// The message form every prompt but the bare phase fallback shares: body inside
// <system-notification> tags, a blank line, the status line, then the custom message as
// appendCustomMessage adds it.
std::string SystemNotification(std::string_view body, std::string_view status_line,
                               std::string_view custom_message);

}  // namespace kestrom::lr::context
