/*
 * Checks the conversions between time points and RFC 3339 text, the compact date, the nanosecond
 * count and the replaceable clock. Expected values are fixed Unix seconds passed through At, so
 * the outcome does not depend on the local time zone or the current date. Parsing is checked for
 * its values, for a round trip with the formatter, and for the exact wording of its errors. The
 * clock test is the one that changes shared state, the global nowFunc, and puts it back.
 */
#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// nanos is added to the seconds, also before 1970: At(-1, 500'000'000) is half a second before the
// epoch, not one and a half.
TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(seconds(unix_seconds)) + nanoseconds(nanos);
}

TEST(FormatRFC3339Test, WritesUtcWholeSeconds) {
  struct Case {
    TimePoint t;
    const char* want;
  };
  for (const Case& c : {
           Case{At(0), "1970-01-01T00:00:00Z"},
           Case{At(1798000798, 999'999'999), "2026-12-23T04:39:58Z"},
           Case{At(951782400), "2000-02-29T00:00:00Z"},
           Case{At(7258118399), "2199-12-31T23:59:59Z"},
           // Before 1970 the fraction still belongs to the earlier second.
           Case{At(-1, 500'000'000), "1969-12-31T23:59:59Z"},
       }) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
  }
}

TEST(FormatDateCompactTest, WritesUtcDate) {
  EXPECT_EQ(FormatDateCompact(At(0)), "19700101");
  EXPECT_EQ(FormatDateCompact(At(1798000798)), "20261223");
  // 951782400 is midnight on 29 February 2000, so one second less must fall on the 28th.
  EXPECT_EQ(FormatDateCompact(At(951782400 - 1)), "20000228");
}

TEST(UnixNanosTest, CountsNanosecondsSinceEpoch) {
  EXPECT_EQ(UnixNanos(At(0)), 0);
  EXPECT_EQ(UnixNanos(At(1798000798, 123)), 1798000798'000'000'123);
  EXPECT_EQ(UnixNanos(At(-1)), -1'000'000'000);
}

TEST(ParseRFC3339Test, AcceptsZuluOffsetsAndFractions) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  // An offset is subtracted to reach UTC: 06:39:58+02:00 becomes 04:39:58, and 23:09:58-05:30 on
  // the 22nd gains 5:30 and becomes 04:39:58 on the 23rd.
  for (const Case& c : {
           Case{"1970-01-01T00:00:00Z", At(0)},
           Case{"2026-12-23T04:39:58Z", At(1798000798)},
           Case{"2026-12-23T06:39:58+02:00", At(1798000798)},
           Case{"2026-12-22T23:09:58-05:30", At(1798000798)},
           Case{"2026-12-23T04:39:58+00:00", At(1798000798)},
           Case{"2026-12-23T04:39:58.5Z", At(1798000798, 500'000'000)},
           Case{"2026-12-23T04:39:58.123456789Z", At(1798000798, 123'456'789)},
           // Digits past nanoseconds are dropped, not rounded.
           Case{"2026-12-23T04:39:58.1234567899Z", At(1798000798, 123'456'789)},
           Case{"2000-02-29T00:00:00Z", At(951782400)},
       }) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, RoundTripsFormattedTimes) {
  // The values are whole seconds because the formatter drops the fraction, so a finer time would
  // not come back equal. 86399 is the last second of the first day.
  for (int64_t s : {int64_t{0}, int64_t{86399}, int64_t{1798000798}, int64_t{4102444800}}) {
    auto t = ParseRFC3339(FormatRFC3339(At(s)));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, At(s));
  }
}

TEST(ParseRFC3339Test, RejectsMalformedTextWithClearErrors) {
  // The layout appears in messages where the text does not fit the pattern; extra text and
  // out-of-range fields are reported without it.
  const std::string layout = R"("2006-01-02T15:04:05Z07:00")";
  struct Case {
    const char* text;
    std::string error;
  };
  // The quoted remainder starts at the point where parsing stopped, followed by the layout element
  // expected there. 2026 is not a leap year, hence the day error for 29 February.
  for (const Case& c : {
           Case{"", R"(parsing time "" as )" + layout + R"(: cannot parse "" as "2006")"},
           Case{"2026-12-23 04:39:58Z", R"(parsing time "2026-12-23 04:39:58Z" as )" + layout +
                                            R"(: cannot parse " 04:39:58Z" as "T")"},
           Case{"2026-12-23T04:39:58", R"(parsing time "2026-12-23T04:39:58" as )" + layout +
                                           R"(: cannot parse "" as "Z07:00")"},
           Case{"2026-12-23T04:39:58+0200", R"(parsing time "2026-12-23T04:39:58+0200" as )" +
                                                layout + R"(: cannot parse "+0200" as "Z07:00")"},
           Case{"2026-12-23T04:39:58Zjunk",
                R"(parsing time "2026-12-23T04:39:58Zjunk": extra text: "junk")"},
           Case{"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
           Case{"2026-13-01T00:00:00Z",
                R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
       }) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.error);
  }
  // Valid text, but beyond what a nanosecond count since 1970 can hold.
  for (const char* text :
       {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    // A signed 64-bit nanosecond count reaches about 292 years either side of 1970, which is why
    // the message gives 1678 to 2261.
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().message(), std::string("parsing time \"") + text +
                                       "\": year outside the supported range 1678-2261");
  }
  // Here just the rejection counts, not the wording: hour 24, minute 60, second 60, day 0, a point
  // without digits, a two-digit year, a lower-case t, offsets past 23:59, and a byte that is not
  // UTF-8.
  for (const char* text :
       {"2026-12-23T24:00:00Z", "2026-12-23T23:60:00Z", "2026-12-23T23:59:60Z",
        "2026-12-00T00:00:00Z", "2026-12-23T00:00:00.Z", "26-12-23T00:00:00Z",
        "2026-12-23t00:00:00Z", "2026-12-23T00:00:00+24:00", "2026-12-23T00:00:00+01:60", "\xff"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(NowFuncTest, ReplacementDrivesNowRFC3339) {
  // nowFunc is global, so it must be restored before the test ends. The check in between is an
  // EXPECT, since a failed ASSERT would return early and leave the fixed clock in place for later
  // tests.
  auto saved = nowFunc;
  nowFunc = [] { return At(1798000798, 42); };
  EXPECT_EQ(NowRFC3339(), "2026-12-23T04:39:58Z");
  nowFunc = saved;

  // The default clock is the system's.
  const auto before = std::chrono::system_clock::now();
  const TimePoint now = nowFunc();
  EXPECT_LE(now - before, hours(1));
  EXPECT_GE(now - before, -milliseconds(1));
}

}  // namespace
}  // namespace kestrom
