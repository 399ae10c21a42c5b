/*
 * Checks the TTL map functions, the shared cache and the periodic purge, using a fake clock
 * wherever expiry or ticks must fall on an exact instant. The map tests pass the clock to each
 * call and look at the stored entries directly, while the cache tests work through a shared
 * handle. The purge tests run the loop and its timer on the test's own thread first, then spawn a
 * real task on the system clock.
 */
#include "ttl_cache_with_purging/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ttl_cache_with_purging/purging.hpp"

namespace korvel::ttl_cache_with_purging {
namespace {

using namespace std::chrono_literals;

// Equal on `id` only, so a test can see which of two equal keys the map kept.
struct Key {
  std::string id;
  std::string tag;
  bool operator==(const Key& o) const { return id == o.id; }
};
// Hashes `id` alone to agree with Key's equality: mixing in `tag` could send two equal keys to
// different buckets, and the second insert would no longer replace the first.
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<std::string>{}(k.id); }
};
using Map = TtlMap<Key, std::string, KeyHash>;

TEST(TtlMap, LivenessIsStrictlyBeforeExpiry) {
  runtime::FakeClock clock;
  const auto now = clock.wall_now();
  Map map;
  ttl_insert(map, Key{"at-now", ""}, std::string("a"), now, clock);
  ttl_insert(map, Key{"past", ""}, std::string("b"), now - 1s, clock);
  ttl_insert(map, Key{"later", ""}, std::string("c"), now + 1ns, clock);

  EXPECT_EQ(ttl_get(map, Key{"at-now", ""}, clock), nullptr);
  EXPECT_EQ(ttl_get(map, Key{"past", ""}, clock), nullptr);
  ASSERT_NE(ttl_get(map, Key{"later", ""}, clock), nullptr);
  EXPECT_EQ(*ttl_get(map, Key{"later", ""}, clock), "c");
  EXPECT_EQ(ttl_get(map, Key{"missing", ""}, clock), nullptr);

  auto live = ttl_live_values(map, clock);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(*live[0], "c");
  // Reads never remove: the expired entries are still stored.
  EXPECT_EQ(map.size(), 3u);

  ttl_purge_expired(map, clock);
  EXPECT_EQ(map.size(), 1u);
  // Brings the clock to exactly the expiry of "later", so an entry that was live a moment ago
  // stops being returned without any write to the map.
  clock.advance(1ns);
  EXPECT_EQ(ttl_get(map, Key{"later", ""}, clock), nullptr);
  ttl_purge_expired(map, clock);
  EXPECT_TRUE(map.empty());
  ttl_purge_expired(map, clock);  // empty map: nothing to do
  EXPECT_TRUE(ttl_live_values(map, clock).empty());
}

TEST(TtlMap, ReplacingKeepsTheFirstKeyAndTakesEverythingElseFromTheSecond) {
  runtime::FakeClock clock;
  const auto t0 = clock.wall_now();
  Map map;
  ttl_insert(map, Key{"k", "first"}, std::string("v1"), t0 + 10s, clock);
  clock.advance(5s);
  ttl_insert(map, Key{"k", "second"}, std::string("v2"), t0 + 20s, clock);

  ASSERT_EQ(map.size(), 1u);
  const auto& [key, entry] = *map.begin();
  EXPECT_EQ(key.tag, "first");
  EXPECT_EQ(entry.value, "v2");
  EXPECT_EQ(entry.expires_at, t0 + 20s);
  EXPECT_EQ(entry.inserted_at, t0 + 5s);

  // An expired entry comes back to life only through a new insert.
  clock.advance(30s);
  // The clock now stands at t0 + 35s, past the expiry of t0 + 20s.
  EXPECT_EQ(ttl_get(map, Key{"k", ""}, clock), nullptr);
  ttl_insert(map, Key{"k", "third"}, std::string("v3"), clock.wall_now() + 1s, clock);
  ASSERT_NE(ttl_get(map, Key{"k", ""}, clock), nullptr);
  EXPECT_EQ(*ttl_get(map, Key{"k", ""}, clock), "v3");
}

