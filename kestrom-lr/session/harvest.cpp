// Harvesting a child session's submitted plan and final summary into the milestone.
#include "kestrom-lr/session/harvest.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/ipc/task_ipc.h"
#include "kestrom-lr/session/creator.h"
#include "kestrom-lr/session/reply.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/state/workspace.h"

namespace kestrom::lr::session {

namespace {

constexpr std::string_view kOpenTag = "<summary>";
constexpr std::string_view kCloseTag = "</summary>";

// The white space of the status-block pattern's \s: tab, LF, FF, CR and space.
bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// body.message.content, or nullptr when any step has another kind.
const Json* extractContentBlocks(const Json& body) {
  const Json* message = member(body, "message");
  if (message == nullptr) return nullptr;
  const Json* content = member(*message, "content");
  if (content == nullptr || !content->is_array()) return nullptr;
  return content;
}

// The result points into value, so it must be copied before the JSON that holds it goes away.
const std::string* nonEmptyString(const Json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The first non-empty text pick finds in the bodies of the session's newest limit agent
// messages, newest first; "" when none has one. A failed listing is the error.
template <typename Pick>
Result<std::string> firstFromAgentMessages(const std::string& session_id, std::size_t limit,
                                           Pick pick) {
  // The reply has to stay alive for the whole loop, because the entries are pointers into it.
  const ipc::JsonReply reply =
      ipc::ExecuteTaskIpcJSON({"message", "list", "--task-id", session_id, "--source", "agent",
                               "--order", "desc", "--limit", std::to_string(limit)});
  if (reply.output.error) return std::unexpected(*reply.output.error);
  for (const Json* entry : replyMessages(reply, limit)) {
    const Json* body = member(*entry, "body");
    if (body == nullptr) continue;
    // An empty pick means "try the next older message", so a newest message without a plan or text
    // does not hide an earlier one that has it.
    std::string text = pick(*body);
    if (!text.empty()) return text;
  }
  return std::string();
}

// Turns a failure into the same empty string as "nothing found". The autosave methods then add
// their own "could not extract" warning, so a failed listing gives two lines there.
std::string orWarnListFailure(Result<std::string> found) {
  if (found) return std::move(*found);
  warnf("message list failed: {}", found.error().message());
  return "";
}

// The start of the status block that ends the text: the last "<summary>" before the closing
// tag that ends it (up to trailing white space), with the white space before that tag; npos when
// the text does not end with a block. Taking the last opening tag keeps a summary element
// earlier in the text (a Markdown <details><summary>) and everything after it.
std::size_t findTrailingStatusBlock(std::string_view text) {
  // Worked example: in "Done.\n<summary>ok</summary>\n" the final newline is skipped, the closing
  // tag matches, the opening tag is found at 6, and stepping back over the newline gives 5, which
  // leaves "Done.".
  std::size_t end = text.size();
  while (end > 0 && isPatternSpace(text[end - 1])) --end;
  // The length test must come first: with fewer characters than the closing tag, the unsigned
  // subtraction would wrap and substr would throw.
  if (end < kCloseTag.size() ||
      text.substr(end - kCloseTag.size(), kCloseTag.size()) != kCloseTag) {
    return std::string_view::npos;
  }
  const std::size_t close = end - kCloseTag.size();
  const std::size_t open = text.substr(0, close).rfind(kOpenTag);
  if (open == std::string_view::npos) return std::string_view::npos;
  std::size_t start = open;
  while (start > 0 && isPatternSpace(text[start - 1])) --start;
  return start;
}

}  // namespace

// A block that does not fit is skipped and the search goes on, so text or other tool calls before
// the plan do no harm. An empty "content" falls back to "plan"; when both are empty the next block
// is tried.
std::string extractPlanFromBody(const Json& body) {
  const Json* blocks = extractContentBlocks(body);
  if (blocks == nullptr) return "";
  for (const Json& block : *blocks) {
    const Json* type = member(block, "type");
    const Json* name = member(block, "name");
    if (type == nullptr || !type->is_string() || *type != "tool_use") continue;
    if (name == nullptr || !name->is_string() || *name != "submit_plan") continue;
    const Json* input = member(block, "input");
    if (input == nullptr || !input->is_object()) continue;
    if (const std::string* content = nonEmptyString(member(*input, "content"))) return *content;
    if (const std::string* plan = nonEmptyString(member(*input, "plan"))) return *plan;
  }
  return "";
}

std::string extractTextFromBody(const Json& body) {
  const Json* blocks = extractContentBlocks(body);
  if (blocks == nullptr) return "";
  std::vector<std::string> texts;
  for (const Json& block : *blocks) {
    const Json* type = member(block, "type");
    if (type == nullptr || !type->is_string() || *type != "text") continue;
    if (const std::string* text = nonEmptyString(member(block, "text"))) texts.push_back(*text);
  }
  return Join(texts, "\n\n");
}

std::string stripTrailingStatusSummary(std::string_view text) {
  for (;;) {
    const std::size_t start = findTrailingStatusBlock(text);
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

Result<std::string> tryFetchPlanFromSession(const std::string& session_id) {
  return firstFromAgentMessages(session_id, 10, extractPlanFromBody);
}

Result<std::string> tryFetchSummaryFromSession(const std::string& session_id) {
  // Strips after the text blocks have been joined, so a status block that came as a text block of
  // its own is removed too, along with the blank line put before it by the join.
  return firstFromAgentMessages(session_id, 5, [](const Json& body) {
    return stripTrailingStatusSummary(extractTextFromBody(body));
  });
}

std::string fetchPlanFromSession(const std::string& session_id) {
  return orWarnListFailure(tryFetchPlanFromSession(session_id));
}

std::string fetchSummaryFromSession(const std::string& session_id) {
  return orWarnListFailure(tryFetchSummaryFromSession(session_id));
}

void WarnUnsavedDocuments(const std::vector<state::DocumentFailure>& failures) {
  for (const auto& f : failures) {
    if (f.kind == state::DocumentKind::kMilestonePlan) {
      warnf("failed to save plan doc: {}", f.error);
    } else if (f.kind == state::DocumentKind::kSummary) {
      warnf("failed to save summary.md: {}", f.error);
    }
  }
}

// The approval set here is what the "plan_approved" rule of the PLANNING -> IMPLEMENTING gate
// looks at, so a harvested plan meets that rule without a further step.
state::MilestonePlan HarvestedPlan(std::string content) {
  return state::MilestonePlan{std::move(content), true, std::nullopt, NowRFC3339()};
}

// A milestone without a session is a normal case and returns without a warning.
void SessionCreator::AutoSavePlan(state::MissionChange* documents) {
  const std::string id = getCurrentSessionID();
  if (id.empty()) return;
  doAutoSavePlan(id, documents);
}

void SessionCreator::saveHarvestedDoc(state::DocumentKind kind, std::string_view file,
                                      const std::string& content, state::MissionChange* documents) {
  // A staged document is not written here, so its failure cannot be reported here either; it
  // surfaces when the change is committed, and WarnUnsavedDocuments is there to word it.
  if (documents != nullptr) {
    documents->SaveWorkspaceDoc(kind, state::MilestoneDocPath(mission_, milestone_, file), content,
                                milestone_.MilestoneID);
    return;
  }
  if (auto saved = state::SaveWorkspaceDoc(mission_.Workspace, milestoneDocDir(), file, content);
      !saved) {
    // Wraps the error as a one-entry failure list so that a direct write and a staged one are
    // reported in the same words.
    WarnUnsavedDocuments({{kind, milestone_.MilestoneID, "", saved.error().message()}});
  }
}

// A harvested text that would make the record too large to be read back is not stored: the
// milestone keeps what it had, and the gate then says what is missing.
bool SessionCreator::fitsRecord(std::string_view what) const {
  auto encoded = state::EncodeRecord(milestone_);
  if (encoded) return true;
  warnf("harvested {} of milestone {} not stored: {}", what, milestone_.MilestoneID,
        encoded.error().message());
  return false;
}

void SessionCreator::doAutoSavePlan(const std::string& session_id,
                                    state::MissionChange* documents) {
  std::string plan = fetchPlanFromSession(session_id);
  if (plan.empty()) {
    warnf("could not extract plan from session {}", session_id);
    return;
  }
  auto before = std::move(milestone_.Plan);
  milestone_.Plan = HarvestedPlan(plan);
  if (!fitsRecord("plan")) {
    milestone_.Plan = std::move(before);
    return;
  }
  saveHarvestedDoc(state::DocumentKind::kMilestonePlan, "plan.md", plan, documents);
}

void SessionCreator::AutoSaveSummary(state::MissionChange* documents) {
  const std::string id = getCurrentSessionID();
  if (id.empty()) return;
  std::string summary = fetchSummaryFromSession(id);
  if (summary.empty()) {
    warnf("could not extract summary from session {}", id);
    return;
  }
  auto before = std::move(milestone_.OutputSummary);
  milestone_.OutputSummary = summary;
  if (!fitsRecord("summary")) {
    milestone_.OutputSummary = std::move(before);
    return;
  }
  saveHarvestedDoc(state::DocumentKind::kSummary, "summary.md", summary, documents);
}

}  // namespace kestrom::lr::session
