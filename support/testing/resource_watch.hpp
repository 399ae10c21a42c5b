#pragma once
// What a stretch of a test cost: how far the process's peak resident memory rose and how long it
// took. Hostile-peer tests assert both, so a limit that holds only by luck or only slowly fails.

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel::testing {

class ResourceWatch {
 public:
  // Resets the process's peak-RSS mark (/proc/self/clear_refs) and starts the clock.
  ResourceWatch();

  // MiB by which the peak RSS rose above the resident size at construction.
  double peak_growth_mib() const;
  std::chrono::milliseconds elapsed() const;
  double elapsed_seconds() const { return static_cast<double>(elapsed().count()) / 1000.0; }

 private:
  long base_kib_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// How many more threads than at its start the process ran at most during a stretch of a test. A
// sampler thread of its own (left out of the count) reads /proc/self/status every 100 us, so a thread
// that lives a millisecond is seen.
class ThreadWatch {
 public:
  ThreadWatch();
  ~ThreadWatch();
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // Stops the sampler (so further threads are not counted) and returns the peak growth.
  int peak_growth();

 private:
  int base_ = 0;
  std::atomic<int> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace korvel::testing
