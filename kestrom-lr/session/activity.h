// Whether a milestone's child session has answered the last message sent to it, read from the
// desktop app's message list of that session.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace kestrom::lr::session {

struct ChildActivity {
  // The newest message of the session is the child's own, so it has answered everything sent.
  bool answered = false;
  // The text blocks of the child's newest message; unset when it has sent none.
  std::optional<std::string> latest_text;
  // The message list could not be read; answered is false then.
  std::optional<Error> error;
};

// One "message list" exchange for the newest message of any source and, when that one is not the
// child's, another for the child's newest. Never fails: a failed exchange is reported in error.
ChildActivity ReadChildActivity(const std::string& session_id);

}  // namespace kestrom::lr::session
