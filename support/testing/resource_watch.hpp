#pragma once
// What a stretch of a test cost: how far the process's peak resident memory rose and how long it
// took. Hostile-peer tests assert both, so a limit that holds only by luck or only slowly fails.

#include <chrono>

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

}  // namespace korvel::testing
