/*
 * Grows a retry delay in whole seconds plus nanoseconds, and converts such a delay to std::chrono;
 * both saturate instead of wrapping.
 */
#include "types/retry_backoff.hpp"

namespace korvel::types {

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t kMaxSecs = INT64_MAX / 1'000'000'000;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  std::int64_t ns = static_cast<std::int64_t>(secs) * 1'000'000'000;
  // Subtracting on the right keeps the test itself from overflowing.
  if (ns > INT64_MAX - nanos) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(ns + nanos);
}

void retry_backoff_grow_delay(RetryBackoff& b) {
  const std::uint64_t m = b.multiplier;
  const std::uint64_t total_nanos = std::uint64_t{b.current_delay.nanos} * m;  // < 2^62, no overflow
  const std::uint64_t carry = total_nanos / 1'000'000'000;
  Duration product{0, static_cast<std::uint32_t>(total_nanos % 1'000'000'000)};
  std::uint64_t secs = 0;
  // Either step can overflow: the multiplication, or adding the seconds carried over from the
  // nanoseconds.
  if (__builtin_mul_overflow(b.current_delay.secs, m, &secs) || __builtin_add_overflow(secs, carry, &secs)) {
    product = Duration::max();
  } else {
    product.secs = secs;
  }
  b.current_delay = product <= b.max_delay ? product : b.max_delay;
}

}  // namespace korvel::types
