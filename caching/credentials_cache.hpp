#pragma once
// The credentials cache: credentials keyed by the context of the resolution that obtained them
// (directive id, assessment snapshot, collected data) and their name, each with a wall-clock expiry.
//
// `credentials get` makes one cache per run with `new_credentials_cache` and never purges it; the
// process-wide `credentials_cache()` purges itself every 60 seconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assessment/assessments.hpp"
#include "support/runtime/clock.hpp"
#include "ttl_cache_with_purging/ttl_cache.hpp"
#include "types/credentials.hpp"
#include "types/net.hpp"

namespace korvel::caching {

using WallTime = runtime::Clock::WallTime;

// The optional shared list of collected values of a resolution.
using CollectedData = std::shared_ptr<const std::vector<types::CollectedHttpData>>;

struct CredentialsCacheContext {
  std::string directive_id;
  assessment::AgentAssessment agent_assessment;
  std::optional<assessment::WorkloadAssessment> workload_assessment;
  CollectedData collected_data;
};

// Every field, down to the leaves; JSON values by kind and value (1 and 1.0 differ). Collected
// data is equal at once when both hold the same list object.
bool operator==(const CredentialsCacheContext& a, const CredentialsCacheContext& b);
// Agrees with ==.
size_t hash_value(const CredentialsCacheContext& context);

CredentialsCacheContext credentials_cache_context_new(std::string directive_id,
                                                      const assessment::Assessments& assessments,
                                                      CollectedData collected_data);

struct CredentialsCacheKey {
  std::shared_ptr<const CredentialsCacheContext> context;
  std::string credential_name;
};

// Contexts first (the same object, or equal fields), then names.
bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b);

struct CredentialsCacheKeyHash {
  size_t operator()(const CredentialsCacheKey& key) const;
};

using CredentialsCacheMap = ttl_cache_with_purging::TtlCache<CredentialsCacheKey, types::Credential, CredentialsCacheKeyHash>;
// Clones refer to the same cache.
using CredentialsCache = std::shared_ptr<CredentialsCacheMap>;

// An empty cache with its own random hash seed, and no purge task.
CredentialsCache new_credentials_cache(std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// The process-wide cache, created on first use together with its purge thread (every 60 seconds,
// the first purge at once). Nothing in `credentials get` uses it.
CredentialsCache credentials_cache();

// `now` plus `seconds`, saturating at the latest representable instant instead of overflowing.
WallTime expires_after(WallTime now, uint64_t seconds);

}  // namespace korvel::caching