TEST(TtlCache, SharedHandleReturnsCopiesOfLiveValues) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto cache = std::make_shared<TtlCache<std::string, int>>(clock);
  cache->insert("a", 1, clock->wall_now() + 10s);
  cache->insert("b", 2, clock->wall_now() + 20s);
  EXPECT_EQ(cache->get("a"), 1);
  auto values = cache->live_values();
  // Sorted so that the comparison does not depend on the order in which the map yields its
  // entries.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
  clock->advance(15s);
  EXPECT_EQ(cache->get("a"), std::nullopt);
  EXPECT_EQ(cache->live_values(), std::vector<int>{2});
  EXPECT_EQ(cache->size(), 2u);
  cache->purge_expired();
  EXPECT_EQ(cache->size(), 1u);
}

TEST(TtlCache, EachMapHashesWithItsOwnSeed) {
  SeededHash<std::string> a, b;
  int differ = 0;
  for (int i = 0; i < 16; ++i) differ += a(std::to_string(i)) != b(std::to_string(i));
  // One difference among the 16 keys is enough, because two seeds may still agree on a single key.
  EXPECT_GT(differ, 0);
  EXPECT_EQ(a("x"), a("x"));
}

// Records when each purge ran and stops the task after the third.
struct RecordingCache {
  std::shared_ptr<runtime::FakeClock> clock;
  // Not owned: the stop source must outlive the purge loop.
  std::stop_source* stop;
  std::vector<runtime::Clock::MonoTime> purges;
  void purge_expired() {
    purges.push_back(clock->mono_now());
    if (purges.size() == 3) stop->request_stop();
  }
};

TEST(PurgeTask, PurgesAtOnceThenEverySixtySeconds) {
  auto clock = std::make_shared<runtime::FakeClock>();
  const auto start = clock->mono_now();
  std::stop_source stop;
  auto cache = std::make_shared<RecordingCache>(RecordingCache{clock, &stop, {}});
  // Runs on this thread and returns because the third purge requests stop. Nothing in the test
  // advances the clock, so the timer's own waits are what move it by 60 s.
  ttl_purge_task(cache, PeriodicTimer(clock, kPurgePeriod), stop.get_token());
  ASSERT_EQ(cache->purges.size(), 3u);
  EXPECT_EQ(cache->purges[0], start);
  EXPECT_EQ(cache->purges[1], start + 60s);
  EXPECT_EQ(cache->purges[2], start + 120s);
}

TEST(PurgeTask, MissedTicksAreMadeUpOneAfterAnother) {
  auto clock = std::make_shared<runtime::FakeClock>();
  PeriodicTimer timer(clock, 60s);
  std::stop_source stop;
  // The first tick returns at once and fixes the schedule that later ticks are measured from.
  ASSERT_TRUE(timer.tick(stop.get_token()));
  const auto late = clock->mono_now() + 150s;
  clock->advance(150s);  // two ticks (60 s, 120 s) missed
  ASSERT_TRUE(timer.tick(stop.get_token()));
  ASSERT_TRUE(timer.tick(stop.get_token()));
  EXPECT_EQ(clock->mono_now(), late);  // neither waited
  // The fourth tick is due at 180 s and the clock stands at 150 s, so this one waits the remaining
  // 30 s.
  ASSERT_TRUE(timer.tick(stop.get_token()));
  EXPECT_EQ(clock->mono_now(), late + 30s);
  stop.request_stop();
  EXPECT_FALSE(timer.tick(stop.get_token()));
}

TEST(PurgeTask, SpawnedTaskStopsWhenAsked) {
  auto cache = std::make_shared<TtlCache<std::string, int>>();
  cache->insert("gone", 1, runtime::system_clock()->wall_now() - 1s);
  {
    // Leaving the scope requests stop, so the purge has to be seen before that. The loop gives up
    // after 2000 rounds, which turns a purge that never runs into a failed check instead of a
    // hang.
    auto task = spawn_purge_task(cache, runtime::system_clock());
    // The first tick is immediate; wait for it without sleeping a fixed time.
    for (int i = 0; i < 2000 && cache->size() != 0; ++i) std::this_thread::sleep_for(1ms);
  }  // jthread requests stop and joins
  EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace korvel::ttl_cache_with_purging
