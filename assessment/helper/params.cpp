#include "assessment/helper/params.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::helper {

const std::vector<std::string>& korvel_environment_variables() {
  static const std::vector<std::string> names = {"CLIENT_WORKLOAD_ID", "KORVEL_RESOURCE_SET_ID"};
  return names;
}

const std::vector<std::string>& k8s_environment_variables() {
  static const std::vector<std::string> names = {"K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID"};
  return names;
}

AssessmentGatheringParameters assessment_gathering_parameters_new(
    const types::ClientId& client_id, const trusted_oidc_tokens::TrustedOidcToken& token,
    types::AwsEnvironmentVariablesArgs aws_environment_vars, std::optional<std::string> resource_set_id,
    std::optional<types::AgentProxyDeploymentModel> deployment_model) {
  AssessmentGatheringParameters p;
  p.agent_proxy_deployment_model = deployment_model;
  p.aws_environment_vars = std::move(aws_environment_vars);
  p.kerberos_args = types::WindowsKerberosArgs{false};
  p.agent_controller_url = std::nullopt;
  p.client_id = client_id;
  p.trusted_oidc_token = token;
  p.resource_set_id = std::move(resource_set_id);
  p.network_attestor_url = std::nullopt;
  return p;
}

std::map<std::string, std::string> build_environment_map(const EnvironmentSource& environment,
                                                         const AssessmentGatheringParameters& parameters) {
  std::map<std::string, std::string> out;
  auto take = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (auto value = environment.lookup(name).unicode()) out[name] = std::move(*value);
    }
  };
  take(korvel_environment_variables());
  if (parameters.agent_proxy_deployment_model == types::AgentProxyDeploymentModel::Kubernetes) {
    take(k8s_environment_variables());
  }
  if (parameters.resource_set_id) out["KORVEL_RESOURCE_SET_ID"] = *parameters.resource_set_id;
  return out;
}

std::string debug_string(const AssessmentGatheringParameters& p) {
  using namespace detail;
  auto text = [](const std::string& s) { return debug_quote(s); };
  auto url_text = [](const url::Url& u) { return "Url(" + debug_quote(u.href()) + ")"; };
  return record_debug(
      "AssessmentGatheringParameters",
      {{"agent_proxy_deployment_model",
        optional_debug(p.agent_proxy_deployment_model,
                       [](types::AgentProxyDeploymentModel m) {
                         switch (m) {
                           case types::AgentProxyDeploymentModel::Vm: return std::string("Vm");
                           case types::AgentProxyDeploymentModel::Kubernetes: return std::string("Kubernetes");
                           case types::AgentProxyDeploymentModel::EcsFargate: return std::string("EcsFargate");
                           case types::AgentProxyDeploymentModel::LambdaContainer: return std::string("LambdaContainer");
                           case types::AgentProxyDeploymentModel::VirtualAppliance: return std::string("VirtualAppliance");
                         }
                         return std::string("Vm");
                       })},
       {"aws_environment_vars", types::aws_environment_variables_args_debug(p.aws_environment_vars)},
       {"kerberos_args", types::windows_kerberos_args_debug(p.kerberos_args)},
       {"agent_controller_url", optional_debug(p.agent_controller_url, url_text)},
       {"client_id", types::client_id_debug(p.client_id)},
       {"trusted_oidc_token",
        optional_debug(p.trusted_oidc_token,
                       [](const trusted_oidc_tokens::TrustedOidcToken& t) { return trusted_oidc_tokens::debug_string(t); })},
       {"resource_set_id", optional_debug(p.resource_set_id, text)},
       {"network_attestor_url", optional_debug(p.network_attestor_url, url_text)}});
}

}  // namespace korvel::assessment::helper
