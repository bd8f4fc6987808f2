// Record rules: constructors, identifiers, complexity and fix budget, names, dependencies.
#include "kestrom-lr/state/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/timeutil.h"
#include "tests/support/clock.h"

namespace kestrom::lr::state {
namespace {

using namespace std::chrono_literals;

// 2026-12-20T23:30:00Z: already the 21st in time zones east of UTC+0:30.
TimePoint FixedNow() {
  return TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 20) + 23h + 30min);
}

// Pins the clock to 23:30 UTC and moves the process to a zone 14 hours ahead, where it is already
// 13:30 on the 21st. Code that formats local time instead of UTC therefore gives the wrong date
// and fails. TZ belongs to the whole process, so each test has to put it back.
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may become invalid once setenv replaces
    // the variable.
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "Pacific/Kiritimati", 1);
    // Makes the C library read TZ again; without it, local time conversions could keep using the
    // earlier zone.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so the variable is
    // removed when there was none before, not set to an empty string.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  kestrom::testing::FixedClock clock_{FixedNow()};
  std::optional<std::string> saved_tz_;
};

// Appends whole strings, so multi-byte characters stay intact and n counts copies, not bytes. Zero
// or a negative n gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Also true for an empty string, so callers need a separate length check.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(FixedClock, IdentifiersUseTheUtcDateAndEightHexDigits) {
  for (const auto& [id, prefix] : {std::pair{GenerateMissionID(), std::string("mis_")},
                                   std::pair{GenerateMilestoneID(), std::string("mst_")}}) {
    // Prefix, date, underscore and suffix: 4 + 8 + 1 + 8 = 21. The check is fatal because
    // substr(13) below throws on an ID shorter than 13 characters.
    ASSERT_EQ(id.size(), 4u + 8 + 1 + 8) << id;
    EXPECT_EQ(id.substr(0, 13), prefix + "20261220_") << id;
    EXPECT_TRUE(IsLowerHex(id.substr(13))) << id;
  }
  const std::string event = GenerateEventID();
  // Event IDs carry nanoseconds since the Unix epoch instead of a date. For the pinned time that
  // is 19 digits, so the random part starts at 4 + 19 + 1 = 24.
  const std::string nanos = std::to_string(UnixNanos(FixedNow()));
  ASSERT_EQ(nanos.size(), 19u);
  EXPECT_EQ(event.substr(0, 4 + 19 + 1), "evt_" + nanos + "_");
  EXPECT_EQ(event.size(), 4u + 19 + 1 + 8);
  EXPECT_TRUE(IsLowerHex(event.substr(24)));
  // The clock stands still here, so a suffix derived from the time alone would repeat.
  EXPECT_NE(randomSuffix(), randomSuffix());
}

// Text arguments are stored untrimmed, and both timestamps come from the pinned clock.
TEST_F(FixedClock, NewRecordsCarryTheirDefaults) {
  const Mission mission = NewMission(" /w ", " desc ", 60);
  EXPECT_EQ(mission.Workspace, " /w ");
  EXPECT_EQ(mission.Description, " desc ");
  EXPECT_EQ(mission.State, "PLANNING");
  EXPECT_FALSE(mission.Plan.has_value());
  EXPECT_EQ(mission.TimeoutSeconds, 60);
  EXPECT_EQ(mission.CreatedAt, "2026-12-20T23:30:00Z");
  EXPECT_EQ(mission.UpdatedAt, mission.CreatedAt);
  EXPECT_EQ(EncodeCompact(ToJson(mission)["metadata"]), "{}");

  const Milestone m = NewMilestone(mission.MissionID, "Name", "Desc", 2, true);
  EXPECT_EQ(m.MissionID, mission.MissionID);
  EXPECT_EQ(m.Index, 2);
  EXPECT_TRUE(m.Critical);
  EXPECT_EQ(m.State, "PENDING");
  EXPECT_EQ(m.Complexity, "medium");
  // Matches the default budget for medium complexity, tested further down.
  EXPECT_EQ(m.MaxFixAttempts, 3);
  EXPECT_TRUE(m.Verifiers.empty());
  EXPECT_EQ(m.CreatedAt, "2026-12-20T23:30:00Z");
  // The JSON form tells apart what the record starts with: verification and sessions exist but are
  // empty, while plan and output summary are unset. An empty verifier list has no key at all.
  const Json j = ToJson(m);
  EXPECT_EQ(EncodeCompact(j["verification"]), R"({"results":{}})");
  EXPECT_EQ(EncodeCompact(j["sessions"]), "[]");
  EXPECT_EQ(j["plan"], Json(nullptr));
  EXPECT_EQ(j["output_summary"], Json(nullptr));
  EXPECT_FALSE(j.contains("verifiers"));
}

