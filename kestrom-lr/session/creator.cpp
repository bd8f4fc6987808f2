// Creating and messaging a milestone's child session through the desktop app's task CLI.
#include "kestrom-lr/session/creator.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/context/prompt_builder.h"
#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/session/reply.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::session {

namespace {

// The LR Agent's own session id, when the mission names one.
std::string LRAgentSessionID(const state::Mission& mission) {
  // A value that isn't a string counts as absent. Callers read the empty result as "no such
  // session" and leave out what depends on it.
  auto it = mission.Metadata.find("lr_agent_session_id");
  if (it == mission.Metadata.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Called anew for each message, so a prompt is built from the milestone and mission as they are at
// that moment.
context::PromptBuilder PromptBuilderFor(const state::Milestone& milestone,
                                        const state::Mission& mission) {
  return context::NewPromptBuilder(milestone, mission, state::StorageManager::NewStorageManager());
}

}  // namespace

SessionCreator::SessionCreator(state::Mission& mission, state::Milestone& milestone,
                               std::string model)
    : mission_(mission), milestone_(milestone), model_(std::move(model)) {}

SessionCreator NewSessionCreator(state::Mission& mission, state::Milestone& milestone,
                                 std::string model) {
  // The caller's model wins, then the one in the mission's metadata. Detection comes last because
  // it costs a "message list" exchange. If all three are empty, the commands are sent without
  // "--model".
  if (model.empty()) {
    auto it = mission.Metadata.find("model");
    if (it != mission.Metadata.end() && it->second.is_string()) {
      model = it->second.get<std::string>();
    }
  }
  if (model.empty()) model = detectLRAgentModel(mission);
  return SessionCreator(mission, milestone, std::move(model));
}

// Looks for a model in the five newest user messages of the LR Agent's session. It is a best
// effort: a failed listing is only warned about, and the empty result means the model is unknown.
std::string detectLRAgentModel(const state::Mission& mission) {
  const std::string lr_session = LRAgentSessionID(mission);
  if (lr_session.empty()) return "";
  constexpr std::size_t kLimit = 5;
  auto reply =
      ipc::ExecuteTaskIpcJSON({"message", "list", "--task-id", lr_session, "--source", "user",
                               "--order", "desc", "--limit", std::to_string(kLimit)});
  if (reply.output.error) {
    warnf("failed to detect LR Agent model: {}", reply.output.error->message());
    return "";
  }
  // The list is asked for newest first, so the most recent message that names a model decides; if
  // the two newest have none, the third is used.
  for (const Json* entry : replyMessages(reply, kLimit)) {
    const Json* body = member(*entry, "body");
    if (body == nullptr) continue;
    const Json* agent_model = member(*body, "agentModel");
    if (agent_model != nullptr && agent_model->is_string() &&
        !agent_model->get_ref<const std::string&>().empty()) {
      return agent_model->get<std::string>();
    }
  }
  return "";
}

std::string SessionCreator::getCurrentSessionID() const {
  return state::CurrentSessionID(milestone_);
}

std::string SessionCreator::generateTaskName() const {
  return fmt::format("M{}-{}", state::OneBased(milestone_.Index), state::DisplayName(&milestone_));
}

std::vector<std::string> SessionCreator::buildCreateSessionArgs(const std::string& prompt) const {
  std::vector<std::string> argv = {"task",
                                   "create",
                                   "--name",
                                   generateTaskName(),
                                   "--project-path",
                                   mission_.Workspace,
                                   "--worktree-path",
                                   mission_.Workspace,
                                   "--prompt",
                                   prompt};
  // The flag is left out altogether, not passed with an empty value, when the mission names no
  // session.
  const std::string orchestrator = LRAgentSessionID(mission_);
  if (!orchestrator.empty()) {
    argv.push_back("--orchestrator-session-id");
    argv.push_back(orchestrator);
  }
  for (const char* arg : {"--mode", "plan", "--lr-milestone-phase", "PLANNING"}) {
    argv.emplace_back(arg);
  }
  if (!model_.empty()) {
    argv.push_back("--model");
    argv.push_back(model_);
  }
  return argv;
}

// The metadata and the session record are written only after a reply with a usable id, so a
// failure on the way adds neither to the mission or milestone.
Result<std::string> SessionCreator::CreateSession(std::string_view custom_message) {
  const std::string prompt =
      PromptBuilderFor(milestone_, mission_).BuildInitialPrompt(custom_message);
  if (before_exchange_) {
    // Runs while no task exists yet, hence the empty session id.
    KESTROM_TRY(before_exchange_(state::kExchangeCreate, "plan", "", prompt));
  }
  auto reply = ipc::ExecuteTaskIpcJSON(buildCreateSessionArgs(prompt));
  if (reply.output.error) return std::unexpected(*reply.output.error);

  const Json* success = reply.reply ? member(*reply.reply, "success") : nullptr;
  // A missing reply, a missing "success", one that isn't a boolean and a plain false all count as
  // failure. The type is checked before the value is read.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const Json* error = reply.reply ? member(*reply.reply, "error") : nullptr;
    std::string reason = "unknown error";
    if (error != nullptr && error->is_string() && !error->get_ref<const std::string&>().empty()) {
      reason = error->get<std::string>();
    }
    return Failf("task create failed: {}", reason);
  }
  // An empty id would leave a session record that every later phase refuses as "no active
  // session", so it counts as missing.
  const Json* task_id = member(*reply.reply, "taskId");
  if (task_id == nullptr || !task_id->is_string() ||
      task_id->get_ref<const std::string&>().empty()) {
    return Fail("invalid response: missing 'taskId'");
  }
  std::string id = task_id->get<std::string>();
  // Keeps the model with the mission, so that a later NewSessionCreator without an explicit model
  // finds it there and needs no detection.
  if (!model_.empty()) mission_.Metadata["model"] = Json(model_);
  recordSession("plan", id);
  return id;
}

// The common end of both Send methods: run the hook, add the model, send, then record. phase is
// the spelling for the record, which for verification differs from the one in argv.
Result<void> SessionCreator::sendMessage(std::vector<std::string> argv, std::string phase,
                                         const std::string& prompt) {
  if (before_exchange_) {
    if (auto noted =
            before_exchange_(state::kExchangeMessage, phase, getCurrentSessionID(), prompt);
        !noted) {
      // An error from the hook stops the message: nothing is sent and no record is added.
      return std::unexpected(noted.error());
    }
  }
  if (!model_.empty()) {
    argv.push_back("--model");
    argv.push_back(model_);
  }
  auto captured = ipc::ExecuteTaskIpc(argv);
  // Unlike CreateSession, this doesn't look into the reply; only the error of the exchange
  // decides, and both output streams go into the message to show the cause.
  if (captured.error) {
    return Failf("message send failed: {} (stderr: {}, stdout: {})", captured.error->message(),
                 TrimTrailingLineBreaks(captured.stderr_bytes),
                 TrimTrailingLineBreaks(captured.stdout_bytes));
  }
  // One record is added for each message sent without error. ReadPhaseAnswer depends on this when
  // it matches records with user messages by position, so a record for an unsent message would
  // upset the match.
  recordSession(std::move(phase), getCurrentSessionID());
  return {};
}

Result<void> SessionCreator::SendPhaseMessage(std::string_view phase,
                                              std::string_view custom_message) {
  const std::string id = getCurrentSessionID();
  // Checked before the prompt is built; a phase message needs a session made by an earlier
  // CreateSession.
  if (id.empty()) return Failf("no active session for milestone {}", milestone_.MilestoneID);
  const std::string prompt =
      PromptBuilderFor(milestone_, mission_).BuildPhasePrompt(phase, custom_message);
  return sendMessage(
      {"message", "send", "--task-id", id, "--message", prompt, "--mode",
       state::ModeForMilestoneState(phase), "--lr-milestone-phase", std::string(phase)},
      std::string(phase), prompt);
}

Result<void> SessionCreator::SendVerifyPhaseMessage(std::string_view verification_phase,
                                                    std::string_view custom_message) {
  const std::string id = getCurrentSessionID();
  if (id.empty()) return Failf("no active session for milestone {}", milestone_.MilestoneID);
  const std::string prompt = PromptBuilderFor(milestone_, mission_)
                                 .BuildVerifyPhasePrompt(verification_phase, custom_message);
  // The phase is split over two flags but recorded as one word: "test" is sent as VERIFYING plus
  // "test" and recorded as "verify-test", the spelling MessagePhase rebuilds when it reads the
  // messages back.
  return sendMessage({"message", "send", "--task-id", id, "--message", prompt, "--mode", "normal",
                      "--lr-milestone-phase", "VERIFYING", "--lr-verification-phase",
                      std::string(verification_phase)},
                     "verify-" + std::string(verification_phase), prompt);
}

// Called after the exchange, so the time noted is that of the recording, not of the sending.
// Records are appended in sending order, which ReadPhaseAnswer relies on to find the next phase
// message.
void SessionCreator::recordSession(std::string phase, std::string session_id) {
  if (!milestone_.Sessions) milestone_.Sessions.emplace();
  milestone_.Sessions->push_back(
      state::SessionRecord{std::move(phase), std::move(session_id), NowRFC3339(), std::nullopt});
}

std::string SessionCreator::milestoneDocDir() const {
  return state::WorkspaceMilestoneDir(mission_.Workspace, mission_.MissionID, milestone_.Index,
                                      state::DisplayName(&milestone_));
}

}  // namespace kestrom::lr::session
