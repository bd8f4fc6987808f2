// The records of the mission store and their JSON mapping. Records are plain structs; the JSON
// form keeps the field order below (see ToJson/FromJson).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kestrom::lr::state {

using MissionState = std::string;
using MilestoneState = std::string;
using MilestoneComplexity = std::string;

inline constexpr std::string_view kMissionPlanning = "PLANNING";
inline constexpr std::string_view kMissionExecuting = "EXECUTING";
inline constexpr std::string_view kMissionCompleted = "COMPLETED";
inline constexpr std::string_view kMissionFailed = "FAILED";

inline constexpr std::string_view kMilestonePending = "PENDING";
inline constexpr std::string_view kMilestonePlanning = "PLANNING";
inline constexpr std::string_view kMilestoneImplementing = "IMPLEMENTING";
inline constexpr std::string_view kMilestoneVerifying = "VERIFYING";
inline constexpr std::string_view kMilestoneFixing = "FIXING";
inline constexpr std::string_view kMilestoneSummarizing = "SUMMARIZING";
inline constexpr std::string_view kMilestoneCompleted = "COMPLETED";
inline constexpr std::string_view kMilestoneFailed = "FAILED";

inline constexpr std::string_view kComplexityLow = "low";
inline constexpr std::string_view kComplexityMedium = "medium";
inline constexpr std::string_view kComplexityHigh = "high";

// Supported verifier kinds, in order; error texts join them with ", ".
inline const std::vector<std::string>& SupportedVerifiers() {
  static const std::vector<std::string> kinds = {"test", "review", "visual"};
  return kinds;
}

inline constexpr std::size_t MaxMilestoneNameLength = 20;

// A map of "any" JSON values; written with keys in ascending byte order.
using Metadata = std::map<std::string, Json>;

struct MissionPlan {
  bool Approved = false;
  std::optional<std::vector<std::string>> Milestones;  // null until set
  std::string CreatedAt;
  std::string WorkspacePath;  // omitted when empty
};

// A milestone's completion commit still to be made. Recorded with the milestone's COMPLETED state
// in the same change and removed once the commit is made, or found to have nothing to commit, so
// a crash or a failing git never leaves a completed milestone without its commit unnoticed.
struct PendingCheckpoint {
  std::string MilestoneID;
  std::string Title;                 // the commit's title, "M%d: %s"
  std::optional<std::string> Error;  // why the last attempt failed; omitted before any failed
};

struct Mission {
  std::string MissionID;
  std::string Workspace;
  std::string Description;
  MissionState State;
  std::optional<MissionPlan> Plan;
  long long CurrentMilestoneIndex = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  long long TimeoutSeconds = 0;
  state::Metadata Metadata;  // qualified: the member reuses the type's name
  std::vector<PendingCheckpoint> PendingCheckpoints;  // oldest first; omitted when empty
};

struct MilestonePlan {
  std::string Content;
  bool Approved = false;
  std::optional<std::vector<std::string>> FilesToChange;  // null when never set
  std::string CreatedAt;
};

struct VerifierRecord {
  bool Passed = false;
  std::optional<std::string> LastRun;  // null: the verifier has not run
  long long Round = 0;                 // the milestone's verify_round when recorded; omitted when 0
};

struct Verification {
  // A value may be null.
  std::map<std::string, std::optional<VerifierRecord>> Results;
};

struct SessionRecord {
  std::string Phase;
  std::string SessionID;
  std::string StartedAt;
  std::optional<std::string> EndedAt;  // always null in practice
};

// A desktop exchange a command has begun and not yet ended: noted in the milestone's record
// under the mission's lock before a child task is created or a phase message is sent, and
// cleared by the save that ends the command. Another command for the milestone sends nothing
// while the holder lives, and settles the exchange first when it died.
inline constexpr std::string_view kExchangeCreate = "create";
inline constexpr std::string_view kExchangeMessage = "message";

