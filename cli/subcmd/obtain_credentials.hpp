#pragma once
// The second half of `credentials get`: GetPolicy, the policy check, the edge functions, and the
// credentials they answer with, or GetCredentials for the requested names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assessment/assessments.hpp"
#include "assessment/helper/params.hpp"
#include "caching/credentials_cache.hpp"
#include "controlplane/control_plane_client.hpp"
#include "credential_resolver/credentials/control_plane.hpp"
#include "credential_resolver/credentials/inject.hpp"
#include "directive/directive.hpp"
#include "directive/directive_req.hpp"
#include "support/error/error.hpp"
#include "types/credentials.hpp"

namespace korvel::cli {

using ControlPlaneHandle = std::shared_ptr<controlplane::ControlPlaneClient>;

inline ControlPlaneHandle new_control_plane_handle() { return controlplane::new_control_plane_client(); }

// A command-line run has no client connection of its own to describe: every run asks for the
// directive of the same stand-in one, so the policy that matches depends on the server workload alone.
inline constexpr std::uint16_t kStandInSourcePort = 16383;    // fixed: there is no client socket to take it from
inline constexpr std::string_view kStandInTransport = "TCP";  // the one transport this program describes
inline constexpr std::uint16_t kStandInProxyPort = 8000;      // the proxy agent's default HTTP server port

// The directive request of a run: the stand-in connection from 127.0.0.1 to the server workload.
directive::DirectiveRequest credentials_get_directive_request(std::string server_workload_host,
                                                              std::uint16_t server_workload_port);

// Errors of the two control-plane calls are the advice text, a policy error is its own text, and
// the edge functions' errors pass unchanged. `gather` replaces credential_resolver::injection_gathering(params)
// in tests.
[[nodiscard]]
Result<std::vector<types::Credential>> obtain_credentials(
    std::string server_workload_host, std::uint16_t server_workload_port, std::vector<std::string> credential_names,
    ControlPlaneHandle control_plane, const assessment::Assessments& assessments,
    const assessment::helper::AssessmentGatheringParameters& params,
    const credential_resolver::InjectionGathering& gather = {},
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// The live edge-function outputs in `cache` whose names the directive's injection settings reference.
std::vector<types::Credential> cached_edge_function_credentials(const directive::AgentProxyDirective& directive,
                                                                caching::CredentialsCache cache);
// Copies of every live cache entry that carries the edge-function flag.
std::vector<types::Credential> live_edge_function_credentials(caching::CredentialsCache cache);

}  // namespace korvel::cli
