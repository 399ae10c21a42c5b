#pragma once
// The clock every timed behaviour takes, so tests can move time instead of sleeping.

#include <chrono>
#include <memory>
#include <mutex>

namespace korvel::runtime {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // Blocks for `d` (a fake clock advances instead).
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clocks of the machine.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to; sleeping advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 56),
                     MonoTime mono = MonoTime{} + std::chrono::hours(1))
      : wall_(wall), mono_(mono) {}

  WallTime wall_now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime mono_now() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set_wall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

}  // namespace korvel::runtime
