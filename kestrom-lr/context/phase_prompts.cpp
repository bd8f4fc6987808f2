// The phase prompts: fixed texts sent into the session the planning prompt opened.
#include <fmt/format.h>

#include <string>

#include "kestrom-lr/context/prompt_builder.h"
#include "kestrom-lr/state/utils.h"

namespace kestrom::lr::context {

// As in the other prompts, the body ends with a line feed because SystemNotification puts the
// closing tag directly after it; without one the tag would share a line with the last bullet.
std::string PromptBuilder::buildImplementPrompt(std::string_view custom_message) const {
  return SystemNotification(
      "Plan approved. Execute the implementation.\n\n"
      "- Follow the approved plan step by step\n"
      "- Do not deviate from scope without explicit reason\n"
      "- When done, report: files created/modified, key decisions, any deviations from plan\n",
      "Plan approved. Starting implementation.\n", custom_message);
}

// Serves two routes: BuildPhasePrompt for the VERIFYING state and BuildVerifyPhasePrompt for
// "test". A change to the wording therefore shows up in both.
std::string PromptBuilder::buildTestPrompt(std::string_view custom_message) const {
  // Adjacent literals are joined with nothing between them, so a piece that breaks in mid-sentence
  // must keep its trailing space: dropping the one after "(e.g." would give "(e.g.jest
  // --coverage". Blank lines between paragraphs exist only where a piece ends in two line feeds.
  return SystemNotification(
      "Implementation complete. Run the test verification phase, in this order:\n\n"
      "1. Review the changed code for coverage gaps. If the project has coverage tooling (e.g. "
      "jest --coverage, pytest --cov, go test -cover), run it once to identify the most important "
      "gaps in the changed code\n"
      "2. Add or update test code — unit tests AND regression tests — to cover those gaps. Derive "
      "each test's expected values from the milestone's acceptance criteria or the function's "
      "documented contract; do NOT obtain expected values by running the implementation and "
      "copying its output. Save test files to the project's test directory (follow existing "
      "conventions, or use tests/) so later milestones can reuse them\n"
      "3. Run the project's full test suite once. Distinguish new failures from pre-existing ones; "
      "pre-existing failures unrelated to this milestone are not blocking\n"
      "4. Run linting / type-checking if applicable\n\n"
      "If the project has no test framework yet (e.g. a fresh repo built from scratch), set one up "
      "before writing tests: use vitest for JS/TS, pytest for Python, go test for Go, and "
      "playwright or vitest browser mode for browser-only code (single-file HTML with inline JS "
      "that cannot be imported). Installing test dependencies and creating config files "
      "(package.json, pyproject.toml, etc.) is test infrastructure work, not a business code "
      "change, and is allowed in this phase.\n\n"
      "IMPORTANT: Do NOT modify business/production code in this phase. "
      "If you find issues in business code, report them — they will be fixed in the FIXING phase. "
      "Likewise, do NOT weaken, skip, xfail, comment out, or delete tests in order to make the "
      "suite green — a NEW failing test is the desired signal; leave it failing and report it.\n\n"
      "IMPORTANT: Do NOT call @Reviewer or any code review subagent in this phase. Code review is "
      "a separate verifier phase. If there is genuinely no testable logic (e.g. a pure-styling "
      "milestone), declare 'no testable logic, test phase pass' and report it — do not substitute "
      "a code review for missing tests.\n\n"
      "Report: coverage gaps addressed, test/regression files added, total tests run, pass/fail "
      "count, new vs pre-existing failures, and for each new failure whether it is a real defect "
      "(forward to FIX) or a test expectation that contradicted a specific acceptance criterion "
      "(which one).\n",
      "Starting verification: testing\n", custom_message);
}

// Reached only through BuildVerifyPhasePrompt with "review"; the VERIFYING state by itself leads
// to the test prompt. The text forbids code changes, keeping this phase to reporting, and leaves
// repairs to the prompt that buildFixPrompt produces.
std::string PromptBuilder::buildReviewPrompt(std::string_view custom_message) const {
  return SystemNotification(
      "Run a code review using the @Reviewer subagent:\n\n"
      "```\n"
      "@Reviewer - review the current uncommitted changes.\n"
      "```\n\n"
      "IMPORTANT: Do NOT modify any code in this phase. Only invoke @Reviewer and report its "
      "findings.\n\n"
      "When calling submit_code_review, include ALL findings from @Reviewer with all fields "
      "intact. Do not filter or omit any.\n",
      "Starting verification: code review\n", custom_message);
}

// The bracketed workspace and language values are literal text that the receiving session has to
// fill in; nothing is substituted here, even though mission_ holds a workspace path. The three
// verdicts are handled apart so that an inconclusive run is reported with its reason and not
// counted as a failure.
std::string PromptBuilder::buildVisualPrompt(std::string_view custom_message) const {
  return SystemNotification(
      "Run a visual frontend verification using the @VisualReviewer subagent:\n\n"
      "```\n"
      "@VisualReviewer\n"
      "<workspace>[current workspace absolute path]</workspace>\n"
      "<language>[current language, e.g. zh or en]</language>\n"
      "```\n\n"
      "IMPORTANT: Do NOT modify any code in this phase. Only invoke @VisualReviewer and report its "
      "findings.\n\n"
      "Based on the Verdict in @VisualReviewer's Markdown report:\n"
      "- PASSED → report passed\n"
      "- FAILED → report failed with a summary of P0/P1 findings\n"
      "- INCONCLUSIVE → report the reason; do not auto-fail\n",
      "Starting verification: visual review\n", custom_message);
}

// Fallback for verifier names without a prompt of their own. The name is inserted as given in both
// the body and the status line; for "security" they read: Run the "security" verification phase,
// and: Starting verification: security. An empty name leaves empty quotes in the body.
std::string PromptBuilder::buildGenericVerifierPrompt(std::string_view phase,
                                                      std::string_view custom_message) const {
  // Unlike the fixed prompts, this text passes through fmt::format, so a literal brace added to it
  // would have to be doubled. The custom message stays outside the format string and may contain
  // braces freely.
  return SystemNotification(
      fmt::format("Run the \"{}\" verification phase.\n\n"
                  "Review the acceptance criteria for this milestone and verify that the "
                  "implementation satisfies them.\n"
                  "Report your findings clearly.\n",
                  phase),
      fmt::format("Starting verification: {}\n", phase), custom_message);
}

// Gives the session its place in the fix budget, once in the body for the work itself and once in
// the status line. The list of issues is not embedded: the text refers back to the same session's
// verification output, so it makes sense only in a session that has that history.
std::string PromptBuilder::buildFixPrompt(std::string_view custom_message) const {
  // Printed as stored, with nothing added. With 2 used and a budget of 3 the text says "Fix
  // attempt 2/3", so the counter must already include the attempt being announced when the prompt
  // is built.
  const long long used = milestone_.FixAttempts;
  // The limit comes from the state helper, which gets the whole milestone, so no second rule for
  // it is kept here.
  const long long budget = state::EffectiveMaxFixAttempts(&milestone_);
  return SystemNotification(
      fmt::format("Fix attempt {}/{}.\n\n"
                  "- The issues to fix come from this session's prior VERIFYING phase (test "
                  "failures and/or @Reviewer findings) plus the LR Agent's instructions below\n"
                  "- Fix only those issues with minimal, targeted changes\n"
                  "- Do not refactor unrelated code\n"
                  "- Re-run tests after fixing to verify\n",
                  used, budget),
      fmt::format("Fixing issues (attempt {}/{})\n", used, budget), custom_message);
}

// Asks for the summary as the reply and forbids file writes, so the text has to be taken from the
// session's answer. Fixed headings and the "(none)" rule keep the shape equal between milestones;
// buildDependenciesBlock later embeds the summaries of completed dependencies in planning prompts,
// which is why the reader is assumed to have no context.
std::string PromptBuilder::buildSummaryPrompt(std::string_view custom_message) const {
  return SystemNotification(
      "Write a milestone summary describing what this milestone delivered. It will be read by "
      "engineers picking up later work on this codebase — assume they have zero prior context on "
      "what you just built.\n\n"
      "Required sections (use these exact headings; write \"(none)\" if a section truly does not "
      "apply):\n\n"
      "## What this milestone delivers\nWhat was built and where it fits. 1-3 sentences of "
      "scope.\n\n"
      "## Key files & APIs\nEvery file created or modified, one line each. For exported APIs / "
      "functions / types / hooks, give the signature and a one-line behavior note.\n\n"
      "## Conventions & constraints\nNaming patterns, validation rules, error-handling style, "
      "performance budgets, coupling boundaries — anything future work must respect.\n\n"
      "## Known issues / deferred work\nAnything not done in this milestone that future owners "
      "must be aware of.\n\n"
      "Deliver the summary as your reply. Start directly with the first `## ` heading — no "
      "preamble, no closing remarks, no file writes. Be factual; no narrative or celebratory "
      "framing.\n",
      "Starting: summary\n", custom_message);
}

// Chooses by the state passed in, not by milestone_.State, so the caller decides which phase is
// announced even if the record holds another state. The comparisons are exact and case-sensitive.
std::string PromptBuilder::BuildPhasePrompt(std::string_view milestone_state,
                                            std::string_view custom_message) const {
  if (milestone_state == state::kMilestoneImplementing) return buildImplementPrompt(custom_message);
  // The state alone does not tell which verifier is meant, so it stands for the test phase;
  // review, visual and other verifiers need BuildVerifyPhasePrompt.
  if (milestone_state == state::kMilestoneVerifying) return buildTestPrompt(custom_message);
  if (milestone_state == state::kMilestoneFixing) return buildFixPrompt(custom_message);
  if (milestone_state == state::kMilestoneSummarizing) return buildSummaryPrompt(custom_message);
  // Deliberately bare: no wrapper and no custom message.
  return fmt::format("## Phase: {}\n\nProceed with this phase.\n", milestone_state);
}

// The names are compared exactly, with no trimming or case folding: "Review" does not match
// "review" and ends in the generic prompt. Names are not validated here, so an unknown one
// produces a prompt and not an error.
std::string PromptBuilder::BuildVerifyPhasePrompt(std::string_view verification_phase,
                                                  std::string_view custom_message) const {
  if (verification_phase == "test") return buildTestPrompt(custom_message);
  if (verification_phase == "review") return buildReviewPrompt(custom_message);
  if (verification_phase == "visual") return buildVisualPrompt(custom_message);
  // A verifier that needs its own instructions gets a branch above this line; until then its name
  // alone is enough to obtain a usable prompt.
  return buildGenericVerifierPrompt(verification_phase, custom_message);
}

}  // namespace kestrom::lr::context
