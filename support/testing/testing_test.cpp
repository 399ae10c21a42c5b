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
  EXPECT_EQ(thread_count(), before + 1);
  go = true;
  t.join();
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (thread_count() > before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace korvel::testing
