// Timestamps: UTC, RFC 3339 with whole seconds and "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrom {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// The one clock: every reading of the current time in both programs (record times, identifiers,
// request ids, gate timeouts, names of files kept aside) goes through it, so a test that replaces
// it fixes them all. The system clock unless replaced. Ages of files (temporary files of killed
// writes) are measured against the kernel's clock instead, as their modification times are.
using NowFunc = TimePoint (*)();
extern NowFunc nowFunc;

// "2026-12-20T04:39:58Z" (fraction dropped).
std::string FormatRFC3339(TimePoint t);

// The current time formatted as above.
std::string NowRFC3339();

// A moment as whole seconds since 1970 (UTC) and the nanoseconds into that second. Holds every
// four-digit year, which a TimePoint (nanoseconds in 64 bits) cannot: those end in 1677 and 2262.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction) of any year 0000-9999.
Result<Instant> ParseRFC3339Instant(std::string_view text);

// The same, as a time point; years outside what a TimePoint holds fail.
Result<TimePoint> ParseRFC3339(std::string_view text);

// now minus then in seconds (fraction included), saturated to what a signed 64-bit count of
// nanoseconds holds (about 292 years either way), as a span of elapsed time is everywhere else.
double ElapsedSeconds(TimePoint now, Instant then);

// The largest span ElapsedSeconds returns: 9223372036.854775807 s.
double MaxElapsedSeconds();

// YYYYMMDD of the UTC date.
std::string FormatDateCompact(TimePoint t);

// YYYYMMDDTHHMMSSZ of the UTC time ("20261220T043958Z").
std::string FormatBasicUTC(TimePoint t);

// Nanoseconds since 1970.
int64_t UnixNanos(TimePoint t);

}  // namespace kestrom
