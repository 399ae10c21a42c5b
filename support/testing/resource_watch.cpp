/*
 * Measures how far the process's memory and thread count rose, from /proc/self/status. Memory
 * needs only a baseline and the kernel's own peak mark, while the thread count is sampled by a
 * background thread that shares atomics with its owner. The memory mark is process-wide, so a
 * newer watch resets what an older one reads.
 */
#include "support/testing/resource_watch.hpp"

#include <fstream>
#include <string>

namespace korvel::testing {
namespace {

// A number field of /proc/self/status ("VmRSS" and "VmHWM" in KiB, "Threads"); 0 when absent.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon stops a longer field name from matching. std::stol skips the blanks and stops at
    // the unit, so "VmRSS:  2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

ResourceWatch::ResourceWatch() {
  // "5" resets VmHWM to the current RSS.
  std::ofstream("/proc/self/clear_refs") << "5";
  base_kib_ = status_kib("VmRSS");
  start_ = std::chrono::steady_clock::now();
}

double ResourceWatch::peak_growth_mib() const {
  const long peak = status_kib("VmHWM");
  return peak > base_kib_ ? static_cast<double>(peak - base_kib_) / 1024.0 : 0.0;
}

std::chrono::milliseconds ResourceWatch::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

ThreadWatch::ThreadWatch() {
  // Read before the sampler starts, so the baseline does not include it.
  base_ = static_cast<int>(status_kib("Threads"));
  peak_ = base_;
  sampler_ = std::thread([this] {
    while (!stop_.load()) {
      // Less the sampler itself.
      const int now = static_cast<int>(status_kib("Threads")) - 1;
      if (now > peak_.load()) peak_ = now;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
}

ThreadWatch::~ThreadWatch() {
  stop_ = true;
  if (sampler_.joinable()) sampler_.join();
}

int ThreadWatch::peak_growth() {
  stop_ = true;
  // After the join the peak is final, and the destructor finds nothing left to join.
  if (sampler_.joinable()) sampler_.join();
  return peak_.load() - base_;
}

}  // namespace korvel::testing
