/*
 * Drives the credentials cache through inserts and lookups on a fake clock, so expiry is tested by
 * moving time, not by waiting. The tests build contexts from small assessments, wrap them in keys
 * and check which keys meet in one entry and which stay apart. Two rules run through them: an
 * entry is live only while the clock is before its expiry, and keys match by the values of their
 * fields, not by the address of the context. Two last tests cover the expiry sum and the
 * process-wide cache without the fixture.
 */
#include "caching/credentials_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::caching {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using types::Credential;

// The workload assessment is present even when its `k8s` is left at null, so a test that needs it
// absent must reset it.
assessment::Assessments assessments_with_k8s(ordered_json agent_k8s, ordered_json workload_k8s = nullptr) {
  assessment::Assessments a;
  a.agent_assessment.k8s = std::move(agent_k8s);
  a.agent_assessment.os.environment = {{"HOME", "/root"}};
  a.workload_assessment = assessment::WorkloadAssessment{};
  a.workload_assessment->k8s = std::move(workload_k8s);
  return a;
}

// Makes a new object on each call, so two calls with equal arguments give contexts that match only
// by their fields.
std::shared_ptr<const CredentialsCacheContext> context(std::string id, const assessment::Assessments& a,
                                                       CollectedData collected = nullptr) {
  return std::make_shared<const CredentialsCacheContext>(credentials_cache_context_new(std::move(id), a, std::move(collected)));
}

CredentialsCacheKey key(std::shared_ptr<const CredentialsCacheContext> c, std::string name) {
  return CredentialsCacheKey{std::move(c), std::move(name)};
}

Credential cred(std::string name, std::string value) { return Credential{std::move(name), std::move(value), false}; }

// `clock` must stay declared before `cache`: members are initialised in that order and the cache
// takes the clock. Tests then move time for the cache through their own `clock`.
struct CacheTest : ::testing::Test {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  CredentialsCache cache = new_credentials_cache(clock);
  assessment::Assessments base = assessments_with_k8s(nullptr);
};

