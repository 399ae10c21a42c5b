/*
 * Checks delay growth over repeated calls, then single steps at the edges of the arithmetic, and
 * finally the saturating conversion to std::chrono.
 */
#include "types/retry_backoff.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

RetryBackoff backoff(Duration current, Duration max, std::uint32_t multiplier) {
  // The values follow the field order of RetryBackoff; the initial delay is fixed at one second so
  // that a test can see it stay unchanged.
  return RetryBackoff{current, Duration::from_secs(1), max, multiplier, std::nullopt, false};
}

TEST(RetryBackoff, DoublesUpToTheCeiling) {
  auto b = backoff(Duration::from_secs(1), Duration::from_secs(60), 2);
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 7; ++i) {
    retry_backoff_grow_delay(b);
    EXPECT_EQ(b.current_delay.nanos, 0u);
    seen.push_back(b.current_delay.secs);
  }
  // The sixth step would give 64 and is cut to 60; the seventh starts from 60 and stays there.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60}));
  // Only the current delay moves.
  EXPECT_EQ(b.initial_delay, Duration::from_secs(1));
  EXPECT_EQ(b.multiplier, 2u);
  EXPECT_FALSE(b.last_attempt);
}

struct Step {
  Duration current;
  Duration max;
  std::uint32_t multiplier;
  Duration want;
};

TEST(RetryBackoff, Arithmetic) {
  const Duration big_max = Duration::max();
  // Carry example: {3, 999'999'999} times 3 has 2'999'999'997 nanoseconds, so 2 seconds carry over
  // and 9 + 2 = 11. A multiplier of 0 gives a zero delay, and a multiplier of 1 still applies the
  // ceiling, cutting 90 seconds to 60.
  const Step cases[] = {
      {Duration::from_millis(1), big_max, 2, Duration::from_millis(2)},
      {Duration::from_millis(600), big_max, 2, {1, 200'000'000}},             // nanoseconds carry
      {{3, 999'999'999}, big_max, 3, {11, 999'999'997}},
      {{0, 999'999'999}, big_max, UINT32_MAX, {4'294'967'290, 705'032'705}},  // the biggest carry
      {Duration::from_secs(60), Duration::from_secs(60), 2, Duration::from_secs(60)},
      {Duration::from_secs(7), Duration::from_secs(60), 0, Duration{}},
      {Duration::from_secs(7), Duration::from_secs(60), 1, Duration::from_secs(7)},
      {Duration::from_secs(90), Duration::from_secs(60), 1, Duration::from_secs(60)},
      {{UINT64_MAX / 2 + 1, 0}, Duration::from_secs(60), 2, Duration::from_secs(60)},  // seconds overflow
      {{UINT64_MAX / 2 + 1, 0}, big_max, 2, big_max},
      {{UINT64_MAX, 500'000'000}, big_max, 2, big_max},       // the carry overflows
      {{UINT64_MAX / 2, 600'000'000}, big_max, 2, {UINT64_MAX, 200'000'000}},  // the carry just fits
      {{UINT64_MAX / 2, 400'000'000}, big_max, 2, {UINT64_MAX - 1, 800'000'000}},
      {Duration::from_secs(5), {5, 1}, 1, Duration::from_secs(5)},
      {{5, 2}, {5, 1}, 1, {5, 1}},  // compared by seconds, then nanoseconds
  };
  for (const auto& c : cases) {
    auto b = backoff(c.current, c.max, c.multiplier);
    retry_backoff_grow_delay(b);
    EXPECT_EQ(b.current_delay.secs, c.want.secs) << c.current.secs << "." << c.current.nanos << " x" << c.multiplier;
    EXPECT_EQ(b.current_delay.nanos, c.want.nanos) << c.current.secs << "." << c.current.nanos << " x" << c.multiplier;
  }
}

TEST(RetryBackoff, ToChronoSaturates) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  // This is one nanosecond past INT64_MAX, so the seconds alone still fit and only the second
  // check in to_chrono catches it.
  EXPECT_EQ((Duration{9'223'372'036, 854'775'808}).to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace korvel::types
