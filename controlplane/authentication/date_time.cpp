/*
 * Converts between Unix seconds and UTC calendar fields with integer arithmetic alone. A value is
 * whole seconds plus nanoseconds that count forward, also before 1970. from_unix holds the range
 * check and plus_seconds goes through it, while from_wall, min and max construct directly. iso
 * splits the seconds into days and second of day, then turns the days into a date.
 */
#include "controlplane/authentication/date_time.hpp"

#include <fmt/format.h>

namespace korvel::controlplane {
namespace {

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, which puts the leap day last: 2000-02-29
  // becomes year 1999, day 365 counted from 1 March.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Truncating division would round a negative z up; subtracting 146096 first makes it round down,
  // so doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

const std::int64_t kMinSecs = days_from_civil(-262143, 1, 1) * 86400;
const std::int64_t kMaxSecs = days_from_civil(262142, 12, 31) * 86400 + 86399;

// Rounds towards negative infinity, unlike the built-in division: -1 over 86400 gives -1, so the
// second before the epoch becomes day -1, second 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<UtcDateTime> UtcDateTime::from_unix(std::int64_t secs, std::uint32_t nanos) {
  if (secs < kMinSecs || secs > kMaxSecs || nanos >= 1000000000u) return std::nullopt;
  return UtcDateTime(secs, nanos);
}

UtcDateTime UtcDateTime::from_wall(runtime::Clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = floor_div(ns, 1000000000);
  auto nanos = static_cast<std::uint32_t>(ns - secs * 1000000000);
  return UtcDateTime(secs, nanos);  // the clock's range lies well inside ours
}

UtcDateTime UtcDateTime::min() { return UtcDateTime(kMinSecs, 0); }
UtcDateTime UtcDateTime::max() { return UtcDateTime(kMaxSecs, 999999999u); }

std::optional<UtcDateTime> UtcDateTime::plus_seconds(std::int64_t seconds) const {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(secs_, seconds, &sum)) return std::nullopt;
  return from_unix(sum, nanos_);
}

std::string UtcDateTime::iso() const {
  std::int64_t days = floor_div(secs_, 86400);
  std::int64_t sod = secs_ - days * 86400;
  Civil c = civil_from_days(days);
  // The width 5 includes the sign, so -1 prints as "-0001" and 10000 as "+10000".
  std::string year = (c.y >= 0 && c.y <= 9999) ? fmt::format("{:04}", c.y) : fmt::format("{:+05}", c.y);
  std::string frac;
  if (nanos_ != 0) {
    // Picks the shortest width that loses no digits: 500000000 gives ".500", 1000 gives ".000001"
    // and 7 gives ".000000007".
    if (nanos_ % 1000000 == 0) {
      frac = fmt::format(".{:03}", nanos_ / 1000000);
    } else if (nanos_ % 1000 == 0) {
      frac = fmt::format(".{:06}", nanos_ / 1000);
    } else {
      frac = fmt::format(".{:09}", nanos_);
    }
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", year, c.m, c.d, sod / 3600, sod / 60 % 60, sod % 60, frac);
}

}  // namespace korvel::controlplane