TEST_F(CacheTest, LiveStrictlyBeforeExpiry) {
  auto c = context("d1", base);
  const auto now = clock->wall_now();
  cache->insert(key(c, "A"), cred("A", "a"), now + 10s);
  // An expiry already in the past is accepted: the entry is stored and counts in size() below, but
  // get() hides it.
  cache->insert(key(c, "PAST"), cred("PAST", "p"), now - 1s);
  EXPECT_EQ(cache->get(key(c, "A")), cred("A", "a"));
  EXPECT_EQ(cache->get(key(c, "PAST")), std::nullopt);
  // Stops one nanosecond short of the 10 s expiry, where the entry is still live; the next step
  // lands exactly on it.
  clock->advance(10s - 1ns);
  EXPECT_TRUE(cache->get(key(c, "A")).has_value());
  clock->advance(1ns);  // now == expires_at
  EXPECT_EQ(cache->get(key(c, "A")), std::nullopt);
  EXPECT_TRUE(cache->live_values().empty());
  // The per-run cache is never purged: expired entries stay in the map.
  EXPECT_EQ(cache->size(), 2u);
  cache->purge_expired();
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(CacheTest, ReplacementKeepsOneEntryWithTheSecondValue) {
  auto first = context("d1", base);
  auto second = context("d1", base);  // another object with equal fields
  const auto now = clock->wall_now();
  cache->insert(key(first, "A"), cred("A", "old"), now + 5s);
  cache->insert(key(second, "A"), cred("A", "new"), now + 50s);
  EXPECT_EQ(cache->size(), 1u);
  // At 20 s the first expiry (5 s) has passed and the second (50 s) has not, so the hit proves
  // that the expiry was replaced along with the value.
  clock->advance(20s);
  EXPECT_EQ(cache->get(key(first, "A")), cred("A", "new"));
}

TEST_F(CacheTest, ReplacementKeepsTheFirstKey) {
  using Map = CredentialsCacheMap::Map;
  // Works on a bare map through ttl_insert, because the stored key and the entry's times have to
  // be looked at directly.
  Map map;
  auto first = context("d1", base);
  auto second = context("d1", base);
  const auto now = clock->wall_now();
  ttl_cache_with_purging::ttl_insert(map, key(first, "A"), cred("A", "1"), now + 5s, *clock);
  // The second insert happens at 1 s, so an `inserted_at` of now + 1s can only come from the
  // replacement.
  clock->advance(1s);
  ttl_cache_with_purging::ttl_insert(map, key(second, "A"), cred("A", "2"), now + 9s, *clock);
  ASSERT_EQ(map.size(), 1u);
  const auto& [stored_key, entry] = *map.begin();
  // The key keeps the context object of the first insert, while the value and both times come from
  // the second.
  EXPECT_EQ(stored_key.context.get(), first.get());
  EXPECT_EQ(entry.value, cred("A", "2"));
  EXPECT_EQ(entry.expires_at, now + 9s);
  EXPECT_EQ(entry.inserted_at, now + 1s);
}

TEST_F(CacheTest, KeysDifferInEveryContextField) {
  // Present but empty: it must differ from the absent list in the stored key, although neither
  // holds an item.
  auto collected = std::make_shared<const std::vector<types::CollectedHttpData>>();
  assessment::Assessments other_env = base;
  other_env.agent_assessment.os.environment["HOME"] = "/home";
  assessment::Assessments no_workload = base;
  no_workload.workload_assessment.reset();
  const auto now = clock->wall_now();
  auto c = context("d1", base);
  cache->insert(key(c, "A"), cred("A", "base"), now + 60s);

  struct Case {
    const char* name;
    CredentialsCacheKey key;
  };
  // Each key differs from the stored one in a single part, so a field left out of == would show up
  // as a hit under that case's name.
  const std::vector<Case> cases = {
      {"directive id", key(context("d2", base), "A")},
      {"agent assessment", key(context("d1", other_env), "A")},
      {"workload assessment absent", key(context("d1", no_workload), "A")},
      {"collected data present", key(context("d1", base, collected), "A")},
      {"name", key(c, "a")},
      {"agent k8s 1 vs null", key(context("d1", assessments_with_k8s(1)), "A")},
  };
  for (const auto& cs : cases) {
    EXPECT_FALSE(cs.key == key(c, "A")) << cs.name;
    EXPECT_EQ(cache->get(cs.key), std::nullopt) << cs.name;
  }
  // A rebuilt key with equal fields still hits, so the misses above come from the changed part and
  // not from the new objects.
  EXPECT_EQ(cache->get(key(context("d1", base), "A")), cred("A", "base"));
}

TEST_F(CacheTest, IntegerAndFloatAssessmentValuesAreDifferentKeys) {
  const auto now = clock->wall_now();
  auto as_int = assessments_with_k8s(ordered_json::parse(R"({"n":1})"));
  auto as_float = assessments_with_k8s(ordered_json::parse(R"({"n":1.0})"));
  // The records themselves compare equal by nlohmann's ==.
  ASSERT_TRUE(as_int == as_float);
  cache->insert(key(context("d1", as_int), "A"), cred("A", "int"), now + 60s);
  cache->insert(key(context("d1", as_float), "A"), cred("A", "float"), now + 60s);
  // Had the two keys been equal, the second insert would have replaced the first and left one
  // entry.
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(cache->get(key(context("d1", as_int), "A")), cred("A", "int"));
  EXPECT_EQ(cache->get(key(context("d1", as_float), "A")), cred("A", "float"));

  // The same distinction for the workload's `k8s`, which is compared by a separate helper: 2 is an
  // integer, 2.0 a float.
  auto wl_int = assessments_with_k8s(nullptr, 2);
  auto wl_float = assessments_with_k8s(nullptr, 2.0);
  EXPECT_FALSE(*context("d1", wl_int) == *context("d1", wl_float));
}

TEST_F(CacheTest, EqualContextsHashAlike) {
  // Equal values in different holders: 5 as signed and unsigned, zero with either sign. Equal keys
  // with different hashes would make a lookup miss.
  auto signed_k8s = assessments_with_k8s(ordered_json(int64_t(5)), ordered_json(-0.0));
  auto unsigned_k8s = assessments_with_k8s(ordered_json(uint64_t(5)), ordered_json(0.0));
  auto a = context("d1", signed_k8s);
  auto b = context("d1", unsigned_k8s);
  ASSERT_TRUE(*a == *b);
  EXPECT_EQ(hash_value(*a), hash_value(*b));
  EXPECT_EQ(CredentialsCacheKeyHash{}(key(a, "X")), CredentialsCacheKeyHash{}(key(b, "X")));
  // Unequal contexts may share a hash without breaking the cache; this checks that the kind of
  // number does reach the hash.
  EXPECT_NE(hash_value(*context("d1", assessments_with_k8s(1))), hash_value(*context("d1", assessments_with_k8s(1.0))));
}

// A null `value` gives an item without a value, which is not the same as one with an empty string.
types::CollectedHttpData collected_item(const char* value) {
  return types::CollectedHttpData{types::CollectLocation::Body, types::HttpPath{{"a", "b"}}, value ? std::optional<std::string>(value) : std::nullopt};
}

TEST_F(CacheTest, CollectedDataByObjectOrByFields) {
  auto shared = std::make_shared<const std::vector<types::CollectedHttpData>>(1, collected_item("v"));
  auto equal_copy = std::make_shared<const std::vector<types::CollectedHttpData>>(1, collected_item("v"));
  // `other_value` differs only in the item's missing value, and `longer` only in holding the same
  // item twice.
  auto other_value = std::make_shared<const std::vector<types::CollectedHttpData>>(1, collected_item(nullptr));
  auto longer = std::make_shared<const std::vector<types::CollectedHttpData>>(2, collected_item("v"));
  const auto now = clock->wall_now();
  cache->insert(key(context("d1", base, shared), "A"), cred("A", "v"), now + 60s);
  // Matches because both contexts hold the same list object; the lookup after it has to compare
  // the items one by one.
  EXPECT_EQ(cache->get(key(context("d1", base, shared), "A")), cred("A", "v"));
  EXPECT_EQ(cache->get(key(context("d1", base, equal_copy), "A")), cred("A", "v"));
  EXPECT_EQ(hash_value(*context("d1", base, shared)), hash_value(*context("d1", base, equal_copy)));
  EXPECT_EQ(cache->get(key(context("d1", base, other_value), "A")), std::nullopt);
  EXPECT_EQ(cache->get(key(context("d1", base, longer), "A")), std::nullopt);
  EXPECT_EQ(cache->get(key(context("d1", base), "A")), std::nullopt);
}

TEST_F(CacheTest, LiveValuesOfEveryContext) {
  EXPECT_TRUE(cache->live_values().empty());
  const auto now = clock->wall_now();
  cache->insert(key(context("d1", base), "A"), cred("A", "1"), now + 60s);
  cache->insert(key(context("d2", base), "A"), cred("A", "2"), now + 60s);
  // Expires at the current instant, so it is already dead and must not be listed.
  cache->insert(key(context("d2", base), "B"), cred("B", "3"), now);
  auto live = cache->live_values();
  // The order of live_values() is not fixed, so the result is sorted before it is compared.
  std::sort(live.begin(), live.end(), [](const Credential& x, const Credential& y) { return *x.value < *y.value; });
  EXPECT_EQ(live, (std::vector<Credential>{cred("A", "1"), cred("A", "2")}));
}

TEST(ExpiresAfter, AddsAndSaturates) {
  // 56 years of 365 days after the clock's epoch, about 1.77e9 s, which leaves room for the sums
  // below.
  const WallTime t0 = WallTime{} + std::chrono::hours(24 * 365 * 56);
  EXPECT_EQ(expires_after(t0, 0), t0);
  EXPECT_EQ(expires_after(t0, 300), t0 + 300s);
  EXPECT_EQ(expires_after(t0, UINT32_MAX), t0 + std::chrono::seconds(UINT32_MAX));
  EXPECT_EQ(expires_after(t0, UINT64_MAX), WallTime::max());
  // 2^40 s is about 1.1e12 s, while 64-bit nanosecond ticks end near 9.2e9 s, so the sum
  // saturates. UINT32_MAX, about 4.3e9 s, still fits.
  EXPECT_EQ(expires_after(t0, uint64_t(1) << 40), WallTime::max());
  // No room is left at the maximum, so even one second must return it unchanged.
  EXPECT_EQ(expires_after(WallTime::max(), 1), WallTime::max());
}

TEST(ProcessWideCache, SameCacheEveryUse) {
  // The first call creates the static cache and starts its purge thread; the second gives another
  // pointer to that same cache.
  auto a = credentials_cache();
  auto b = credentials_cache();
  EXPECT_EQ(a.get(), b.get());
}

}  // namespace
}  // namespace korvel::caching
