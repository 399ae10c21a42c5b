#pragma once
// A UTC date-time over the proleptic Gregorian calendar from -262143-01-01 to
// +262142-12-31T23:59:59.999999999, with checked arithmetic: every step that would leave the
// range says so instead of overflowing.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "support/runtime/clock.hpp"

namespace korvel::controlplane {

class UtcDateTime {
 public:
  // None outside the supported range.
  static std::optional<UtcDateTime> from_unix(std::int64_t secs, std::uint32_t nanos = 0);
  static UtcDateTime from_wall(runtime::Clock::WallTime t);
  static UtcDateTime min();
  static UtcDateTime max();

  std::int64_t unix_seconds() const { return secs_; }
  std::uint32_t nanos() const { return nanos_; }

  // None when the result leaves the range.
  std::optional<UtcDateTime> plus_seconds(std::int64_t seconds) const;

  // "2026-12-15T22:00:00Z"; a fraction only when there is one (3, 6 or 9 digits); years
  // outside 0..9999 with their sign.
  std::string iso() const;

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  UtcDateTime(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace korvel::controlplane
