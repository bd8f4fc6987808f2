/*
 * Converts between RFC 3339 text, UTC calendar fields and counts since 1970. ParseRFC3339Instant
 * reads the text from left to right through Rfc3339Parser and checks the date and clock ranges
 * only once all of it has been read. ParseRFC3339 narrows that Instant to a TimePoint, while
 * ElapsedSeconds subtracts an Instant directly and so also takes years a TimePoint cannot hold.
 * The formatters share UtcFields and return an empty string when it fails. The current time comes
 * through the replaceable pointer nowFunc.
 */
#include "common/timeutil.h"

#include <time.h>

#include <limits>
#include <optional>

#include "common/text.h"

namespace kestrom {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Quotient and remainder carry the same sign, so -1500000000 ns gives -1 + -0.5 = -1.5.
double NanosToSeconds(int64_t ns) {
  // Whole seconds apart from the rest, so large counts keep their nanoseconds.
  const int64_t seconds = ns / kNanosPerSecond;
  return static_cast<double>(seconds) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
}

TimePoint SystemNow() {
  // The system clock's own tick differs between platforms, so it is converted to the fixed
  // nanoseconds of TimePoint.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

// Broken-down UTC time of t's whole second (floored, so times before 1970 keep their second).
bool UtcFields(TimePoint t, tm* out) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const time_t tt = static_cast<time_t>(secs);
  // gmtime_r fills the caller's tm instead of a shared buffer, and returns null when the year does
  // not fit.
  return gmtime_r(&tt, out) != nullptr;
}

// Only quoted in error messages. The element names given to the parser, such as "2006" or "01",
// are pieces of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Walks the text element by element, remembering where a failure happened.
class Rfc3339Parser {
 public:
  // Keeps a view, so the text must outlive the parser.
  explicit Rfc3339Parser(std::string_view text) : text_(text) {}

  // Exactly n digits.
  std::optional<int> Digits(size_t n, std::string_view element) {
    if (rest().size() < n) return Bad(element);
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return Bad(element);
      value = value * 10 + (c - '0');
    }
    // Moves on only after all n digits have passed, so an error quotes the element from its start.
    pos_ += n;
    return value;
  }

  bool Literal(char c, std::string_view element) {
    if (rest().empty() || text_[pos_] != c) {
      Bad(element);
      return false;
    }
    ++pos_;
    return true;
  }

