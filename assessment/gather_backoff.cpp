/*
 * Decides when a failing kind may be tried again, working only on the state and the clock reading
 * passed in, so the caller has to do the locking and report each outcome.
 */
#include "assessment/gather_backoff.hpp"

namespace korvel::assessment {

types::RetryBackoff retry_backoff_new() {
  types::RetryBackoff b;
  b.current_delay = types::Duration::from_secs(1);
  b.initial_delay = types::Duration::from_secs(1);
  b.max_delay = types::Duration::from_secs(60);
  b.multiplier = 2;
  return b;
}

bool retry_backoff_should_attempt(const types::RetryBackoff& b, runtime::Clock::MonoTime now) {
  if (!b.last_attempt || b.last_attempt_succeeded) return true;
  // Held at 0 because the unsigned casts below would turn a negative span into a huge one.
  auto elapsed_ns = now > *b.last_attempt
                        ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *b.last_attempt).count()
                        : 0;
  types::Duration elapsed{std::uint64_t(elapsed_ns / 1'000'000'000), std::uint32_t(elapsed_ns % 1'000'000'000)};
  return elapsed >= b.current_delay;
}

void retry_backoff_record_attempt(types::RetryBackoff& b, bool success, runtime::Clock::MonoTime now) {
  if (success) {
    b.current_delay = b.initial_delay;
  } else if (b.last_attempt && !b.last_attempt_succeeded) {
    // A first failure keeps the 1 s delay; growth starts with the second in a row.
    types::retry_backoff_grow_delay(b);
  }
  b.last_attempt = now;
  b.last_attempt_succeeded = success;
}

}  // namespace korvel::assessment
