/*
 * Detects a freeze of the process by the gap between ticks. A detached thread sleeps, compares the
 * clock with the last tick, raises a shared flag when the gap is too long and records the new
 * tick. Queries read the same flag and tick from other threads, and take_pause_detected clears the
 * flag.
 */
#include "controlplane/agent/pause_detection.hpp"

#include <thread>

namespace korvel::controlplane {
namespace {

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_detected{false};

// Created by its first use with that moment's instant.
LastTick& last_tick(const runtime::Clock& clock) {
  // Never deleted, so the detached thread can still use it while static objects are destroyed at
  // exit.
  static LastTick* tick = new LastTick(clock.mono_now());
  return *tick;
}

[[noreturn]] void pause_detection_loop(std::shared_ptr<runtime::Clock> clock) {
  for (;;) {
    clock->sleep_for(kPauseTickPeriod);
    check_for_pause(g_detected, last_tick(*clock), *clock);
  }
}

}  // namespace

bool tick_overdue(const LastTick& last_tick, const runtime::Clock& clock) {
  const auto then = last_tick.get();
  const auto now = clock.mono_now();
  const auto elapsed = now > then ? now - then : runtime::Clock::MonoTime::duration::zero();
  return elapsed > kPauseThreshold;
}

void check_for_pause(std::atomic<bool>& flag, LastTick& last_tick, const runtime::Clock& clock) {
  if (tick_overdue(last_tick, clock)) flag.store(true);
  // Recorded after the check; set earlier, it would make the measured gap vanish.
  last_tick.set(clock.mono_now());
}

void start_pause_detection(types::AgentProxyDeploymentModel model, std::shared_ptr<runtime::Clock> clock) {
  if (model != types::AgentProxyDeploymentModel::LambdaContainer) return;
  g_enabled.store(true);
  std::thread(pause_detection_loop, std::move(clock)).detach();
}

bool take_pause_detected() { return g_detected.exchange(false); }

bool pause_detected(const runtime::Clock& clock) {
  if (!g_enabled.load()) return false;
  if (g_detected.load()) return true;
  // Covers the time between waking and the ticker's next check, when the flag is not yet raised.
  return tick_overdue(last_tick(clock), clock);
}

}  // namespace korvel::controlplane
