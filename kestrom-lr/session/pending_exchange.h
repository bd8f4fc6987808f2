// The pending-exchange notes: what a command records in a milestone before it creates a child
// task or sends a phase message (see state::PendingExchange), and how a later command tells
// whether the one that recorded it still runs and what of its exchange reached the desktop app.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::session {

// "fnv1a64:<16 lowercase hexadecimal digits>" of text. It tells one prompt of a session from
// another; nothing depends on it being hard to forge.
std::string PromptDigest(std::string_view text);

// A note of this process for an exchange starting now.
state::PendingExchange NewPendingExchange(std::string_view kind, std::string phase,
                                          std::string session_id, std::string_view prompt,
                                          std::string reason);

// Whether the process that recorded note still runs: its pid names a live process (not a
// zombie) and, where the note and the system both give the process's start, it started then,
// so a pid the system has since given to another process does not count.
bool HolderAlive(const state::PendingExchange& note);

// Whether this process recorded note.
bool IsOwnNote(const state::PendingExchange& note);

// "milestone <id> has a desktop exchange in progress (<phase> since <time>, pid <pid>)".
std::string ExchangeInProgressText(std::string_view milestone_id,
                                   const state::PendingExchange& note);

// The milestone state and verification sub-phase the exchange of a note moves to: "plan" is
// PLANNING, "verify-<kind>" is VERIFYING with <kind>, any other phase is itself a state.
struct ExchangeTarget {
  std::string to;
  std::string verify_phase;  // "" unless to is VERIFYING
};
ExchangeTarget TargetOf(const state::PendingExchange& note);

// Whether the prompt of a message note reached its session: one "message list" exchange for the
// user messages of the session sent since shortly before the note was made, compared by digest.
// Errors: the task IPC error unchanged.
Result<bool> PromptArrived(const state::PendingExchange& note);

// Whether the desktop app no longer knows a child session: one "message list --limit 1"
// exchange for it. The session is gone when the desktop app answers it with a failure whose
// text says so ("no task", "not found", "unknown task"); any other failure, a transport one
// included, leaves it unknown and is the error.
Result<bool> ChildSessionGone(const std::string& session_id);

}  // namespace kestrom::lr::session