struct PendingExchange {
  std::string Kind;          // kExchangeCreate or kExchangeMessage
  std::string Phase;         // the session record it adds: "plan", "IMPLEMENTING", "verify-test"
  std::string SessionID;     // the session messaged; empty for a create
  std::string PromptDigest;  // of the prompt text, see session::PromptDigest
  std::string StartedAt;
  long long Pid = 0;
  std::string ProcessStart;  // the holder's start as the system reports it; "" when unknown
  std::string Reason;        // the command's --reason, to complete it with; omitted when empty
};

struct Milestone {
  std::string MilestoneID;
  std::string MissionID;
  long long Index = 0;
  std::string Name;
  std::string Description;
  MilestoneState State;
  bool Critical = false;
  MilestoneComplexity Complexity;
  long long MaxFixAttempts = 0;
  std::vector<std::string> Verifiers;  // omitted when empty
  std::optional<MilestonePlan> Plan;
  std::optional<state::Verification> Verification;
  std::optional<std::string> OutputSummary;
  long long FixAttempts = 0;
  long long VerifyRound = 0;
  long long Retries = 0;  // `milestone retry` runs so far; omitted when 0
  std::optional<std::vector<SessionRecord>> Sessions;     // [] when created, null if a file says so
  std::optional<state::PendingExchange> PendingExchange;  // omitted when none
  std::string CreatedAt;
  std::string UpdatedAt;
  state::Metadata Metadata;  // qualified: the member reuses the type's name
};

struct Event {
  std::string EventID;
  std::string Timestamp;
  std::string MissionID;
  std::string MilestoneID;  // omitted when empty
  std::string EventType;
  Metadata Data;
};

// JSON mapping. ToJson writes fields in declaration order; FromJson matches keys exactly, else
// case-insensitively, ignores unknown keys, and leaves absent/null fields at their zero value.
// FromJson fails ("json: cannot unmarshal ...") when a present value has the wrong JSON type.
Json ToJson(const Mission& m);
Json ToJson(const MissionPlan& p);
Json ToJson(const Milestone& m);
Json ToJson(const MilestonePlan& p);
Json ToJson(const Verification& v);
Json ToJson(const VerifierRecord& r);
Json ToJson(const SessionRecord& s);
Json ToJson(const PendingExchange& p);
Json ToJson(const PendingCheckpoint& c);
Json ToJson(const Event& e);
Json ToJson(const Metadata& m);  // sorted, values deep-sorted

Result<Mission> MissionFromJson(const Json& j);
Result<Milestone> MilestoneFromJson(const Json& j);
Result<MilestonePlan> MilestonePlanFromJson(const Json& j);
Result<Event> EventFromJson(const Json& j);

// A list of milestones as JSON: [] for an empty non-null list. Callers that must show null for
// "directory present but empty" pass std::nullopt.
Json ToJson(const std::optional<std::vector<Milestone>>& milestones);

// The direct codec of the two record kinds read and listed in bulk: the same text as
// EncodeIndent/EncodeCompact of ToJson (at the writer's depth), and the same record or error
// text as Decode followed by *FromJson, without a document in between. The decoders read the
// shape the writers produce (any white space, null members) and hand every other input, errors
// included, to the general path, which the *General functions expose for comparison.
void WriteJson(JsonWriter& w, const Mission& m);
void WriteJson(JsonWriter& w, const Milestone& m);
Result<Mission> DecodeMission(std::string_view text);
Result<Milestone> DecodeMilestone(std::string_view text);
// DecodeMilestone into m, reusing the storage of the record it holds (its strings and lists):
// for scans that decode one record after another. m is left as DecodeMilestone gives the
// record; unspecified on error.
Result<void> DecodeMilestoneInto(std::string_view text, Milestone& m);
Result<Mission> DecodeMissionGeneral(std::string_view text);
Result<Milestone> DecodeMilestoneGeneral(std::string_view text);

// The record as it is stored (EncodeIndent of ToJson), refused when a read would refuse it: a
// record larger than kMaxFileSize (fileio.h) could be written but never loaded again. Error:
// "mission <id>: the record would be <n> bytes, over the read limit of <limit> bytes; shorten
// its \"description\" (<k> bytes)", naming the largest member (within plan or metadata, its
// largest member).
Result<std::string> EncodeRecord(const Mission& m);
Result<std::string> EncodeRecord(const Milestone& m);

}  // namespace kestrom::lr::state
