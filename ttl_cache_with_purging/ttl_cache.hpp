#pragma once
// An expiring hash map: entries carry a wall-clock expiry and are live while now < expires_at.
// Expired entries stay until a purge removes them; reads simply skip them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "support/runtime/clock.hpp"

namespace korvel::ttl_cache_with_purging {

using WallTime = runtime::Clock::WallTime;

template <typename V>
struct TtlEntry {
  V value;
  WallTime expires_at;
  WallTime inserted_at;
};

// Wraps the key's own hash with a seed drawn at random for each map, so bucket placement
// cannot be predicted from the keys.
template <typename K, typename Inner = std::hash<K>>
class SeededHash {
 public:
  SeededHash() : seed_(std::random_device{}() | (uint64_t(std::random_device{}()) << 32)) {}
  size_t operator()(const K& key) const {
    uint64_t h = uint64_t(Inner{}(key)) ^ seed_;
    // splitmix64 finaliser: spreads the seed through every bit
    h += 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return size_t(h ^ (h >> 31));
  }

 private:
  uint64_t seed_;
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using TtlMap = std::unordered_map<K, TtlEntry<V>, SeededHash<K, Hash>, Eq>;

inline bool is_live(WallTime expires_at, WallTime now) { return now < expires_at; }

// Replaces the entry of an equal key (the key already stored stays) or adds one.
template <typename K, typename V, typename H, typename E>
void ttl_insert(TtlMap<K, V, H, E>& map, K key, V value, WallTime expires_at, const runtime::Clock& clock) {
  TtlEntry<V> entry{std::move(value), expires_at, clock.wall_now()};
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(entry);
  } else {
    map.emplace(std::move(key), std::move(entry));
  }
}

// The live value stored under an equal key, or nullptr.
template <typename K, typename V, typename H, typename E>
const V* ttl_get(const TtlMap<K, V, H, E>& map, const K& key, const runtime::Clock& clock) {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  if (it == map.end() || !is_live(it->second.expires_at, clock.wall_now())) return nullptr;
  return &it->second.value;
}

// Every live value, of every key, in the map's iteration order.
template <typename K, typename V, typename H, typename E>
std::vector<const V*> ttl_live_values(const TtlMap<K, V, H, E>& map, const runtime::Clock& clock) {
  std::vector<const V*> out;
  for (const auto& [key, entry] : map) {
    if (is_live(entry.expires_at, clock.wall_now())) out.push_back(&entry.value);
  }
  return out;
}

// Removes every entry expired at one reading of the clock.
template <typename K, typename V, typename H, typename E>
void ttl_purge_expired(TtlMap<K, V, H, E>& map, const runtime::Clock& clock) {
  const WallTime now = clock.wall_now();
  std::erase_if(map, [now](const auto& kv) { return !is_live(kv.second.expires_at, now); });
}

// A map behind a readers-writer lock, shared by handle. Every holder takes the lock for one
// operation and releases it before doing anything else.
template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class TtlCache {
 public:
  using Map = TtlMap<K, V, Hash, Eq>;

  explicit TtlCache(std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) : clock_(std::move(clock)) {}

  void insert(K key, V value, WallTime expires_at) {
    std::unique_lock lock(mu_);
    ttl_insert(map_, std::move(key), std::move(value), expires_at, *clock_);
  }
  // A copy of the live value, since the reference would outlive the lock.
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mu_);
    const V* v = ttl_get(map_, key, *clock_);
    return v != nullptr ? std::optional<V>(*v) : std::nullopt;
  }
  std::vector<V> live_values() const {
    std::shared_lock lock(mu_);
    std::vector<V> out;
    for (const V* v : ttl_live_values(map_, *clock_)) out.push_back(*v);
    return out;
  }
  void purge_expired() {
    std::unique_lock lock(mu_);
    ttl_purge_expired(map_, *clock_);
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }
  const runtime::Clock& clock() const { return *clock_; }

 private:
  mutable std::shared_mutex mu_;
  Map map_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace korvel::ttl_cache_with_purging
