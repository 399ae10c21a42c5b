/*
 * Keeps gathered assessments, one slot per kind, until they expire. A getter asks the cache's
 * clock for the time and returns the value only while it is fresh; a putter stores a value with an
 * absolute expiry. That expiry is either now plus a fixed lifetime or, for the Kerberos and
 * network documents, the one read from the document itself.
 */
#include "assessment/cache.hpp"

#include "assessment/kerberos.hpp"
#include "assessment/network_attestation_expiry.hpp"

namespace korvel::assessment {
namespace {

template <typename T>
std::shared_ptr<CacheSlot<T>> slot() {
  return std::make_shared<CacheSlot<T>>();
}

template <typename T>
std::optional<T> fresh(const CacheSlot<T>& s, const AssessmentCache& cache) {
  return s.get_if_fresh(cache.clock->wall_now());
}

// The lifetime runs from the moment of storing, by the same clock that fresh reads; two different
// clocks would make the comparison meaningless.
template <typename T>
void put_for(CacheSlot<T>& s, const AssessmentCache& cache, T value, std::chrono::seconds lifetime) {
  auto expires_at = cache.clock->wall_now() + lifetime;
  s.put(std::move(value), expires_at);
}

}  // namespace

AssessmentCache assessment_cache_new(std::shared_ptr<const runtime::Clock> clock) {
  // The initialisers are positional and must follow the member order of AssessmentCache. The slots
  // hold distinct types, so swapping two of them would not compile.
  return AssessmentCache{slot<aws::AwsEc2Metadata>(),
                         slot<aws::AwsEcsMetadata>(),
                         slot<aws::StsGetCallerIdentityRequestParameters>(),
                         slot<azure::AzureAttestationMetadata>(),
                         slot<host::HostAssessment>(),
                         slot<KerberosAssessment>(),
                         slot<aws::AwsLambdaInfo>(),
                         slot<AttestedNetIdentityDocument>(),
                         std::move(clock)};
}

// The static is built on the first call, and only once even with concurrent callers. The returned
// copy holds the same slot pointers, so a value put through one copy is seen through the others.
AssessmentCache lazy_assessment_state() {
  static const AssessmentCache cache = assessment_cache_new();
  return cache;
}

std::optional<aws::AwsEc2Metadata> get_ec2(const AssessmentCache& c) { return fresh(*c.ec2, c); }
std::optional<aws::AwsEcsMetadata> get_ecs(const AssessmentCache& c) { return fresh(*c.ecs, c); }
std::optional<aws::StsGetCallerIdentityRequestParameters> get_sts(const AssessmentCache& c) { return fresh(*c.sts, c); }
std::optional<azure::AzureAttestationMetadata> get_azure(const AssessmentCache& c) { return fresh(*c.azure, c); }
std::optional<host::HostAssessment> get_host(const AssessmentCache& c) { return fresh(*c.host, c); }
std::optional<KerberosAssessment> get_kerberos(const AssessmentCache& c) { return fresh(*c.kerberos, c); }
std::optional<aws::AwsLambdaInfo> get_lambda(const AssessmentCache& c) { return fresh(*c.lambda, c); }
std::optional<AttestedNetIdentityDocument> get_network(const AssessmentCache& c) { return fresh(*c.network, c); }

// Storing works through a const cache because const covers the pointers, not the slots they point
// to.
void put_ec2(const AssessmentCache& c, aws::AwsEc2Metadata v) { put_for(*c.ec2, c, std::move(v), kAssessmentLifetime); }
void put_ecs(const AssessmentCache& c, aws::AwsEcsMetadata v) { put_for(*c.ecs, c, std::move(v), kAssessmentLifetime); }
// The request is signed for one moment, its x-amz-date, so it gets kStsLifetime instead of the
// shared lifetime.
void put_sts(const AssessmentCache& c, aws::StsGetCallerIdentityRequestParameters v) {
  put_for(*c.sts, c, std::move(v), kStsLifetime);
}
void put_azure(const AssessmentCache& c, azure::AzureAttestationMetadata v) {
  put_for(*c.azure, c, std::move(v), kAssessmentLifetime);
}
void put_host(const AssessmentCache& c, host::HostAssessment v) { put_for(*c.host, c, std::move(v), kAssessmentLifetime); }
void put_lambda(const AssessmentCache& c, aws::AwsLambdaInfo v) {
  put_for(*c.lambda, c, std::move(v), kAssessmentLifetime);
}

// The expiry is read before v is moved into the slot. If it cannot be read, nothing is stored, an
// earlier entry stays as it was, and the caller gets an error.
Result<void> put_kerberos(const AssessmentCache& c, KerberosAssessment v) {
  auto seconds = kerberos_document_expires_at(v);
  if (!seconds) {
    return fail("Retrieving expiration from Kerberos attestation document failed, skipping attestation-document "
                "caching: " + seconds.error().message());
  }
  c.kerberos->put(std::move(v), epoch_plus_seconds(*seconds));
  return {};
}

// Follows the same order as put_kerberos, but the expiry is already a time point and needs no
// conversion.
Result<void> put_network(const AssessmentCache& c, AttestedNetIdentityDocument v) {
  auto expires_at = net_identity_document_expires_at(v);
  if (!expires_at) {
    return fail("retrieving expiration from the network attested document failed; skipping attestation-document "
                "caching: " + expires_at.error().message());
  }
  c.network->put(std::move(v), *expires_at);
  return {};
}

}  // namespace korvel::assessment
