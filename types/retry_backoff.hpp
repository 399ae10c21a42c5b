#pragma once
// A retry delay that grows by a factor after failures, up to a ceiling.

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/runtime/clock.hpp"

namespace korvel::types {

// Whole seconds and the nanoseconds below one second; wider than std::chrono's nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // < 1'000'000'000

  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }
  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  // Saturates at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

struct RetryBackoff {
  Duration current_delay;
  Duration initial_delay;
  Duration max_delay;
  std::uint32_t multiplier = 1;
  std::optional<runtime::Clock::MonoTime> last_attempt;
  bool last_attempt_succeeded = false;
};

// current_delay = min(current_delay * multiplier, max_delay); an overflowing product saturates first.
void retry_backoff_grow_delay(RetryBackoff& backoff);

}  // namespace korvel::types
