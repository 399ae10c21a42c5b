/*
 * Builds the settings of a gathering, derives the environment map from them and prints them for
 * diagnostics. assessment_gathering_parameters_new sets the fields; build_environment_map then
 * uses the deployment model and the resource set ID to decide which variables to look up and which
 * value wins. debug_string hands the nested AWS, Kerberos, client ID and token values to their own
 * printers, so what shows of those is decided there.
 */
#include "assessment/helper/params.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment::helper {

const std::vector<std::string>& korvel_environment_variables() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for callers.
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
  // Stays empty when the caller gives no model; it is not turned into Vm.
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
      // unicode() gives nothing both for an absent variable and for one with invalid bytes, so
      // neither gets an entry, while a variable set to an empty string is kept with an empty
      // value.
      if (auto value = environment.lookup(name).unicode()) out[name] = std::move(*value);
    }
  };
  take(korvel_environment_variables());
  // An empty optional compares unequal to Kubernetes, so without a model these names are not
  // looked up.
  if (parameters.agent_proxy_deployment_model == types::AgentProxyDeploymentModel::Kubernetes) {
    take(k8s_environment_variables());
  }
  // Must come after the lookups to win: with rs-env in the environment and rs-param in the
  // parameters, the map holds rs-param. The test is for presence, so an empty ID given here also
  // replaces the variable.
  if (parameters.resource_set_id) out["KORVEL_RESOURCE_SET_ID"] = *parameters.resource_set_id;
  return out;
}

std::string debug_string(const AssessmentGatheringParameters& p) {
  auto url_text = [](const url::Url& u) { return debug::Node::tuple("Url", {debug::str(u.href())}); };
  return debug::Node::record(
             "AssessmentGatheringParameters",
             {{"agent_proxy_deployment_model",
               debug::optional_of(p.agent_proxy_deployment_model,
                                  [](types::AgentProxyDeploymentModel m) {
                                    switch (m) {
                                      case types::AgentProxyDeploymentModel::Vm: return debug::Node::raw("Vm");
                                      case types::AgentProxyDeploymentModel::Kubernetes:
                                        return debug::Node::raw("Kubernetes");
                                      case types::AgentProxyDeploymentModel::EcsFargate:
                                        return debug::Node::raw("EcsFargate");
                                      case types::AgentProxyDeploymentModel::LambdaContainer:
                                        return debug::Node::raw("LambdaContainer");
                                      case types::AgentProxyDeploymentModel::VirtualAppliance:
                                        return debug::Node::raw("VirtualAppliance");
                                    }
                                    // Reached only when the value matches none of the cases above;
                                    // it gives the lambda a result on that path too.
                                    return debug::Node::raw("Vm");
                                  })},
              {"aws_environment_vars", debug::Node::raw(types::aws_environment_variables_args_debug(p.aws_environment_vars))},
              {"kerberos_args", debug::Node::raw(types::windows_kerberos_args_debug(p.kerberos_args))},
              {"agent_controller_url", debug::optional_of(p.agent_controller_url, url_text)},
              {"client_id", debug::Node::raw(types::client_id_debug(p.client_id))},
              {"trusted_oidc_token", debug::optional_of(p.trusted_oidc_token,
                                                        [](const trusted_oidc_tokens::TrustedOidcToken& t) {
                                                          return debug::Node::raw(trusted_oidc_tokens::debug_string(t));
                                                        })},
              {"resource_set_id", debug::optional_str(p.resource_set_id)},
              {"network_attestor_url", debug::optional_of(p.network_attestor_url, url_text)}})
      .compact();
}

}  // namespace korvel::assessment::helper
