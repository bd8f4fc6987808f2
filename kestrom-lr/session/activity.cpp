/*
 * Works out whether the child has had the last word in its session and picks up the child's latest
 * text. One helper asks the task CLI for a single newest message and keeps a failed listing apart
 * from an empty one. The second, agent-only request is made only when the first leaves the
 * question open, and a failure in either ends the read with the error filled in.
 */
#include "kestrom-lr/session/activity.h"

#include <vector>

#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/session/harvest.h"
#include "kestrom-lr/session/reply.h"

namespace kestrom::lr::session {

namespace {

// The newest message of the session (of source, when given), or nullopt when it has none.
Result<std::optional<Json>> NewestMessage(const std::string& session_id,
                                          const std::string& source) {
  std::vector<std::string> argv = {"message", "list", "--task-id", session_id,
                                   "--order", "desc", "--limit",   "1"};
  if (!source.empty()) {
    argv.push_back("--source");
    argv.push_back(source);
  }
  auto reply = ipc::ExecuteTaskIpcJSON(argv);
  if (reply.output.error) return Wrap(*reply.output.error, "message list");
  auto messages = replyMessages(reply, 1);
  if (messages.empty()) return std::optional<Json>();
  // Copies the message out, because the list holds pointers into reply, which is gone after the
  // return.
  return std::optional<Json>(*messages.front());
}

// A message without a body gives an empty string rather than nullopt.
std::optional<std::string> TextOf(const Json& message) {
  const Json* body = member(message, "body");
  if (body == nullptr) return std::string();
  return extractTextFromBody(*body);
}

bool IsAgent(const Json& message) {
  const Json* source = member(message, "source");
  return source != nullptr && source->is_string() && *source == "agent";
}

}  // namespace

ChildActivity ReadChildActivity(const std::string& session_id) {
  ChildActivity activity;
  auto newest = NewestMessage(session_id, "");
  if (!newest) {
    activity.error = newest.error();
    return activity;
  }
  // A session with no messages also falls through to the second request, with answered still
  // false.
  if (*newest && IsAgent(**newest)) {
    activity.answered = true;
    activity.latest_text = TextOf(**newest);
    return activity;
  }
  auto agent = NewestMessage(session_id, "agent");
  if (!agent) {
    activity.error = agent.error();
    return activity;
  }
  if (*agent) activity.latest_text = TextOf(**agent);
  return activity;
}

}  // namespace kestrom::lr::session
