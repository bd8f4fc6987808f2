#include "kestrom-lr/session/activity.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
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

// Every message of source in the session oldest first, after and before the given times when
// set.
Result<std::vector<Json>> Messages(const std::string& session_id, const std::string& source,
                                   const std::optional<std::string>& after,
                                   const std::optional<std::string>& before) {
  std::vector<std::string> argv = {"message",  "list", "--task-id", session_id,
                                   "--source", source, "--order",   "asc"};
  if (after) argv.insert(argv.end(), {"--after", *after});
  if (before) argv.insert(argv.end(), {"--before", *before});
  auto reply = ipc::ExecuteTaskIpcJSON(argv);
  if (reply.output.error) return Wrap(*reply.output.error, "message list");
  std::vector<Json> list;
  for (const Json* m : replyMessages(reply, static_cast<std::size_t>(-1))) list.push_back(*m);
  return list;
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

std::optional<std::string> StringMember(const Json& obj, std::string_view key) {
  const Json* value = member(obj, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The phase a user message was sent with, in the records' spelling ("verify-test",
// "IMPLEMENTING"); empty when the desktop app kept none.
std::string MessagePhase(const Json& message) {
  const Json* body = member(message, "body");
  if (body == nullptr) return "";
  if (auto v = StringMember(*body, "lrVerificationPhase"); v && !v->empty()) return "verify-" + *v;
  return StringMember(*body, "lrMilestonePhase").value_or("");
}

// Whether a message created at created_at can be the one a record started at started_at stands
// for: records are written after the delivery, in whole seconds.
bool NotAfterRecord(const std::string& created_at, const std::string& started_at) {
  auto created = ParseRFC3339(created_at);
  auto started = ParseRFC3339(started_at);
  if (!created || !started) return false;
  return *created < *started + std::chrono::seconds(2);
}

// The index among users of the phase message of records[k], or nullopt when it cannot be told.
std::optional<std::size_t> LocatePhaseMessage(const std::vector<state::SessionRecord>& records,
                                              std::size_t k, const std::vector<Json>& users) {
  std::optional<std::size_t> found;
  if (users.size() == records.size()) {
    found = k;
  } else {
    // The ordinal of the record among records of its phase, matched with the user messages the
    // desktop app says were sent with that phase.
    std::size_t ordinal = 0;
    std::size_t same_phase = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].Phase != records[k].Phase) continue;
      if (i < k) ++ordinal;
      ++same_phase;
    }
    std::vector<std::size_t> tagged;
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (MessagePhase(users[i]) == records[k].Phase) tagged.push_back(i);
    }
    if (tagged.size() == same_phase) found = tagged[ordinal];
  }
  if (!found) return std::nullopt;
  auto created = StringMember(users[*found], "createdAt");
  if (!created || !NotAfterRecord(*created, records[k].StartedAt)) return std::nullopt;
  return found;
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

PhaseAnswer ReadPhaseAnswer(const std::vector<state::SessionRecord>& sessions, std::size_t record) {
  PhaseAnswer answer;
  const state::SessionRecord& target = sessions.at(record);
  // Only the records of the same child session stand for its messages.
  std::vector<state::SessionRecord> records;
  std::size_t k = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].SessionID != target.SessionID) continue;
    if (i == record) k = records.size();
    records.push_back(sessions[i]);
  }

  auto users = Messages(target.SessionID, "user", std::nullopt, std::nullopt);
  if (!users) {
    answer.error = users.error();
    return answer;
  }
  auto at = LocatePhaseMessage(records, k, *users);
  if (!at) {
    answer.unclear = fmt::format(
        "its {} message (recorded at {}) is not one of the session's {} user message(s) that can "
        "be told apart from the others",
        target.Phase, target.StartedAt, users->size());
    return answer;
  }
  answer.sent_at = StringMember((*users)[*at], "createdAt");
  std::optional<std::string> before;
  if (k + 1 < records.size()) {
    auto next = LocatePhaseMessage(records, k + 1, *users);
    if (!next) {
      answer.unclear = fmt::format(
          "the {} message sent after it (recorded at {}) cannot be told apart from the session's "
          "other messages, so neither can the end of the answer",
          records[k + 1].Phase, records[k + 1].StartedAt);
      return answer;
    }
    before = StringMember((*users)[*next], "createdAt");
  }

  auto agents = Messages(target.SessionID, "agent", answer.sent_at, before);
  if (!agents) {
    answer.error = agents.error();
    return answer;
  }
  if (agents->empty()) {
    if (before) {
      answer.unclear = fmt::format(
          "no agent message came between it (sent at {}) and the {} message sent at {}: its "
          "answer, if any, came after that one",
          *answer.sent_at, records[k + 1].Phase, *before);
    } else {
      answer.pending = true;
    }
    return answer;
  }
  std::vector<std::string> texts;
  for (const Json& m : *agents) {
    if (auto t = TextOf(m); t && !t->empty()) texts.push_back(*t);
  }
  answer.text = Join(texts, "\n\n");
  answer.answered_at = StringMember(agents->back(), "createdAt");
  return answer;
}

}  // namespace kestrom::lr::session