TEST(Complexity, ParseNormalisesOrQuotesTheInput) {
  struct Case {
    std::string_view text;
    // Empty can stand for an error because a successful parse never gives an empty string here:
    // blank input becomes medium.
    std::string_view want;  // "" means an error
  };
  // Outer whitespace and case are ignored, but a space inside the word, as in "lo w", is not
  // removed and makes the input invalid.
  const Case cases[] = {
      {"low", "low"},    {"  MEDIUM \t", "medium"}, {"", "medium"},
      {"   ", "medium"}, {"High", "high"},          {"huge", ""},
      {"lo w", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMilestoneComplexity(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ParseMilestoneComplexity("huge").error().message(),
            R"(invalid complexity "huge" (use low, medium, or high))");
  // Quoted as given, before trimming, with escapes.
  EXPECT_EQ(ParseMilestoneComplexity(" x\n").error().message(),
            R"(invalid complexity " x\n" (use low, medium, or high))");

  // Uses the same trimming and case rules as the parser but has no error result: an unknown
  // complexity gets the medium budget of 3.
  EXPECT_EQ(DefaultMaxFixAttemptsForComplexity("low"), 2);
  EXPECT_EQ(DefaultMaxFixAttemptsForComplexity(" HIGH "), 4);
  EXPECT_EQ(DefaultMaxFixAttemptsForComplexity("bogus"), 3);
}

// A stored maximum above zero wins over the complexity, so high with 1 gives 1. Zero or less means
// not set and falls back to the complexity: low with -1 gives 2, and bogus with -5 gives 3.
TEST(FixBudget, EffectiveBudgetAndRemaining) {
  struct Case {
    std::string complexity;
    long long max_fix;
    long long want;
  };
  const Case cases[] = {
      {"high", 0, 4},   {"low", 1, 1},  {"high", 1, 1}, {"bogus", -5, 3},
      {" High ", 0, 4}, {"low", -1, 2}, {"", 0, 3},
  };
  for (const auto& c : cases) {
    Milestone m;
    m.Complexity = c.complexity;
    m.MaxFixAttempts = c.max_fix;
    EXPECT_EQ(EffectiveMaxFixAttempts(&m), c.want) << c.complexity << " " << c.max_fix;
  }
  EXPECT_EQ(EffectiveMaxFixAttempts(nullptr), 3);
  EXPECT_EQ(EffectiveComplexity(nullptr), "medium");

  // No explicit maximum is set, so low allows 2 fixes: one used leaves budget, two used leaves
  // none.
  Milestone m;
  m.Complexity = "low";
  m.FixAttempts = 1;
  EXPECT_TRUE(HasFixBudgetRemaining(&m));
  m.FixAttempts = 2;
  EXPECT_FALSE(HasFixBudgetRemaining(&m));
  // The next number is simply the attempts so far plus one, with no cap at the budget. Callers
  // must ask HasFixBudgetRemaining first.
  EXPECT_EQ(NextFixAttempt(&m), 3);
  EXPECT_EQ(NextFixAttempt(nullptr), 1);
}

// Tries the trimmed name, then the first 20 characters of the trimmed description, then the index
// plus one, so index 4 reads "milestone 5". The accented case shows that the cut counts
// characters: 20 of them take 40 bytes.
TEST(Names, DisplayName) {
  struct Case {
    std::string name;
    std::string description;
    long long index;
    std::string want;
  };
  const Case cases[] = {
      {"  Storage ", "ignored", 0, "Storage"},
      {" \t ", "Implement the storage layer fully", 0, "Implement the storag"},
      {"", "  short  ", 0, "short"},
      {"", "", 4, "milestone 5"},
      {" ", " ", 0, "milestone 1"},
      {"", Repeat("é", 23), 0, Repeat("é", 20)},
  };
  for (const auto& c : cases) {
    Milestone m;
    m.Name = c.name;
    m.Description = c.description;
    m.Index = c.index;
    EXPECT_EQ(DisplayName(&m), c.want) << c.name << "|" << c.description;
  }
  EXPECT_EQ(DisplayName(nullptr), "");
}

// The second value of the pair tells whether anything was cut. Exactly 20 characters still fit;
// the 21st is dropped.
TEST(Names, TruncateMilestoneName) {
  EXPECT_EQ(TruncateMilestoneName("12345678901234567890"),
            std::pair(std::string("12345678901234567890"), false));
  EXPECT_EQ(TruncateMilestoneName("123456789012345678901"),
            std::pair(std::string("12345678901234567890"), true));
  // 25 three-byte characters: cut to 20 characters, 60 bytes.
  const std::string wide = Repeat("語", 25);
  auto [cut, truncated] = TruncateMilestoneName(wide);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut, wide.substr(0, 60));
  EXPECT_EQ(TruncateMilestoneName(""), std::pair(std::string(), false));
}

// A prefix is M or m at the very start, at least one digit, then a run of separators: whitespace,
// colon, hyphen or em dash. Without that full pattern the text comes back unchanged. Only one
// prefix is removed, so "M1 - M2: y" keeps "M2: y", and "M3:" leaves an empty name that callers
// must handle.
TEST(Names, StripMilestonePrefix) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"m12: Parser", "Parser"},
      {"M3:", ""},
      {"M2 \xE2\x80\x94 Storage layer", "Storage layer"},
      {"M2Storage", "M2Storage"},
      {"M: x", "M: x"},
      {"X1: x", "X1: x"},
      {"M1-\t\n\r\f:x", "x"},
      {"M1\vx", "M1\vx"},  // vertical tab is not a separator
      {"M1 - M2: y", "M2: y"},
      {"M1\xE2\x80\x93 y", "M1\xE2\x80\x93 y"},  // en dash is not a separator
      {"M1\xE2\x80", "M1\xE2\x80"},              // a cut em dash is not one either
      {" M1: x", " M1: x"},
      {"", ""},
      {"M", "M"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMilestonePrefix(c.in), c.want) << c.in;
}

