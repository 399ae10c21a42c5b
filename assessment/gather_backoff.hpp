#pragma once
// The per-kind retry gate of the gatherer: after a failure the kind waits 1, 2, 4, ... 60 s.

#include <memory>
#include <shared_mutex>

#include "support/runtime/clock.hpp"
#include "types/retry_backoff.hpp"

namespace korvel::assessment {

// current 1 s, initial 1 s, max 60 s, multiplier 2, no attempt yet.
types::RetryBackoff retry_backoff_new();

// True before any attempt, after a success, or once `current_delay` has passed since a failure
// (a monotonic reading before the attempt counts as no time passed).
bool retry_backoff_should_attempt(const types::RetryBackoff& backoff, runtime::Clock::MonoTime now);

// A success resets the delay; a failure after a failure grows it; the attempt is stamped `now`.
void retry_backoff_record_attempt(types::RetryBackoff& backoff, bool success, runtime::Clock::MonoTime now);

// One kind's back-off behind its read-write lock.
class BackoffSlot {
 public:
  bool should_attempt(const runtime::Clock& clock) const {
    std::shared_lock lock(mu_);
    return retry_backoff_should_attempt(backoff_, clock.mono_now());
  }
  void record_attempt(bool success, const runtime::Clock& clock) {
    auto now = clock.mono_now();
    std::unique_lock lock(mu_);
    retry_backoff_record_attempt(backoff_, success, now);
  }
  types::RetryBackoff snapshot() const {
    std::shared_lock lock(mu_);
    return backoff_;
  }

 private:
  mutable std::shared_mutex mu_;
  types::RetryBackoff backoff_ = retry_backoff_new();
};

}  // namespace korvel::assessment
