// Reading a child session's plan and summary out of its messages. SessionCreator::AutoSavePlan
// and AutoSaveSummary (creator.h) store what these find.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "kestrom-lr/state/journal.h"
#include "kestrom-lr/state/types.h"

namespace kestrom::lr::session {

// The plan of the newest of the session's 10 newest agent messages that submitted one; empty
// when none did. A failed listing is a "Warning: message list failed: ..." line.
std::string fetchPlanFromSession(const std::string& session_id);

// The text of the newest of the session's 5 newest agent messages that still has text once its
// trailing status block is stripped; empty when none has. Listing failures as above.
std::string fetchSummaryFromSession(const std::string& session_id);

// As the two above, but a failed listing is the error instead of a warning, for callers that
// report it in their own words.
Result<std::string> tryFetchPlanFromSession(const std::string& session_id);
Result<std::string> tryFetchSummaryFromSession(const std::string& session_id);

// The milestone plan a harvest records for a plan the child session submitted: approved, no
// files to change, created now.
state::MilestonePlan HarvestedPlan(std::string content);

// The harvest's warnings for the milestone documents (plan.md, summary.md) a committed change
// could not write: "failed to save plan doc: %v", "failed to save summary.md: %v". Other
// failures are left to their owners.
void WarnUnsavedDocuments(const std::vector<state::DocumentFailure>& failures);

// The first "submit_plan" tool call's "content", else its "plan" (non-empty strings only), in
// body.message.content; empty when there is none. Any other shape gives empty.
std::string extractPlanFromBody(const Json& body);

// The non-empty "text" blocks of body.message.content joined by a blank line.
std::string extractTextFromBody(const Json& body);

// Removes the "<summary>...</summary>" status blocks that end the text, one at a time, each from
// the last "<summary>" tag before its closing tag (with the white space before it), then trailing
// spaces, tabs, CR and LF. A block followed by other text is kept, and so is text between blocks.
std::string stripTrailingStatusSummary(std::string_view text);

}  // namespace kestrom::lr::session
