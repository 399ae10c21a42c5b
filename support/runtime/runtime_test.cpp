#include "support/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace korvel::runtime {
namespace {

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt) << rt.error().chain_text();
  auto id = (*rt)->block_on([] { return std::this_thread::get_id(); });
  EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Runtime, NoPoolThreadUntilTheFirstBlockingJob) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->pool_threads(), 0u);
  auto id = (*rt)->spawn_blocking([] { return std::this_thread::get_id(); }).get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ((*rt)->pool_threads(), 1u);
}

TEST(Runtime, BlockingJobsRunConcurrentlyUpToTheBound) {
  auto rt = Runtime::build(RuntimeSettings{3});
  ASSERT_TRUE(rt);
  // Three jobs that wait for each other can only finish if each got a thread of its own.
  std::latch all_started(3);
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back((*rt)->spawn_blocking([&all_started, i] {
    all_started.arrive_and_wait();
    return i * 10;
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(futures[i].get(), i * 10);
  EXPECT_EQ((*rt)->pool_threads(), 3u);
  // More jobs than threads queue up and still all run.
  std::atomic<int> sum{0};
  std::vector<std::future<void>> more;
  for (int i = 1; i <= 20; ++i) more.push_back((*rt)->spawn_blocking([&sum, i] { sum += i; }));
  for (auto& f : more) f.get();
  EXPECT_EQ(sum.load(), 210);
  EXPECT_LE((*rt)->pool_threads(), 3u);
}

TEST(Runtime, ShutdownFinishesQueuedJobs) {
  std::atomic<int> done{0};
  {
    auto rt = Runtime::build(RuntimeSettings{1});
    ASSERT_TRUE(rt);
    for (int i = 0; i < 5; ++i) (void)(*rt)->spawn_blocking([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 5);
}

TEST(Runtime, UnusableSettingsFailTheBuild) {
  auto rt = Runtime::build(RuntimeSettings{0});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().chain_text(), "the blocking pool needs at least one thread");
}

TEST(RuntimeDeathTest, InternalFailureExitsWith101) {
  EXPECT_EXIT(internal_failure("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^internal failure: Failed building the Runtime: no threads\n$");
}

}  // namespace
}  // namespace korvel::runtime