// Verifier names match exactly, with no trimming or case folding, unlike complexities.
TEST(Verifiers, SupportedAndEffective) {
  EXPECT_TRUE(IsSupportedVerifier("test"));
  EXPECT_TRUE(IsSupportedVerifier("visual"));
  EXPECT_FALSE(IsSupportedVerifier("Test"));
  EXPECT_FALSE(IsSupportedVerifier(" test"));
  EXPECT_FALSE(IsSupportedVerifier(""));

  Milestone m;
  // An empty list means the defaults, test then review. A list that is set replaces them entirely
  // and keeps its order.
  EXPECT_EQ(EffectiveVerifiers(m), (std::vector<std::string>{"test", "review"}));
  m.Verifiers = {"visual", "test"};
  EXPECT_EQ(EffectiveVerifiers(m), (std::vector<std::string>{"visual", "test"}));

  EXPECT_EQ(ModeForMilestoneState("PLANNING"), "plan");
  // The state comparison is case-sensitive, so lower case falls through to normal mode.
  EXPECT_EQ(ModeForMilestoneState("planning"), "normal");
  EXPECT_EQ(ModeForMilestoneState("FIXING"), "normal");
}

// Three outcomes matter: not present, present with a list that may be empty, and an error. A null
// pointer and a JSON null both count as not present, whereas [] is present with no dependencies.
TEST(DependsOn, FromMetadata) {
  auto absent = DependsOnFromMetadata(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->present);
  EXPECT_TRUE(absent->indices.empty());

  const Json null_value(nullptr);
  auto null_result = DependsOnFromMetadata(&null_value);
  ASSERT_TRUE(null_result.has_value());
  EXPECT_FALSE(null_result->present);

  struct Case {
    const char* json;
    std::vector<long long> want;
  };
  // Fractions are cut toward zero, so 2.9 becomes 2 and -1.5 becomes -1. A value beyond the 64-bit
  // range is clamped to the largest integer. Negative results pass through, so range checks
  // against real milestones are left to the caller.
  const Case ok_cases[] = {
      {"[0.0, 2.0]", {0, 2}},
      {"[0, 2]", {0, 2}},
      {"[2.9, -1.5]", {2, -1}},
      {"[]", {}},
      {"[1e300]", {9223372036854775807LL}},
  };
  for (const auto& c : ok_cases) {
    const Json value = *Decode(c.json);
    auto got = DependsOnFromMetadata(&value);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_TRUE(got->present) << c.json;
    EXPECT_EQ(got->indices, c.want) << c.json;
  }

  struct ErrCase {
    const char* json;
    const char* error;
  };
  // Element errors name the position of the offending entry, here the last in each list. Null is
  // accepted in place of the whole list but not as an element.
  const ErrCase err_cases[] = {
      {R"(["1"])", "depends_on[0] has unexpected type string (want number)"},
      {R"([1, true])", "depends_on[1] has unexpected type bool (want number)"},
      {R"([1, 2, null])", "depends_on[2] has unexpected type <nil> (want number)"},
      {R"("1")", "depends_on has unexpected type string (want array)"},
      {"true", "depends_on has unexpected type bool (want array)"},
      {"1", "depends_on has unexpected type float64 (want array)"},
      {R"({"a": 1})", "depends_on has unexpected type map[string]interface {} (want array)"},
  };
  for (const auto& c : err_cases) {
    Json value = *Decode(c.json);
    // Decoding plain "1" yields an integer, while metadata in a decoded record holds
    // floating-point numbers. The conversion recreates that, which is why the expected message
    // says float64.
    if (value.is_number()) value = Json(value.get<double>());  // as read from a record file
    auto got = DependsOnFromMetadata(&value);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestrom::lr::state
