// Whether a milestone's child session has answered the last message sent to it, and what it
// answered to one phase message, read from the desktop app's message list of that session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::session {

struct ChildActivity {
  // The newest message of the session is the child's own, so it has answered everything sent.
  bool answered = false;
  // The text blocks of the child's newest message; unset when it has sent none.
  std::optional<std::string> latest_text;
  // The message list could not be read; answered is false then. Its kind tells a desktop app
  // that cannot be reached (see ErrorKind) from one that refused the listing.
  std::optional<Error> error;
};

// One "message list" exchange for the newest message of any source and, when that one is not the
// child's, another for the child's newest. Never fails: a failed exchange is reported in error.
ChildActivity ReadChildActivity(const std::string& session_id);

// What the child said in answer to one phase message: the agent messages after that message
// and before the next phase message sent to the session.
struct PhaseAnswer {
  std::optional<std::string> sent_at;      // "createdAt" of the phase message
  std::optional<std::string> answered_at;  // "createdAt" of the last agent message of the answer
  std::optional<std::string> text;         // their text blocks, joined by blank lines
  // Set when the answer cannot be told apart from the session's other messages: why.
  std::optional<std::string> unclear;
  std::optional<Error> error;  // a failed exchange
  // No agent message has come after the phase message yet (and no later phase was sent).
  bool pending = false;
};

// The answer to the phase message that sessions[record] stands for. The phase message is found
// among the session's user messages: by position when each user message is one recorded phase,
// else by the phase the desktop app keeps with each message, and never later than a second past
// the record's start (records are written once the message is delivered, in whole seconds).
// Two or three "message list" exchanges; never fails.
PhaseAnswer ReadPhaseAnswer(const std::vector<state::SessionRecord>& sessions, std::size_t record);

}  // namespace kestrom::lr::session
