#include "support/testing/resource_watch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace korvel::testing {
namespace {

// The watch is what the hostile-peer tests lean on: it must see memory that was touched and freed.
TEST(ResourceWatch, SeesAPeakThatIsGoneAgain) {
  ResourceWatch quiet;
  EXPECT_LT(quiet.peak_growth_mib(), 8.0);

  ResourceWatch watch;
  {
    constexpr size_t kBytes = 96u << 20;
    auto block = std::make_unique<char[]>(kBytes);
    std::memset(block.get(), 1, kBytes);
    // An allocation nobody reads may be elided: make the block escape.
    asm volatile("" : : "r"(block.get()) : "memory");
  }
  EXPECT_GT(watch.peak_growth_mib(), 90.0);
  EXPECT_LT(watch.elapsed_seconds(), 10.0);
}

// It must see a short-lived thread, and nothing where no thread started.
TEST(ThreadWatch, SeesAThreadThatIsGoneAgain) {
  ThreadWatch quiet;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(quiet.peak_growth(), 0);

  ThreadWatch watch;
  std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }).join();
  EXPECT_EQ(watch.peak_growth(), 1);
}

}  // namespace
}  // namespace korvel::testing