  std::string_view rest() const { return text_.substr(pos_); }
  size_t pos() const { return pos_; }
  // Unchecked: the caller must stay within the text, because substr in rest() throws once pos_ is
  // past the end.
  void Advance(size_t n) { pos_ += n; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Keeps the first error only and quotes the text from the current position, so call it before
  // advancing. Returning nullopt lets Digits report and fail in one statement.
  std::nullopt_t Bad(std::string_view element) {
    if (error_.empty()) {
      error_ = "parsing time " + Quote(text_) + " as " + Quote(kLayout) + ": cannot parse " +
               Quote(rest()) + " as " + Quote(element);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Called without a null check and read without locking, so a replacement must be a real function,
// set before other threads use it.
NowFunc nowFunc = SystemNow;

std::string FormatRFC3339(TimePoint t) {
  tm f{};
  if (!UtcFields(t, &f)) return "";
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

std::string NowRFC3339() { return FormatRFC3339(nowFunc()); }

Result<Instant> ParseRFC3339Instant(std::string_view text) {
  using namespace std::chrono;
  Rfc3339Parser p(text);
  auto range_error = [&](std::string_view what) {
    return Fail("parsing time " + Quote(text) + ": " + std::string(what) + " out of range");
  };

  // From here on each test stops at the first mismatch. Shape errors therefore come before range
  // errors: "2026-13-01" is refused for its missing "T", not for month 13.
  auto year = p.Digits(4, "2006");
  if (!year || !p.Literal('-', "-")) return Fail(p.error());
  auto month = p.Digits(2, "01");
  if (!month || !p.Literal('-', "-")) return Fail(p.error());
  auto day = p.Digits(2, "02");
  if (!day || !p.Literal('T', "T")) return Fail(p.error());
  auto hour = p.Digits(2, "15");
  if (!hour || !p.Literal(':', ":")) return Fail(p.error());
  auto minute = p.Digits(2, "04");
  if (!minute || !p.Literal(':', ":")) return Fail(p.error());
  auto second = p.Digits(2, "05");
  if (!second) return Fail(p.error());

  // Optional fraction: any number of digits, kept to nanoseconds.
  int64_t nanos = 0;
  if (!p.rest().empty() && p.rest()[0] == '.') {
    std::string_view digits = p.rest().substr(1);
    size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    if (n == 0) {
      p.Bad("Z07:00");
      return Fail(p.error());
    }
    // Each digit weighs a tenth of the one before: ".5" gives 500000000. Digits past the ninth are
    // dropped, not rounded, but Advance still steps over them.
    int64_t scale = 100000000;
    for (size_t i = 0; i < n && i < 9; ++i, scale /= 10) nanos += (digits[i] - '0') * scale;
    p.Advance(1 + n);
  }

  int offset_seconds = 0;
  if (!p.rest().empty() && p.rest()[0] == 'Z') {
    p.Advance(1);
  } else if (!p.rest().empty() && (p.rest()[0] == '+' || p.rest()[0] == '-')) {
    const int sign = p.rest()[0] == '-' ? -1 : 1;
    const size_t start = p.pos();
    p.Advance(1);
    auto oh = p.Digits(2, "Z07:00");
    bool colon = oh && p.Literal(':', "Z07:00");
    // Each read depends on the one before, so an empty om covers a failure in the hour, the colon
    // or the minute.
    auto om = colon ? p.Digits(2, "Z07:00") : std::nullopt;
    if (!om) {
      // Report the whole offset as unparsable, not its tail.
      Rfc3339Parser whole(text);
      whole.Advance(start);
      whole.Bad("Z07:00");
      return Fail(whole.error());
    }
    if (*oh > 23) return range_error("time zone offset hour");
    if (*om > 59) return range_error("time zone offset minute");
    // Local time is UTC plus the offset, so it is subtracted below: 1970-01-01T02:00:00+02:00
    // becomes 7200 - 7200 = 0.
    offset_seconds = sign * (*oh * 3600 + *om * 60);
  } else {
    p.Bad("Z07:00");
    return Fail(p.error());
  }
  if (!p.rest().empty()) {
    return Fail("parsing time " + Quote(text) + ": extra text: " + Quote(p.rest()));
  }

  if (*month < 1 || *month > 12) return range_error("month");
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not. The month is
  // checked first because ok() would also fail on a bad one.
  if (*day < 1 || !date.ok()) return range_error("day");
  if (*hour > 23) return range_error("hour");
  if (*minute > 59) return range_error("minute");
  // A leap second written as 60 is refused.
  if (*second > 59) return range_error("second");

  // Years 0000-9999 all fit in seconds.
  const int64_t secs = int64_t{sys_days{date}.time_since_epoch().count()} * 86400 +
                       int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second - offset_seconds;
  return Instant{secs, static_cast<int32_t>(nanos)};
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  KESTROM_TRY_ASSIGN(auto instant, ParseRFC3339Instant(text));
  // Nanoseconds since 1970 only reach 1677-2262.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  // The limit, 9223372035, is one second short of what 64 bits hold, which leaves room to add the
  // nanoseconds below without overflow.
  if (instant.seconds < -kMaxSeconds || instant.seconds > kMaxSeconds) {
    return Fail("parsing time " + Quote(text) + ": year outside the supported range 1678-2261");
  }
  return TimePoint(std::chrono::seconds(instant.seconds)) + std::chrono::nanoseconds(instant.nanos);
}

// Uses the same conversion as ElapsedSeconds, so a saturated result compares equal to it.
double MaxElapsedSeconds() { return NanosToSeconds(std::numeric_limits<int64_t>::max()); }

double ElapsedSeconds(TimePoint now, Instant then) {
  const int64_t now_ns = now.time_since_epoch().count();
  // Apart in seconds and nanoseconds; neither overflows for years 0000-9999. The nanoseconds
  // take the sign of the seconds, so the total overflows exactly when the true span does.
  int64_t secs = now_ns / kNanosPerSecond - then.seconds;
  int64_t nanos = now_ns % kNanosPerSecond - then.nanos;
  // With now at 10.2 s and then at 8.7 s, secs is 2 and nanos -500000000; this turns them into 1
  // and 500000000, giving 1.5.
  if (secs > 0 && nanos < 0) {
    --secs;
    nanos += kNanosPerSecond;
  } else if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= kNanosPerSecond;
  }
  int64_t total = 0;
  // The builtins report overflow, which in plain signed arithmetic would be undefined; the sign of
  // secs then picks the limit.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    total = secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return NanosToSeconds(total);
}

std::string FormatDateCompact(TimePoint t) {
  tm f{};
  if (!UtcFields(t, &f)) return "";
  return fmt::format("{:04d}{:02d}{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

// Fixed-width fields make these strings sort in time order for four-digit years.
std::string FormatBasicUTC(TimePoint t) {
  tm f{};
  if (!UtcFields(t, &f)) return "";
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace kestrom
