/*
 * Turns a directive's injection settings into the same settings with credential values filled in,
 * and lists the variables such settings refer to. Resolution gathers assessments first, packs them
 * with the cache, the control plane and the client request into one set of inputs, then branches
 * on which kind of settings is held. The branch goes by the settings type, not by the protocol.
 */
#include "credential_resolver/credentials/inject.hpp"

#include "assessment/gather.hpp"
#include "assessment/helper/environment.hpp"
#include "credential_resolver/credentials/http/filters.hpp"
#include "credential_resolver/credentials/http/inject_http.hpp"
#include "credential_resolver/credentials/username_and_password.hpp"

namespace korvel::credential_resolver {

// The parameters are kept inside the returned callable, so it can be called repeatedly and does
// not depend on the caller's copy.
InjectionGathering injection_gathering(assessment::helper::AssessmentGatheringParameters params) {
  return [params = std::move(params)](const directive::AgentProxyDirective& directive,
                                      const std::optional<assessment::host::TimestampedPid>& process) {
    auto gatherer = assessment::get_assessment_gatherer(params.agent_proxy_deployment_model);
    const assessment::helper::LiveEnvironment environment;
    // Stays empty when the directive has no agent section, which is distinct from an agent section
    // with its own collect value.
    std::optional<std::vector<directive::CollectRequest>> collect;
    if (directive.agent) collect = directive.agent->collect;
    return assessment::gather_assessments(gatherer, environment, params, process, collect);
  };
}

Result<directive::AgentProxyDirectiveFiltersInject> resolve_inject_filters(
    const directive::AgentProxyDirective& directive, const directive::DirectiveRequest& client_request,
    std::optional<assessment::host::TimestampedPid> client_process, ControlPlaneHandle control_plane,
    caching::CredentialsCache cache, caching::CollectedData collected_data,
    directive::AgentProxyDirectiveFiltersInject inject, const InjectionGathering& gather) {
  const assessment::Assessments assessments = gather(directive, client_process);
  ResolutionInputs inputs;
  inputs.directive_id = directive.id;
  inputs.control_plane = std::move(control_plane);
  // The request is rendered only when this is called. It captures the parameter by reference, so
  // the inputs must not be kept beyond this function.
  inputs.client_request = [&client_request] { return directive::directive_request_display(client_request); };
  // Points at the local above, which is a second reason the inputs may not outlive this call.
  inputs.assessments = &assessments;
  inputs.cache = std::move(cache);

  if (auto* up = std::get_if<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(&inject.settings)) {
    UsernamePasswordResolver holder(up->username, up->password);
    // User names and passwords are looked up without collected data, whatever was given.
    if (auto r = resolve_variables(holder, inputs, nullptr); !r) return fail(std::move(r).error());
    return inject;
  }
  // std::get throws if the variant holds neither this type nor the one handled above, so a further
  // settings kind needs its own branch.
  auto& http = std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(inject.settings);
  // The settings were taken by value, so on failure a partly filled copy is dropped and the caller
  // receives just the error.
  if (auto r = resolve_http_inject_filters(http, inputs, collected_data); !r) return fail(std::move(r).error());
  return inject;
}

std::vector<std::string> inject_variables_to_resolve(const std::optional<directive::AgentProxyDirectiveFilters>& filters) {
  if (!filters) return {};
  const auto& settings = filters->inject.settings;
  if (const auto* http = std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&settings)) {
    // This order, body then query then headers, differs from the order in which the groups are
    // filled.
    std::vector<std::string> out = body_filter_variables(http->body);
    for (auto& n : query_param_filter_variables(http->query_parameters)) out.push_back(std::move(n));
    for (auto& n : header_filter_variables(http->headers)) out.push_back(std::move(n));
    return out;
  }
  // A copy is needed because the resolver binds to non-const references while these settings are
  // const; listing the names does not change it.
  auto up = std::get<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(settings);
  return UsernamePasswordResolver(up.username, up.password).variables_to_resolve();
}

}  // namespace korvel::credential_resolver
