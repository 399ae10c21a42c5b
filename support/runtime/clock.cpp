/*
 * Backs the clock interface with the machine's own clocks and gives callers one shared
 * process-wide instance, built on the first request.
 */
#include "support/runtime/clock.hpp"

#include <thread>

namespace korvel::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // Steady, so a later reading is not smaller even when the system time is set back.
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace korvel::runtime
