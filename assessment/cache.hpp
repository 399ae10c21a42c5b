#pragma once
// The process-wide assessment cache: one slot per kind of evidence, each with its expiry
// (wall clock). A stale value stays in its slot but is never returned.

#include <memory>
#include <optional>
#include <shared_mutex>

#include "assessment/aws/aws.hpp"
#include "assessment/azure/azure.hpp"
#include "assessment/host/host.hpp"
#include "assessment/korvel_edge/kerberos_assessment.hpp"
#include "assessment/korvel_edge/net_identity_document.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment {

template <typename T>
struct CachedValue {
  T value;
  runtime::Clock::WallTime expires_at;
};

template <typename T>
class CacheSlot {
 public:
  // A copy of the value while `expires_at` is not earlier than `now`.
  std::optional<T> get_if_fresh(runtime::Clock::WallTime now) const {
    std::shared_lock lock(mu_);
    if (!content_ || content_->expires_at < now) return std::nullopt;
    return content_->value;
  }
  void put(T value, runtime::Clock::WallTime expires_at) {
    std::unique_lock lock(mu_);
    content_ = CachedValue<T>{std::move(value), expires_at};
  }
  // What the slot holds, fresh or not.
  std::optional<CachedValue<T>> content() const {
    std::shared_lock lock(mu_);
    return content_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<CachedValue<T>> content_;
};

// Copies share the slots.
struct AssessmentCache {
  std::shared_ptr<CacheSlot<aws::AwsEc2Metadata>> ec2;
  std::shared_ptr<CacheSlot<aws::AwsEcsMetadata>> ecs;
  std::shared_ptr<CacheSlot<aws::StsGetCallerIdentityRequestParameters>> sts;
  std::shared_ptr<CacheSlot<azure::AzureAttestationMetadata>> azure;
  std::shared_ptr<CacheSlot<host::HostAssessment>> host;
  std::shared_ptr<CacheSlot<KerberosAssessment>> kerberos;
  std::shared_ptr<CacheSlot<aws::AwsLambdaInfo>> lambda;
  std::shared_ptr<CacheSlot<AttestedNetIdentityDocument>> network;
  std::shared_ptr<const runtime::Clock> clock;
};

inline constexpr std::chrono::seconds kAssessmentLifetime{3600};
inline constexpr std::chrono::seconds kStsLifetime{840};

AssessmentCache assessment_cache_new(std::shared_ptr<const runtime::Clock> clock = runtime::system_clock());
// The process-wide cache, built on the first call.
AssessmentCache lazy_assessment_state();

std::optional<aws::AwsEc2Metadata> get_ec2(const AssessmentCache& cache);
std::optional<aws::AwsEcsMetadata> get_ecs(const AssessmentCache& cache);
std::optional<aws::StsGetCallerIdentityRequestParameters> get_sts(const AssessmentCache& cache);
std::optional<azure::AzureAttestationMetadata> get_azure(const AssessmentCache& cache);
std::optional<host::HostAssessment> get_host(const AssessmentCache& cache);
std::optional<KerberosAssessment> get_kerberos(const AssessmentCache& cache);
std::optional<aws::AwsLambdaInfo> get_lambda(const AssessmentCache& cache);
std::optional<AttestedNetIdentityDocument> get_network(const AssessmentCache& cache);

// Expiry now + 3600 s (840 s for STS).
void put_ec2(const AssessmentCache& cache, aws::AwsEc2Metadata value);
void put_ecs(const AssessmentCache& cache, aws::AwsEcsMetadata value);
void put_sts(const AssessmentCache& cache, aws::StsGetCallerIdentityRequestParameters value);
void put_azure(const AssessmentCache& cache, azure::AzureAttestationMetadata value);
void put_host(const AssessmentCache& cache, host::HostAssessment value);
void put_lambda(const AssessmentCache& cache, aws::AwsLambdaInfo value);
// Expiry from the document itself; an unreadable one leaves the slot alone and fails.
[[nodiscard]] Result<void> put_kerberos(const AssessmentCache& cache, KerberosAssessment value);
[[nodiscard]] Result<void> put_network(const AssessmentCache& cache, AttestedNetIdentityDocument value);

}  // namespace korvel::assessment
