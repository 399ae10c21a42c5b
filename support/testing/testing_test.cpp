/*
 * Checks a count of the process's threads and a record of its highest value, using an extra thread
 * that spins until a flag releases it.
 */
#include "support/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel::testing {
namespace {

TEST(ThreadCount, CountsAThreadWhileItRuns) {
  const int before = thread_count();
  EXPECT_GE(before, 1);
  std::atomic<bool> go{false};
  std::thread t([&] {
    while (!go.load()) std::this_thread::yield();
  });
  // The thread cannot have ended while the flag is false, so exactly one more is expected.
  EXPECT_EQ(thread_count(), before + 1);
  go = true;
  t.join();
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (thread_count() > before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(thread_count(), before);
}

TEST(ThreadPeak, KeepsTheMostSeen) {
  ThreadPeak peak;
  EXPECT_EQ(peak.most(), peak.start());
  std::atomic<bool> go{false};
  std::thread t([&] {
    // Noted from inside the extra thread, so it is counted for certain.
    peak.note();
    while (!go.load()) std::this_thread::yield();
  });
  while (peak.most() == peak.start()) std::this_thread::yield();
  go = true;
  t.join();
  // A lower count noted after the join must leave the peak alone.
  peak.note();
  EXPECT_EQ(peak.most(), peak.start() + 1);
}

}  // namespace
}  // namespace korvel::testing
