#pragma once
// The body of `credentials get`: client ID, identity token, access token, assessments, the
// control-plane connection, the credentials, and their printing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assessment/assessments.hpp"
#include "assessment/helper/params.hpp"
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "cli/args.hpp"
#include "cli/output.hpp"
#include "cli/subcmd/obtain_credentials.hpp"
#include "controlplane/authentication/korvel_idp.hpp"
#include "controlplane/connection/connection.hpp"
#include "support/cli/cli.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"
#include "types/client_id.hpp"

namespace korvel::cli {

inline constexpr const char* kCredentialsGetTarget = "korvel_agent_cli::subcmd::credentials_get";

// The steps of a run that reach outside it, one member each, in the order the run takes them. A
// default-constructed value holds the real steps; tests put fakes in their place.
struct CredentialsGetSteps {
  CredentialsGetSteps();

  // The identity token when none is given; the run puts "Could not automatically obtain OIDC
  // token" in front of an error.
  std::function<Result<assessment::trusted_oidc_tokens::TrustedOidcToken>(
      const types::ClientId& client_id, std::string_view audience, const cmdline::Env& env)>
      fetch_id_token;
  std::function<Result<controlplane::OAuthTokenResponse>(
      const std::string& identity_provider_url, const types::ClientId& client_id,
      const assessment::trusted_oidc_tokens::TrustedOidcToken& token,
      const std::optional<std::string>& resource_set_id)>
      request_idp_token;
  std::function<assessment::Assessments(const cmdline::Env& env,
                                        const assessment::helper::AssessmentGatheringParameters& params,
                                        const std::optional<types::AgentProxyDeploymentModel>& deployment_model)>
      gather_assessments;
  std::function<controlplane::SystemProxyResolver()> system_proxy;
  std::function<Result<std::shared_ptr<const controlplane::TrustAnchorStore>>()> build_root_store;
  std::function<Result<controlplane::BearerAuthService>(
      controlplane::SystemProxyResolver proxy, const std::string& control_plane_url,
      controlplane::TokenManager token_manager, std::shared_ptr<const controlplane::TrustAnchorStore> roots)>
      connect;
  // Puts the connected client where every control-plane call of the run finds it.
  std::function<void(controlplane::BearerAuthService client)> store_client;
  std::function<Result<std::vector<types::Credential>>(
      std::string server_workload_host, std::uint16_t server_workload_port, std::vector<std::string> credential_names,
      ControlPlaneHandle control_plane, const assessment::Assessments& assessments,
      const assessment::helper::AssessmentGatheringParameters& params)>
      obtain_credentials;
  std::function<Result<void>(const std::vector<types::Credential>& credentials, OutputFormat format, OutputStream& out)>
      print_credentials;
  // The access token's expiry and its checks.
  std::shared_ptr<runtime::Clock> clock;
};

// The whole run, printing to standard output.
[[nodiscard]]
Result<void> run_credentials_get(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env);
// The same, printing to `out`. The first failing step ends the run with its error and nothing
// after it runs; `--credential-names` is checked before any step.
[[nodiscard]]
Result<void> run_credentials_get_to(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env,
                                    OutputStream& out, const CredentialsGetSteps& steps = {});

// Logs at debug the decoded header and payload of a JSON Web Token; pieces that are not
// base64url without padding are skipped. The signature is never touched.
void log_id_token_parts(const std::string& token);

}  // namespace korvel::cli
