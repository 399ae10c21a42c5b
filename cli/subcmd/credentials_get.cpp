/*
 * Carries out one credentials request from the client ID to the printed assignments, and supplies
 * the real implementation of each outside step. Local checks come first; then an identity token is
 * exchanged for an access token, assessments are gathered, a connection is made and the
 * credentials are fetched and printed. Every failing Result returns at once, so later steps can
 * rely on the earlier values. The connection is not handed to the fetching step directly: it is
 * stored first and then found through a handle, which fixes the order of those two steps.
 */
#include "cli/subcmd/credentials_get.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "assessment/gather.hpp"
#include "assessment/helper/environment.hpp"
#include "assessment/helper/params.hpp"
#include "assessment/trusted_oidc_tokens/fetch.hpp"
#include "cli/subcmd/obtain_credentials.hpp"
#include "controlplane/authentication/idp_token_request.hpp"
#include "controlplane/authentication/korvel_idp.hpp"
#include "controlplane/connection/connection.hpp"
#include "controlplane/connection/token.hpp"
#include "controlplane/tenancy.hpp"
#include "support/log/log.hpp"
#include "support/net/system_proxy.hpp"
#include "support/runtime/clock.hpp"
#include "support/text/base64.hpp"
#include "support/text/utf8.hpp"
#include "types/client_id.hpp"

namespace korvel::cli {

namespace oidc = assessment::trusted_oidc_tokens;

// Splits by views into the token without copying it. For "h.p.s" the header is h and the payload
// p; without a dot the whole text counts as the header and there is no payload. Each piece is
// decoded and logged independently, so a bad header does not hide a good payload.
void log_id_token_parts(const std::string& token) {
  std::string_view text(token);
  std::string_view header = text.substr(0, text.find('.'));
  std::optional<std::string_view> payload;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    // Stops before the second dot, which keeps the signature out of the log. If there is no second
    // dot, find gives npos and the rest is taken whole.
    payload = rest.substr(0, rest.find('.'));
  }
  auto decoded_header = text::base64url_decode_nopad(header);
  std::optional<std::string> decoded_payload;
  if (payload) {
    if (auto bytes = text::base64url_decode_nopad(*payload)) decoded_payload = std::move(*bytes);
  }
  if (decoded_header) {
    // Valid base64url can still decode to bytes that are not UTF-8, hence the lossy conversion
    // before logging.
    log::debug(kCredentialsGetTarget, "ID token header: {}", text::utf8_lossy_maximal_subpart(*decoded_header));
  }
  if (decoded_payload) {
    log::debug(kCredentialsGetTarget, "ID token payload: {}", text::utf8_lossy_maximal_subpart(*decoded_payload));
  }
}

// Steps whose signature already fits are stored as plain functions; the lambdas adapt the others
// or add fixed arguments.
CredentialsGetSteps::CredentialsGetSteps()
    : fetch_id_token([](const types::ClientId& client_id, std::string_view audience, const cmdline::Env& env) {
        return oidc::obtain_oidc_token(client_id, audience, env);
      }),
      request_idp_token([](const std::string& url, const types::ClientId& client_id,
                           const oidc::TrustedOidcToken& token, const std::optional<std::string>& resource_set_id) {
        return controlplane::request_idp_access_token(url, client_id, token, resource_set_id);
      }),
      gather_assessments([](const cmdline::Env& env, const assessment::helper::AssessmentGatheringParameters& params,
                            const std::optional<types::AgentProxyDeploymentModel>& deployment_model) {
        // A command-line run serves no client process, and no directive has asked it to collect anything yet.
        const std::optional<assessment::host::TimestampedPid> no_client_process;
        const std::optional<std::vector<directive::CollectRequest>> no_collect_requests;
        return assessment::gather_assessments(assessment::get_assessment_gatherer(deployment_model),
                                              assessment::helper::SnapshotEnvironment(env), params, no_client_process,
                                              no_collect_requests);
      }),
      system_proxy(controlplane::SystemProxyResolver::from_system),
      build_root_store(controlplane::build_root_store),
      connect([](controlplane::SystemProxyResolver proxy, const std::string& url,
                 controlplane::TokenManager token_manager,
                 std::shared_ptr<const controlplane::TrustAnchorStore> roots) {
        // The command line has no CA-file option: the system roots are trusted on both paths.
        const std::optional<std::string> no_ca_cert_path;
        return controlplane::connect_to_cloud(std::move(proxy), url, std::move(token_manager), std::move(roots),
                                              no_ca_cert_path);
      }),
      store_client(controlplane::store_control_plane_client),
      obtain_credentials([](std::string host, std::uint16_t port, std::vector<std::string> names,
                            ControlPlaneHandle control_plane, const assessment::Assessments& assessments,
                            const assessment::helper::AssessmentGatheringParameters& params) {
        // The cli:: prefix is needed: inside the constructor the bare name would find the member
        // being initialised, not the free function.
        return cli::obtain_credentials(std::move(host), port, std::move(names), std::move(control_plane), assessments,
                                       params);
      }),
      print_credentials([](const std::vector<types::Credential>& credentials, OutputFormat format, OutputStream& out) {
        // The views point into credentials, which outlives this call, so they stay valid until
        // printing has returned.
        return cli::print_credentials(credential_views(credentials), format, out);
      }),
      clock(runtime::system_clock()) {}

