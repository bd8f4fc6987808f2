// A milestone's child session in the desktop app: creating it, sending it each phase's prompt,
// choosing its model, and harvesting its plan and summary (harvest.cpp). The creator changes the
// mission and milestone only in memory; the caller saves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::session {

class SessionCreator {
 public:
  // Takes model as given; see NewSessionCreator for the model choice.
  SessionCreator(state::Mission& mission, state::Milestone& milestone, std::string model);

  // The model key named to the child session; empty lets the desktop app choose.
  const std::string& Model() const { return model_; }

  // Called before each exchange that creates a child task or sends a phase message, with its
  // kind (state::kExchangeCreate, kExchangeMessage), the phase it records, the session it
  // messages ("" for a create) and the prompt. An error stops the exchange before anything is
  // sent and is returned unchanged.
  using BeforeExchange =
      std::function<Result<void>(std::string_view kind, std::string_view phase,
                                 const std::string& session_id, const std::string& prompt)>;
  void SetBeforeExchange(BeforeExchange hook) { before_exchange_ = std::move(hook); }

  // Creates the child session with the planning prompt ("task create") and records it as the
  // milestone's "plan" session; after a success with a model, the mission's "model" metadata
  // holds it. Errors: the task IPC error unchanged, "task create failed: <error or unknown
  // error>", "invalid response: missing 'taskId'" (also for an empty "taskId"). On error nothing
  // changes.
  Result<std::string> CreateSession(std::string_view custom_message);

  // Sends the prompt of the target state into the current session and records the phase.
  // Errors: "no active session for milestone <id>" (nothing sent), "message send failed: <cause>
  // (stderr: <text>, stdout: <text>)" (nothing recorded).
  Result<void> SendPhaseMessage(std::string_view phase, std::string_view custom_message);

  // As SendPhaseMessage for a verification sub-phase; records "verify-<phase>".
  Result<void> SendVerifyPhaseMessage(std::string_view verification_phase,
                                      std::string_view custom_message);

  // Harvest the child session's submitted plan / final summary when the milestone has a session.
  // Never fail: problems are "Warning: " lines on stderr and leave the milestone unchanged,
  // except that a harvested text stays set when only its workspace document cannot be written.
  // With documents, the workspace document (plan.md, summary.md) is staged there, to be
  // written with the milestone's record, instead of written now.
  void AutoSavePlan(state::MissionChange* documents = nullptr);
  void AutoSaveSummary(state::MissionChange* documents = nullptr);

  // The milestone's current child session (state::CurrentSessionID); empty when there is none.
  std::string getCurrentSessionID() const;

  // "M<index+1>-<display name>".
  std::string generateTaskName() const;

  // The "task create" argument vector for prompt.
  std::vector<std::string> buildCreateSessionArgs(const std::string& prompt) const;

 private:
  void recordSession(std::string phase, std::string session_id);
  Result<void> sendMessage(std::vector<std::string> argv, std::string phase,
                           const std::string& prompt);
  void doAutoSavePlan(const std::string& session_id, state::MissionChange* documents);
  bool fitsRecord(std::string_view what) const;
  void saveHarvestedDoc(state::DocumentKind kind, std::string_view file, const std::string& content,
                        state::MissionChange* documents);
  std::string milestoneDocDir() const;

  state::Mission& mission_;
  state::Milestone& milestone_;
  std::string model_;
  BeforeExchange before_exchange_;
};

// model, else the mission's "model" metadata when it is a string, else the model of the LR
// Agent's newest user messages (one "message list" exchange; a failure is a warning).
SessionCreator NewSessionCreator(state::Mission& mission, state::Milestone& milestone,
                                 std::string model);

// The first non-empty "agentModel" among the LR Agent's 5 newest user messages; empty without an
// "lr_agent_session_id" (no exchange) and, after a warning, when the exchange fails.
std::string detectLRAgentModel(const state::Mission& mission);

}  // namespace kestrom::lr::session
