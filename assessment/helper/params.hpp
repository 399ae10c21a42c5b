#pragma once
// The settings of one gathering, and the environment map of the agent assessment's "os" member.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assessment/helper/environment.hpp"
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "support/url/url.hpp"
#include "types/client_id.hpp"
#include "types/option_types.hpp"

namespace korvel::assessment::helper {

struct AssessmentGatheringParameters {
  std::optional<types::AgentProxyDeploymentModel> agent_proxy_deployment_model;
  types::AwsEnvironmentVariablesArgs aws_environment_vars;
  types::WindowsKerberosArgs kerberos_args;
  std::optional<url::Url> agent_controller_url;
  types::ClientId client_id;
  std::optional<trusted_oidc_tokens::TrustedOidcToken> trusted_oidc_token;
  std::optional<std::string> resource_set_id;
  std::optional<url::Url> network_attestor_url;
};

// "CLIENT_WORKLOAD_ID", "KORVEL_RESOURCE_SET_ID"
const std::vector<std::string>& korvel_environment_variables();
// "K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID"
const std::vector<std::string>& k8s_environment_variables();

// Kerberos and network attestation off, neither URL; the token is always present.
AssessmentGatheringParameters assessment_gathering_parameters_new(
    const types::ClientId& client_id, const trusted_oidc_tokens::TrustedOidcToken& token,
    types::AwsEnvironmentVariablesArgs aws_environment_vars, std::optional<std::string> resource_set_id,
    std::optional<types::AgentProxyDeploymentModel> deployment_model);

// The listed variables that read as Unicode (the Kubernetes ones only with model kubernetes), then the
// parameters' resource set ID over KORVEL_RESOURCE_SET_ID.
std::map<std::string, std::string> build_environment_map(const EnvironmentSource& environment,
                                                         const AssessmentGatheringParameters& parameters);

// AssessmentGatheringParameters { ... } with every field; the token shows only its kind.
std::string debug_string(const AssessmentGatheringParameters& parameters);

}  // namespace korvel::assessment::helper
