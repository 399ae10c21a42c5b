/*
 * Binds each kind of evidence to the code that fetches it and assembles the gatherer that holds
 * those bindings. default_evidence_fetchers fills an EvidenceFetchers with lambdas, and the fetch
 * calls inside them run only when a lambda is invoked, with the URL, URI or environment passed at
 * that time. assessment_gatherer_new then takes such a set and adds the platform detector, the
 * clock and the back-off slots.
 */
#include "assessment/gatherer.hpp"

#include "assessment/aws/ecs.hpp"
#include "assessment/aws/gatherer.hpp"
#include "assessment/aws/lambda.hpp"
#include "assessment/aws/sts.hpp"
#include "assessment/azure/gatherer.hpp"
#include "assessment/kerberos/gssapi_exchange.hpp"
#include "assessment/kubernetes/kubernetes.hpp"
#include "assessment/network_attestation.hpp"

namespace korvel::assessment {

AssessmentGatherer assessment_gatherer_new(EvidenceFetchers fetchers, std::shared_ptr<PlatformDetector> detector,
                                           std::shared_ptr<const runtime::Clock> clock) {
  // Called once per slot so that no two kinds share retry state. The braces below fill the struct
  // by position, so their order must follow the declaration order of the members.
  auto slot = [] { return std::make_shared<BackoffSlot>(); };
  return AssessmentGatherer{std::move(fetchers), std::move(detector), slot(), slot(), slot(), slot(), slot(),
                            slot(), slot(), std::move(clock)};
}

EvidenceFetchers default_evidence_fetchers(const std::string& imds_host) {
  EvidenceFetchers f;
  // Held by shared_ptr because the ec2 and sts lambdas use the same object after this function has
  // returned.
  auto aws_gatherer = std::make_shared<aws::AwsAssessmentGatherer>(imds_host);
  f.ec2 = [aws_gatherer] { return aws_gatherer->fetch_aws_ec2_metadata(); };
  f.sts = [aws_gatherer](const helper::EnvironmentSource& environment,
                         const helper::AssessmentGatheringParameters& params) {
    return aws::generate_sts_request_parameters(environment, params, *aws_gatherer);
  };
  auto azure_gatherer = std::make_shared<azure::AzureAssessmentGatherer>(imds_host);
  f.azure = [azure_gatherer] { return azure_gatherer->fetch_azure_metadata(); };
  f.kerberos = [](const url::Url& controller) {
    return kerberos::gssapi_kerberos_assessment_gathering(controller);
  };
  f.network = [](const url::Url& attestor) {
    auto serial = std::make_shared<host::SerialNumberGatherer>(os::linux_wmi(), os::no_com_runtime());
    return NetworkAttestationGatherer(attestor, std::move(serial)).fetch_network_attested_document();
  };
  f.ecs = [](const std::string& uri) { return aws::fetch_aws_ecs_metadata(uri); };
  f.lambda = [](const helper::EnvironmentSource& environment) {
    return aws::fetch_aws_lambda_info(environment, [&environment] { return aws::sts_caller_account(environment); });
  };
  f.kubernetes = [] {
    const std::optional<std::vector<directive::ConfigMapPath>> no_config_maps;  // the service-account token alone
    return kubernetes::get_kubernetes_assessment(no_config_maps);
  };
  return f;
}

}  // namespace korvel::assessment
