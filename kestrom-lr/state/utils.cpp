/*
 * Builds new mission, milestone and event records and derives answers from stored ones. The
 * constructors draw ids from a date or clock reading plus a random suffix and stamp creation
 * times. The complexity, fix budget, name, verifier and session helpers only read a record,
 * falling back to defaults when a field is empty or does not parse, so callers can pass records as
 * loaded. Round logic rests on two things: VerifyRound for stored verdicts, and the order of
 * Sessions, oldest first, for phases sent. Nothing here writes to the store.
 */
#include "kestrom-lr/state/utils.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>

#include "common/syscall.h"
#include "common/text.h"
#include "common/timeutil.h"

namespace kestrom::lr::state {

namespace {

// Fills all n bytes or returns false, in which case buf may be partly written and must not be
// used.
bool ReadRandomBytes(unsigned char* buf, std::size_t n) {
#if defined(__linux__)
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each call continues at buf + got.
    const ssize_t r = RetryOnInterrupt([&] { return getrandom(buf + got, n - got, 0); });
    if (r < 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return true;
#else
  if (getentropy(buf, n) == 0) return true;
#endif
  // Kernels without the system call still have the device.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts again at the front of buf, so bytes from an incomplete first attempt are overwritten.
  std::size_t got_dev = 0;
  while (got_dev < n) {
    const ssize_t r = RetryOnInterrupt([&] { return read(fd, buf + got_dev, n - got_dev); });
    // Zero means end of file; without stopping on it the loop would spin forever.
    if (r <= 0) break;
    got_dev += static_cast<std::size_t>(r);
  }
  close(fd);
  return got_dev == n;
}

std::string CurrentDate() { return FormatDateCompact(nowFunc()); }

}  // namespace

// Eight hex digits from four random bytes: 0a ff 00 3c gives "0aff003c". Without a random source
// it is the clock in nanoseconds as decimal, so callers must not count on a fixed length.
std::string randomSuffix() {
  unsigned char bytes[4];
  if (!ReadRandomBytes(bytes, sizeof bytes)) {
    return std::to_string(UnixNanos(nowFunc()));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Ids with the same date part differ only by the suffix; nothing here looks for a collision in the
// store.
std::string GenerateMissionID() { return "mis_" + CurrentDate() + "_" + randomSuffix(); }

std::string GenerateMilestoneID() { return "mst_" + CurrentDate() + "_" + randomSuffix(); }

std::string GenerateEventID() {
  return "evt_" + std::to_string(UnixNanos(nowFunc())) + "_" + randomSuffix();
}

Event NewEvent(std::string mission_id, std::string milestone_id, std::string_view type,
               Metadata data) {
  Event e;
  e.EventID = GenerateEventID();
  e.Timestamp = NowRFC3339();
  e.MissionID = std::move(mission_id);
  e.MilestoneID = std::move(milestone_id);
  e.EventType = std::string(type);
  e.Data = std::move(data);
  return e;
}

Mission NewMission(std::string workspace, std::string description, long long timeout_seconds) {
  Mission m;
  m.MissionID = GenerateMissionID();
  m.Workspace = std::move(workspace);
  m.Description = std::move(description);
  m.State = std::string(kMissionPlanning);
  m.CurrentMilestoneIndex = 0;
  // One reading serves both fields, so a new record has equal CreatedAt and UpdatedAt.
  const std::string now = NowRFC3339();
  m.CreatedAt = now;
  m.UpdatedAt = now;
  m.TimeoutSeconds = timeout_seconds;
  return m;
}

Milestone NewMilestone(std::string mission_id, std::string name, std::string description,
                       long long index, bool critical) {
  Milestone m;
  m.MilestoneID = GenerateMilestoneID();
  m.MissionID = std::move(mission_id);
  m.Index = index;
  m.Name = std::move(name);
  m.Description = std::move(description);
  m.State = std::string(kMilestonePending);
  m.Critical = critical;
  m.Complexity = std::string(kComplexityMedium);
  // Stored as a positive limit, which EffectiveMaxFixAttempts prefers: raising Complexity to
  // "high" later leaves the budget at 3 unless this field changes too.
  m.MaxFixAttempts = DefaultMaxFixAttemptsForComplexity(kComplexityMedium);
  m.Verification = Verification{};
  // An engaged but empty list, so the record says [] where an unset optional would mean null.
  m.Sessions = std::vector<SessionRecord>{};
  const std::string now = NowRFC3339();
  m.CreatedAt = now;
  m.UpdatedAt = now;
  return m;
}

Result<MilestoneComplexity> ParseMilestoneComplexity(std::string_view text) {
  const std::string normalized = AsciiLower(TrimSpace(text));
  if (normalized == kComplexityLow) return std::string(kComplexityLow);
  if (normalized == kComplexityHigh) return std::string(kComplexityHigh);
  if (normalized.empty() || normalized == kComplexityMedium) {
    return std::string(kComplexityMedium);
  }
  // Quotes the text as given, before trimming and lower-casing, so the user recognises it.
  return Failf("invalid complexity {} (use low, medium, or high)", Quote(text));
}

// Text that does not parse counts as medium instead of failing: low 2, medium 3, high 4.
long long DefaultMaxFixAttemptsForComplexity(std::string_view text) {
  const auto parsed = ParseMilestoneComplexity(text);
  const std::string_view complexity = parsed ? std::string_view(*parsed) : kComplexityMedium;
  if (complexity == kComplexityLow) return 2;
  if (complexity == kComplexityHigh) return 4;
  return 3;
}

MilestoneComplexity EffectiveComplexity(const Milestone* m) {
  if (m == nullptr) return std::string(kComplexityMedium);
  auto parsed = ParseMilestoneComplexity(m->Complexity);
  if (!parsed) return std::string(kComplexityMedium);
  return *parsed;
}

// A stored limit of zero or less means unset: 0 with complexity "high" gives 4, while a stored 1
// stays 1.
long long EffectiveMaxFixAttempts(const Milestone* m) {
  if (m != nullptr && m->MaxFixAttempts > 0) return m->MaxFixAttempts;
  return DefaultMaxFixAttemptsForComplexity(EffectiveComplexity(m));
}

// FixAttempts counts attempts already made, so with a limit of 3 a count of 2 leaves one more and
// 3 leaves none. An absent milestone has the full default budget.
bool HasFixBudgetRemaining(const Milestone* m) {
  const long long attempts = m == nullptr ? 0 : m->FixAttempts;
  return attempts < EffectiveMaxFixAttempts(m);
}

long long NextFixAttempt(const Milestone* m) {
  if (m == nullptr) return 1;
  return m->FixAttempts + 1;
}

std::string DisplayName(const Milestone* m) {
  if (m == nullptr) return "";
  std::string name = TrimSpace(m->Name);
  if (!name.empty()) return name;
  std::string description = TrimSpace(m->Description);
  if (!description.empty()) {
    // Only the description fallback is shortened; a stored name is returned in full. Counting
    // characters, not bytes, keeps the cut from splitting a multi-byte one.
    if (Utf8Count(description) > MaxMilestoneNameLength) {
      return Utf8Prefix(description, MaxMilestoneNameLength);
    }
    return description;
  }
  return fmt::format("milestone {}", OneBased(m->Index));
}

// Matches ^[Mm]\d+[\s:\-—]+ by hand; \s is tab, line feed, form feed, carriage return, space.
std::string StripMilestonePrefix(std::string_view text) {
  static constexpr std::string_view kEmDash = "\xE2\x80\x94";
  std::size_t i = 0;
  if (text.empty() || (text[0] != 'M' && text[0] != 'm')) return std::string(text);
  ++i;
  const std::size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A word such as "Migrate" starts with M but has no digit after it and stays whole.
  if (i == digits_start) return std::string(text);
  const std::size_t separators_start = i;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':' || c == '-') {
      ++i;
    } else if (text.substr(i, kEmDash.size()) == kEmDash) {
      // The dash is three bytes in UTF-8 and must be skipped as one unit. Mixed separators are
      // consumed together: "M1: — Setup" becomes "Setup".
      i += kEmDash.size();
    } else {
      break;
    }
  }
  // Digits without a separator are part of the name: "M2setup" is returned unchanged.
  if (i == separators_start) return std::string(text);
  return std::string(text.substr(i));
}

// The flag tells whether text was cut; a name of exactly 20 characters is not.
std::pair<std::string, bool> TruncateMilestoneName(std::string_view text) {
  if (Utf8Count(text) > MaxMilestoneNameLength) {
    return {Utf8Prefix(text, MaxMilestoneNameLength), true};
  }
  return {std::string(text), false};
}

bool IsSupportedVerifier(std::string_view kind) {
  for (const auto& supported : SupportedVerifiers()) {
    if (kind == supported) return true;
  }
  return false;
}

// The fallback leaves out "visual", which runs only when a milestone lists it.
std::vector<std::string> EffectiveVerifiers(const Milestone& m) {
  if (!m.Verifiers.empty()) return m.Verifiers;
  return {"test", "review"};
}

// The pointer refers into m, so it is valid only while m lives and the entry stays in Results.
const VerifierRecord* StoredVerifierResult(const Milestone& m, const std::string& verifier) {
  if (!m.Verification) return nullptr;
  auto it = m.Verification->Results.find(verifier);
  if (it == m.Verification->Results.end() || !it->second) return nullptr;
  return &*it->second;
}

bool IsCurrentRoundResult(const Milestone& m, const VerifierRecord& result) {
  return result.Round == m.VerifyRound;
}

// A verdict with Round 1 is ignored once VerifyRound is 2, although it remains stored.
const VerifierRecord* CurrentRoundVerifierResult(const Milestone& m, const std::string& verifier) {
  const VerifierRecord* result = StoredVerifierResult(m, verifier);
  return result != nullptr && IsCurrentRoundResult(m, *result) ? result : nullptr;
}

bool StartsChildSession(const SessionRecord& s) {
  return s.Phase == "plan" || s.Phase == kMilestonePlanning;
}

std::string CurrentSessionID(const Milestone& m) {
  if (!m.Sessions || m.Sessions->empty()) return "";
  // Newest first: with records plan (A), IMPLEMENTING (A), plan (B), the answer is B.
  for (auto it = m.Sessions->rbegin(); it != m.Sessions->rend(); ++it) {
    if (StartsChildSession(*it)) return it->SessionID;
  }
  return m.Sessions->front().SessionID;
}

bool VerifyPhaseSentThisRound(const Milestone& m, std::string_view verifier) {
  if (!m.Sessions) return false;
  const std::string phase = "verify-" + std::string(verifier);
  // Newest first: the first FIXING record or session start met ends the current round.
  for (auto it = m.Sessions->rbegin(); it != m.Sessions->rend(); ++it) {
    // For "test", the records plan, verify-test, FIXING give false, as the walk meets FIXING
    // first; a further verify-test record gives true.
    if (it->Phase == phase) return true;
    if (it->Phase == kMilestoneFixing || StartsChildSession(*it)) return false;
  }
  return false;
}

std::string ModeForMilestoneState(std::string_view state) {
  return state == kMilestonePlanning ? "plan" : "normal";
}

namespace {

// A fraction is cut toward zero; values beyond the integer range saturate.
long long TruncateNumber(const Json& value) {
  // Must come before the signed test, which also holds for unsigned values: one above LLONG_MAX
  // would wrap to a negative there.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, so the cast
  // below is reached only with values in range.
  if (d >= 9223372036854775807.0) return LLONG_MAX;
  if (d <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(d);
}

}  // namespace

Result<DependsOn> DependsOnFromMetadata(const Json* value) {
  DependsOn result;
  if (value == nullptr || value->is_null()) return result;
  if (!value->is_array()) {
    return Failf("depends_on has unexpected type {} (want array)", JsonTypeName(*value));
  }
  result.indices.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_number()) {
      return Failf("depends_on[{}] has unexpected type {} (want number)", i, JsonTypeName(item));
    }
    result.indices.push_back(TruncateNumber(item));
  }
  // Set only after each item has converted. An empty array therefore gives present true with no
  // indices, unlike a missing key.
  result.present = true;
  return result;
}

std::string OneBased(long long index) {
  if (index < std::numeric_limits<long long>::max()) return std::to_string(index + 1);
  // LLONG_MAX + 1 written out, since the addition itself would overflow.
  return "9223372036854775808";
}

}  // namespace kestrom::lr::state
