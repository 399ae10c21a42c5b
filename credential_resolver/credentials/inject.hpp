#pragma once
// Resolving a directive's injection settings: gather the assessments for this call, then fill the
// user name and password, or the HTTP headers, signature, query parameters and body filters.

#include <functional>
#include <optional>

#include "assessment/assessments.hpp"
#include "assessment/helper/params.hpp"
#include "assessment/host/process_cache.hpp"
#include "credential_resolver/credentials/credentials.hpp"
#include "directive/directive.hpp"
#include "directive/directive_req.hpp"

namespace korvel::credential_resolver {

// The gathering a resolution of injection settings runs first, with the directive (its `agent`
// collect items) and the optional client process; it never fails.
using InjectionGathering = std::function<assessment::Assessments(const directive::AgentProxyDirective& directive,
                                                                 const std::optional<assessment::host::TimestampedPid>& process)>;

// The gathering of a run: the process-wide gatherer and assessment cache, the process environment as it
// is at the call, the directive's `agent` collect items and the client process.
InjectionGathering injection_gathering(assessment::helper::AssessmentGatheringParameters params);

// The same settings with every variable filled, or the first error. Collected data is used for HTTP
// settings only.
[[nodiscard]]
Result<directive::AgentProxyDirectiveFiltersInject> resolve_inject_filters(
    const directive::AgentProxyDirective& directive, const directive::DirectiveRequest& client_request,
    std::optional<assessment::host::TimestampedPid> client_process, ControlPlaneHandle control_plane,
    caching::CredentialsCache cache, caching::CollectedData collected_data,
    directive::AgentProxyDirectiveFiltersInject inject, const InjectionGathering& gather);

// The variables of the server workload's injection settings: body, query-parameter and header
// filters for HTTP settings (not the signature), the user name and password otherwise.
std::vector<std::string> inject_variables_to_resolve(const std::optional<directive::AgentProxyDirectiveFilters>& filters);

}  // namespace korvel::credential_resolver
