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
#include "support/net/system_proxy.hpp"
#include "controlplane/connection/token.hpp"
#include "controlplane/tenancy.hpp"
#include "support/log/log.hpp"
#include "support/runtime/clock.hpp"
#include "support/text/base64.hpp"
#include "support/text/utf8.hpp"
#include "types/client_id.hpp"

namespace korvel::cli {

namespace oidc = assessment::trusted_oidc_tokens;

void log_id_token_parts(const std::string& token) {
  std::string_view text(token);
  std::string_view header = text.substr(0, text.find('.'));
  std::optional<std::string_view> payload;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    payload = rest.substr(0, rest.find('.'));
  }
  auto decoded_header = text::base64url_decode_nopad(header);
  std::optional<std::string> decoded_payload;
  if (payload) decoded_payload = text::base64url_decode_nopad(*payload);
  if (decoded_header) log::debug(kCredentialsGetTarget, "ID token header: {}", text::utf8_lossy(*decoded_header));
  if (decoded_payload) log::debug(kCredentialsGetTarget, "ID token payload: {}", text::utf8_lossy(*decoded_payload));
}

Result<void> run_credentials_get_to(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env,
                                    OutputStream& out) {
  auto client_id = types::client_id_from_str(get.client_id);
  if (!client_id) return fail_with("Failed to parse client ID", std::move(client_id).error());
  // The names become variable names in evaluated output: refuse bad ones before anything reaches the network.
  const std::vector<std::string_view> names(get.credential_names.begin(), get.credential_names.end());
  if (auto checked = check_credential_names(names); !checked) return checked;

  const controlplane::Tenancy tenancy{client_id->tenant_id, args.stack_domain};

  oidc::TrustedOidcToken token;
  if (!get.id_token) {
    auto fetched = oidc::obtain_oidc_token(*client_id, controlplane::identity_provider_url(tenancy), env);
    if (!fetched) return fail_with("Could not automatically obtain OIDC token", std::move(fetched).error());
    token = std::move(*fetched);
  } else {
    if (args.log_level == types::LogLevel::Debug) log_id_token_parts(*get.id_token);
    token = oidc::trusted_oidc_token_from_identity(client_id->identity, *get.id_token);
  }

  const std::string idp_url = controlplane::identity_provider_url(tenancy);
  auto reply = controlplane::request_idp_access_token(idp_url, *client_id, token, get.resource_set_id);
  if (!reply) return tl::unexpected(std::move(reply).error());

  auto clock = runtime::system_clock();
  auto access_token = controlplane::korvel_idp_access_token_from_response(std::move(*reply), *clock);
  if (!access_token) return tl::unexpected(std::move(access_token).error());
  auto cp_token = controlplane::ControlPlaneToken::from_korvel_idp(std::move(*access_token));

  const auto params = assessment::helper::assessment_gathering_parameters_new(
      *client_id, token, args.aws_environment_vars, get.resource_set_id, get.deployment_model);
  const assessment::helper::SnapshotEnvironment snapshot(env);
  const auto assessments = assessment::gather_assessments(assessment::get_assessment_gatherer(get.deployment_model),
                                                          snapshot, params, std::nullopt, std::nullopt);

  // The run's token is never renewed: it serves as its own store and its own source.
  auto token_manager = controlplane::new_token_manager(std::make_unique<controlplane::ControlPlaneToken>(cp_token),
                                                       std::make_unique<controlplane::ControlPlaneToken>(cp_token));
  auto control_plane = new_control_plane_handle();

  const std::string cp_url = controlplane::edge_controller_url(tenancy);
  auto proxy = controlplane::SystemProxyResolver::from_system();
  auto roots = controlplane::build_root_store();
  if (!roots) return tl::unexpected(std::move(roots).error());
  auto connected = controlplane::connect_to_cloud(std::move(proxy), cp_url, std::move(token_manager),
                                                  std::move(*roots), std::nullopt);
  if (!connected) return tl::unexpected(std::move(connected).error());
  controlplane::set_control_plane_client(std::move(*connected));

  auto credentials = obtain_credentials(get.server_workload_host, get.server_workload_port, get.credential_names,
                                        std::move(control_plane), assessments, params);
  if (!credentials) return tl::unexpected(std::move(credentials).error());

  return print_credentials(credential_views(*credentials), get.output_format, out);
}

Result<void> run_credentials_get(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env) {
  FdOutput out(1);
  return run_credentials_get_to(args, get, env, out);
}

}  // namespace korvel::cli