Result<void> run_credentials_get_to(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env,
                                    OutputStream& out, const CredentialsGetSteps& steps) {
  auto client_id = types::client_id_from_str(get.client_id);
  if (!client_id) return fail_with("Failed to parse client ID", std::move(client_id).error());
  // The names become variable names in evaluated output: refuse bad ones before anything reaches the network.
  const std::vector<std::string_view> names(get.credential_names.begin(), get.credential_names.end());
  if (auto checked = check_credential_names(names); !checked) return checked;

  // Both the identity-provider URL and the edge-controller URL are derived from this value, so
  // they address the same tenant.
  const controlplane::Tenancy tenancy{client_id->tenant_id, args.stack_domain};
  const std::string idp_url = controlplane::identity_provider_url(tenancy);

  oidc::TrustedOidcToken token;
  if (!get.id_token) {
    // The identity-provider URL is passed as the audience because the same URL receives the token
    // in the exchange below.
    auto fetched = steps.fetch_id_token(*client_id, idp_url, env);
    if (!fetched) return fail_with("Could not automatically obtain OIDC token", std::move(fetched).error());
    token = std::move(*fetched);
  } else {
    // Only a token supplied by the caller is logged, and only when the level is exactly Debug; a
    // fetched one is not logged here.
    if (args.log_level == types::LogLevel::Debug) log_id_token_parts(*get.id_token);
    token = oidc::trusted_oidc_token_from_identity(client_id->identity, *get.id_token);
  }

  auto reply = steps.request_idp_token(idp_url, *client_id, token, get.resource_set_id);
  if (!reply) return fail(std::move(reply).error());
  // The clock used here also goes to the token manager, so the expiry is set and checked against
  // the same time.
  auto access_token = controlplane::korvel_idp_access_token_from_response(std::move(*reply), *steps.clock);
  if (!access_token) return fail(std::move(access_token).error());
  const auto cp_token = controlplane::ControlPlaneToken::from_korvel_idp(std::move(*access_token));

  // The parameters take the identity token, not the access token, so token must still be intact
  // after the exchange.
  const auto params = assessment::helper::assessment_gathering_parameters_new(
      *client_id, token, args.aws_environment_vars, get.resource_set_id, get.deployment_model);
  // This step returns a plain value instead of a Result, so it has no error with which to end the
  // run.
  const assessment::Assessments assessments = steps.gather_assessments(env, params, get.deployment_model);

  // The run's token is never renewed: it serves as its own store and its own source.
  auto token_manager = controlplane::new_token_manager(std::make_unique<controlplane::ControlPlaneToken>(cp_token),
                                                       std::make_unique<controlplane::ControlPlaneToken>(cp_token),
                                                       steps.clock);
  auto proxy = steps.system_proxy();
  auto roots = steps.build_root_store();
  if (!roots) return fail(std::move(roots).error());
  auto connected = steps.connect(std::move(proxy), controlplane::edge_controller_url(tenancy),
                                 std::move(token_manager), std::move(*roots));
  if (!connected) return fail(std::move(connected).error());
  // Has to come before obtain_credentials, whose handle depends on the stored connection.
  steps.store_client(std::move(*connected));

  // The handle finds the stored connection on each of its calls.
  ControlPlaneHandle control_plane = new_control_plane_handle();
  // The names are copied because the step takes its own vector and get is const.
  auto credentials = steps.obtain_credentials(get.server_workload_host, get.server_workload_port, get.credential_names,
                                              std::move(control_plane), assessments, params);
  if (!credentials) return fail(std::move(credentials).error());

  // The printing result is the result of the run: if A has a value and B has none, A is printed
  // and the run still fails, naming B.
  return steps.print_credentials(*credentials, get.output_format, out);
}

Result<void> run_credentials_get(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env) {
  // Descriptor 1 is standard output. The steps argument is left out below, so the
  // default-constructed real steps are used.
  FdOutput out(1);
  return run_credentials_get_to(args, get, env, out);
}

}  // namespace korvel::cli
