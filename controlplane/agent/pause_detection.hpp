#pragma once
// Pause detection for the lambda_container deployment model: a ticker notices that the whole
// process was frozen (no tick for more than 65 seconds) and raises a flag others can query or take.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "support/runtime/clock.hpp"
#include "types/option_types.hpp"

namespace korvel::controlplane {

inline constexpr std::chrono::seconds kPauseTickPeriod{1};
inline constexpr std::chrono::seconds kPauseThreshold{65};

// The instant of the last tick, behind its own mutex.
class LastTick {
 public:
  explicit LastTick(runtime::Clock::MonoTime start) : instant_(start) {}
  runtime::Clock::MonoTime get() const {
    std::lock_guard lock(mu_);
    return instant_;
  }
  void set(runtime::Clock::MonoTime t) {
    std::lock_guard lock(mu_);
    instant_ = t;
  }

 private:
  mutable std::mutex mu_;
  runtime::Clock::MonoTime instant_;
};

// More than 65 seconds since the last tick (no time when the clock reads earlier).
bool tick_overdue(const LastTick& last_tick, const runtime::Clock& clock);
// One tick: raises `flag` when the last tick is overdue, then records now as the last tick.
void check_for_pause(std::atomic<bool>& flag, LastTick& last_tick, const runtime::Clock& clock);

// Process-wide. Only `lambda_container` enables detection and starts a detached ticker that
// sleeps on `clock`; other models change nothing.
void start_pause_detection(types::AgentProxyDeploymentModel model,
                           std::shared_ptr<runtime::Clock> clock = runtime::system_clock());
// Clears the flag and gives its previous value.
bool take_pause_detected();
// False while detection is off; otherwise the flag, or whether the last tick is overdue now.
bool pause_detected(const runtime::Clock& clock = *runtime::system_clock());

}  // namespace korvel::controlplane
