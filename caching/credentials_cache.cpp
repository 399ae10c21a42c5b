#include "caching/credentials_cache.hpp"

#include <functional>
#include <limits>
#include <thread>

#include "caching/json_identity.hpp"
#include "ttl_cache_with_purging/purging.hpp"

namespace korvel::caching {

namespace {

// The defaulted == of the records compares their one JSON member (`k8s`) with nlohmann's ==, which
// is weaker than kind-aware equality but implied by it; so both together give the kind-aware result.
bool agent_equal(const assessment::AgentAssessment& a, const assessment::AgentAssessment& b) {
  return json_equal(a.k8s, b.k8s) && a == b;
}

bool workload_equal(const std::optional<assessment::WorkloadAssessment>& a,
                    const std::optional<assessment::WorkloadAssessment>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return json_equal(a->k8s, b->k8s) && *a == *b;
}

bool collected_equal(const CollectedData& a, const CollectedData& b) {
  if (a == b) return true;  // the same list object, or both absent
  if (!a || !b) return false;
  return *a == *b;
}

// The documents of the records carry every field with the JSON member in place, so a kind-aware
// hash of the document tree agrees with the equality above.
size_t agent_hash(const assessment::AgentAssessment& a) { return json_hash(assessment::to_json(a)); }

size_t workload_hash(const std::optional<assessment::WorkloadAssessment>& w) {
  if (!w) return 0x5bd1e995;
  auto doc = assessment::to_json(*w);
  // Without its document (a host path that is not UTF-8) the hash is weaker, never inconsistent.
  return doc ? json_hash(*doc) : json_hash(w->k8s);
}

size_t collected_hash(const CollectedData& c) {
  if (!c) return 0x165667b1;
  size_t seed = c->size();
  for (const auto& d : *c) {
    hash_combine(seed, size_t(d.location));
    hash_combine(seed, d.path.segments.size());
    for (const auto& s : d.path.segments) hash_combine(seed, std::hash<std::string>{}(s));
    hash_combine(seed, d.value ? std::hash<std::string>{}(*d.value) : 0x2545f491);
  }
  return seed;
}

}  // namespace

bool operator==(const CredentialsCacheContext& a, const CredentialsCacheContext& b) {
  if (&a == &b) return true;
  return a.directive_id == b.directive_id && agent_equal(a.agent_assessment, b.agent_assessment) &&
         workload_equal(a.workload_assessment, b.workload_assessment) &&
         collected_equal(a.collected_data, b.collected_data);
}

size_t hash_value(const CredentialsCacheContext& c) {
  size_t seed = std::hash<std::string>{}(c.directive_id);
  hash_combine(seed, agent_hash(c.agent_assessment));
  hash_combine(seed, workload_hash(c.workload_assessment));
  hash_combine(seed, collected_hash(c.collected_data));
  return seed;
}

CredentialsCacheContext credentials_cache_context_new(std::string directive_id,
                                                      const assessment::Assessments& assessments,
                                                      CollectedData collected_data) {
  return CredentialsCacheContext{std::move(directive_id), assessments.agent_assessment,
                                 assessments.workload_assessment, std::move(collected_data)};
}

bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b) {
  const bool same_context = a.context == b.context || (a.context && b.context && *a.context == *b.context);
  return same_context && a.credential_name == b.credential_name;
}

size_t CredentialsCacheKeyHash::operator()(const CredentialsCacheKey& key) const {
  size_t seed = key.context ? hash_value(*key.context) : 0;
  hash_combine(seed, std::hash<std::string>{}(key.credential_name));
  return seed;
}

CredentialsCache new_credentials_cache(std::shared_ptr<runtime::Clock> clock) {
  return std::make_shared<CredentialsCacheMap>(std::move(clock));
}

CredentialsCache credentials_cache() {
  struct Global {
    CredentialsCache cache = new_credentials_cache();
    std::jthread purge = ttl_cache_with_purging::spawn_purge_task(cache, runtime::system_clock());
  };
  static Global global;
  return global.cache;
}

WallTime expires_after(WallTime now, uint64_t seconds) {
  using Duration = WallTime::duration;
  using Rep = Duration::rep;
  constexpr uint64_t kPerSecond = uint64_t(Duration(std::chrono::seconds(1)).count());
  const Rep room = WallTime::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (room <= 0 || seconds > uint64_t(room) / kPerSecond) return WallTime::max();
  return now + Duration(Rep(seconds * kPerSecond));
}

}  // namespace korvel::caching
