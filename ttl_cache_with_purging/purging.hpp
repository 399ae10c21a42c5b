#pragma once
// The background purge of an expiring cache: purge at once, then on every tick of a fixed period.

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "support/runtime/clock.hpp"

namespace korvel::ttl_cache_with_purging {

// A periodic timer whose first tick completes at once; ticks missed while the caller was busy
// are made up one after another.
class PeriodicTimer {
 public:
  PeriodicTimer(std::shared_ptr<runtime::Clock> clock, std::chrono::nanoseconds period)
      : clock_(std::move(clock)), period_(period), next_(clock_->mono_now()) {}

  // Waits for the next tick; false when `stop` was requested first.
  bool tick(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto now = clock_->mono_now();
      if (now >= next_) {
        next_ += period_;
        return true;
      }
      // Sleep in short steps so a stop request is seen promptly.
      clock_->sleep_for(std::min<std::chrono::nanoseconds>(next_ - now, std::chrono::milliseconds(200)));
    }
    return false;
  }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::chrono::nanoseconds period_;
  runtime::Clock::MonoTime next_;
};

// Runs until `stop` is requested, purging `cache` on every tick of `timer`.
template <typename Cache>
void ttl_purge_task(std::shared_ptr<Cache> cache, PeriodicTimer timer, std::stop_token stop) {
  while (timer.tick(stop)) cache->purge_expired();
}

inline constexpr std::chrono::seconds kPurgePeriod{60};

// Starts the purge of `cache` every 60 seconds on a thread of its own, holding a reference to the cache.
template <typename Cache>
std::jthread spawn_purge_task(std::shared_ptr<Cache> cache, std::shared_ptr<runtime::Clock> clock) {
  return std::jthread([cache = std::move(cache), clock = std::move(clock)](std::stop_token stop) mutable {
    ttl_purge_task(std::move(cache), PeriodicTimer(std::move(clock), kPurgePeriod), stop);
  });
}

}  // namespace korvel::ttl_cache_with_purging
