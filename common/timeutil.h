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

// The clock every command reads; tests may replace it.
extern TimePoint (*nowFunc)();

// "2026-12-20T04:39:58Z" (fraction dropped).
std::string FormatRFC3339(TimePoint t);

// The current time formatted as above.
std::string NowRFC3339();

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction) back to a time point.
Result<TimePoint> ParseRFC3339(std::string_view text);

// YYYYMMDD of the UTC date.
std::string FormatDateCompact(TimePoint t);

// Nanoseconds since 1970.
int64_t UnixNanos(TimePoint t);

}  // namespace kestrom
