// milestone update-verification: records one verifier's verdict on a VERIFYING milestone, for
// the gates out of VERIFYING to read.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "kestrom-lr/commands/handlers.h"
#include "kestrom-lr/commands/output.h"
#include "kestrom-lr/state/storage.h"
#include "kestrom-lr/state/utils.h"
#include "kestrom-lr/workspace/locate.h"

namespace kestrom::lr::commands {
namespace {

using state::StorageManager;

// A refusal with an error code: an envelope in JSON mode, the message as the error otherwise.
struct CodedRefusal {
  // A stable upper-case word for callers that read the envelope; refuse() leaves it out of the
  // plain error.
  std::string code;
  std::string message;
};

// A set result is the refusal and nullopt means the type is accepted, so the caller tests for a
// value to find the bad case.
std::optional<CodedRefusal> isValidVerifyPhase(const std::string& type) {
  // Handled ahead of the supported list so that this type gets a message naming its replacement
  // instead of the general list.
  if (type == "regression") {
    return CodedRefusal{"INVALID_VERIFY_TYPE",
                        "invalid --type \"regression\": the regression verification was removed "
                        "and merged into \"test\" (use --type test instead)"};
  }
  if (!state::IsSupportedVerifier(type)) {
    return CodedRefusal{"INVALID_VERIFY_TYPE",
                        fmt::format("invalid verification type {} (supported: {})", Quote(type),
                                    Join(state::SupportedVerifiers(), ", "))};
  }
  return std::nullopt;
}

// Turns the two alternative flags into one verdict, true for passed. Emptiness is tested on the
// raw text, so a value made of blanks counts as given and then fails as invalid. With passed
// empty, result " Passed " gives true and "ok" is an error that quotes the text as typed.
Result<bool> resolveVerifyVerdict(const std::string& result, const std::string& passed) {
  if (!result.empty() && !passed.empty()) {
    return Fail("--result and --passed cannot be used together; use --result");
  }
  if (!result.empty()) {
    const std::string verdict = AsciiLower(TrimSpace(result));
    if (verdict == "passed") return true;
    if (verdict == "failed") return false;
    return Failf("invalid --result {} (use passed or failed)", Quote(result));
  }
  if (passed.empty()) {
    return Fail("--result is required (use --result passed or --result failed)");
  }
  // Reached only with result empty and passed given. "YES" gives true, "0" gives false and "n" is
  // an error.
  const std::string verdict = AsciiLower(TrimSpace(passed));
  if (verdict == "1" || verdict == "yes" || verdict == "true") return true;
  if (verdict == "0" || verdict == "no" || verdict == "false") return false;
  return Failf("invalid --passed {} (use --result passed/failed instead)", Quote(passed));
}

Result<void> refuse(bool json, const CodedRefusal& refusal) {
  if (json) return PrintError(refusal.code, refusal.message);
  return Fail(refusal.message);
}

}  // namespace

// The checks run in the order state, type, phase sent, verdict, and the record is changed only
// after the last one, so a refusal saves nothing. The state refusal is a plain error even with
// --json; the later ones go through refuse().
Result<void> runMilestoneUpdateVerification(const RunContext& run, const Flags& flags) {
  const auto store = StorageManager::NewStorageManager();
  const std::string& milestone_id = flags.String("milestone-id");
  const std::string& type = flags.String("type");
  const bool json = flags.Bool("json");

  KESTROM_TRY_ASSIGN(auto located, workspace::OpenMilestoneForUpdate(run, store, milestone_id));
  state::Milestone* milestone = &located.milestone;

  if (milestone->State != state::kMilestoneVerifying) {
    return Failf("cannot update verification while milestone is in {} state", milestone->State);
  }
  // Comes before the type is used to look up its phase and as a key in Results.
  if (auto refusal = isValidVerifyPhase(type)) return refuse(json, *refusal);
  // Only a sub-phase sent since the last fix verified the code as it is now.
  if (!state::VerifyPhaseSentThisRound(*milestone, type)) {
    return refuse(json, {"VERIFY_PHASE_NOT_EXECUTED",
                         fmt::format("cannot update {} verification: no verify-{} phase has been "
                                     "executed (run `milestone transition --to VERIFYING --phase "
                                     "{}` first)",
                                     Quote(type), type, type)});
  }
  auto verdict = resolveVerifyVerdict(flags.String("result"), flags.String("passed"));
  if (!verdict) return refuse(json, {"INVALID_VERIFY_RESULT", verdict.error().message()});

  if (!milestone->Verification) milestone->Verification.emplace();
  // Assigning by key replaces an earlier verdict of the same type. The current VerifyRound is
  // stored with it, so a reader can tell which round the verdict belongs to.
  milestone->Verification->Results[type] =
      state::VerifierRecord{*verdict, NowRFC3339(), milestone->VerifyRound};
  milestone->UpdatedAt = NowRFC3339();
  // Saved before anything is printed: a failed save returns its error and no success message
  // appears.
  KESTROM_TRY_WRAP(store.SaveMilestone(*milestone), "save milestone");

  if (json) {
    return PrintSuccess(
        SortedObject(Members{{"milestone_id", milestone->MilestoneID},
                             {"verification", state::ToJson(*milestone->Verification)}}));
  }
  Out(fmt::format("Verification updated: {} = {}\n", type, *verdict ? "true" : "false"));
  return {};
}

}  // namespace kestrom::lr::commands
