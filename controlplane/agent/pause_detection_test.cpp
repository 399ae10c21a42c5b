#include "controlplane/agent/pause_detection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace korvel::controlplane {
namespace {

using namespace std::chrono_literals;

TEST(PauseDetection, SixtyFiveSecondsIsNoPauseOneNanosecondMoreIs) {
  runtime::FakeClock clock;
  LastTick tick(clock.mono_now());
  clock.advance(65s);
  EXPECT_FALSE(tick_overdue(tick, clock));
  clock.advance(1ns);
  EXPECT_TRUE(tick_overdue(tick, clock));
}

TEST(PauseDetection, ClockReadingEarlierCountsAsNoTime) {
  runtime::FakeClock clock;
  LastTick tick(clock.mono_now() + 100s);
  EXPECT_FALSE(tick_overdue(tick, clock));
}

TEST(PauseDetection, CheckRaisesTheFlagAndRecordsTheTick) {
  runtime::FakeClock clock;
  LastTick tick(clock.mono_now());
  std::atomic<bool> flag{false};
  clock.advance(10s);
  check_for_pause(flag, tick, clock);
  EXPECT_FALSE(flag);
  EXPECT_EQ(tick.get(), clock.mono_now());
  clock.advance(66s);
  check_for_pause(flag, tick, clock);
  EXPECT_TRUE(flag);
  EXPECT_EQ(tick.get(), clock.mono_now());
  // The flag stays set by later ordinary ticks.
  clock.advance(1s);
  check_for_pause(flag, tick, clock);
  EXPECT_TRUE(flag);
}

// A fake clock whose sleeps wait until the test lets one tick through.
class SteppedClock : public runtime::FakeClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    lock.unlock();
    advance(d);
  }
  // Lets one sleep end and waits until the ticker sleeps again (its check is done).
  void step() {
    std::unique_lock lock(mu_);
    const int before = sleeping_;
    ++permits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sleeping_ > before; });
  }
  void wait_first_sleep() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  int permits_ = 0;
};

// Detection is process-wide and stays on once started, so one test covers the whole course.
TEST(PauseDetection, ProcessWideCourse) {
  auto clock = std::make_shared<SteppedClock>();
  using types::AgentProxyDeploymentModel;
  for (auto other : {AgentProxyDeploymentModel::Vm, AgentProxyDeploymentModel::Kubernetes,
                     AgentProxyDeploymentModel::EcsFargate, AgentProxyDeploymentModel::VirtualAppliance})
    start_pause_detection(other, clock);
  clock->advance(1000s);
  EXPECT_FALSE(pause_detected(*clock));
  EXPECT_FALSE(take_pause_detected());

  start_pause_detection(AgentProxyDeploymentModel::LambdaContainer, clock);
  clock->wait_first_sleep();
  EXPECT_FALSE(pause_detected(*clock));  // the first query creates the last tick now
  clock->advance(65s);
  EXPECT_FALSE(pause_detected(*clock));
  clock->advance(1ns);
  EXPECT_TRUE(pause_detected(*clock));   // overdue before any tick noticed it
  EXPECT_FALSE(take_pause_detected());   // the flag itself is not set yet

  clock->step();                         // the tick after the freeze raises the flag
  EXPECT_TRUE(pause_detected(*clock));
  EXPECT_TRUE(take_pause_detected());
  EXPECT_FALSE(take_pause_detected());
  EXPECT_FALSE(pause_detected(*clock));  // the tick was just recorded

  clock->step();
  clock->advance(30s);
  clock->step();
  EXPECT_FALSE(take_pause_detected());
  clock->advance(70s);
  EXPECT_TRUE(pause_detected(*clock));
  clock->step();
  EXPECT_TRUE(take_pause_detected());
}

}  // namespace
}  // namespace korvel::controlplane
