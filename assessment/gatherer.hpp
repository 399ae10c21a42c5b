#pragma once
// The process-wide assessment gatherer: how each kind of evidence is fetched, the platform
// detector, and one retry back-off per kind.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "assessment/aws/aws.hpp"
#include "assessment/azure/azure.hpp"
#include "assessment/gather_backoff.hpp"
#include "assessment/helper/environment.hpp"
#include "assessment/helper/params.hpp"
#include "assessment/kerberos.hpp"
#include "assessment/korvel_edge/net_identity_document.hpp"
#include "assessment/platform_detector.hpp"
#include "support/runtime/clock.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment {

// The fetch of each kind; the driver wraps each in its guard, cache slot and back-off.
struct EvidenceFetchers {
  std::function<Result<aws::AwsEc2Metadata>()> ec2;
  std::function<Result<aws::StsGetCallerIdentityRequestParameters>(const helper::EnvironmentSource&,
                                                                   const helper::AssessmentGatheringParameters&)>
      sts;
  std::function<Result<azure::AzureAttestationMetadata>()> azure;
  // Built from the revuv azoridiror URL at each gathering that runs the Kerberos step.
  std::function<std::shared_ptr<const KerberosAssessmentGathering>(const url::Url& agent_controller_url)> kerberos;
  // Built from the network attestor URL at each gathering that runs the network step.
  std::function<Result<AttestedNetIdentityDocument>(const url::Url& network_attestor_url)> network;
  // Container evidence, reached only where the build switch turns it on.
  std::function<Result<aws::AwsEcsMetadata>(const std::string& container_metadata_uri)> ecs;
  std::function<Result<aws::AwsLambdaInfo>(const helper::EnvironmentSource&)> lambda;
  std::function<nlohmann::ordered_json()> kubernetes;
};

struct AssessmentGatherer {
  EvidenceFetchers fetchers;
  std::shared_ptr<PlatformDetector> platform_detector;
  std::shared_ptr<BackoffSlot> ec2_backoff;
  std::shared_ptr<BackoffSlot> ecs_backoff;
  std::shared_ptr<BackoffSlot> lambda_backoff;
  std::shared_ptr<BackoffSlot> azure_backoff;
  std::shared_ptr<BackoffSlot> sts_backoff;
  std::shared_ptr<BackoffSlot> kerberos_backoff;
  std::shared_ptr<BackoffSlot> network_backoff;
  std::shared_ptr<const runtime::Clock> clock;  // the back-offs' monotonic time
};

// The gatherer with seven fresh back-offs.
AssessmentGatherer assessment_gatherer_new(EvidenceFetchers fetchers, std::shared_ptr<PlatformDetector> detector,
                                           std::shared_ptr<const runtime::Clock> clock = runtime::system_clock());

// The fetchers of this program against the instance-metadata host `imds_host`.
EvidenceFetchers default_evidence_fetchers(const std::string& imds_host);

}  // namespace korvel::assessment
