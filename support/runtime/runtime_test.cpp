/*
 * Checks that block_on runs its callable on the caller's thread, and that an internal failure
 * exits with status 101 after writing its message.
 */
#include "support/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::runtime {
namespace {

TEST(Runtime, BlockOnRunsOnTheCallingThread) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt) << rt.error().chain_text();
  auto id = (*rt)->block_on([] { return std::this_thread::get_id(); });
  EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RuntimeDeathTest, InternalFailureExitsWith101) {
  // The statement runs in a child process, so its exit does not end the test run.
  EXPECT_EXIT(internal_failure("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^internal failure: Failed building the Runtime: no threads\n$");
}

}  // namespace
}  // namespace korvel::runtime
