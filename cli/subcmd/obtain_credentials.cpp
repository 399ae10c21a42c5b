/*
 * Turns a server workload address and a list of names into credentials, using the control plane
 * and the edge functions of the matching policy. obtain_credentials builds one request, gets the
 * directive for it, runs the directive's edge functions into a cache made for this call, and reads
 * that cache through the two helper functions. If they find nothing, it asks the control plane for
 * the names. The directive must come first, since it decides which functions run and which of
 * their outputs count.
 */
#include "cli/subcmd/obtain_credentials.hpp"

#include <algorithm>
#include <utility>

#include "cli/errors.hpp"
#include "directive/directive_req.hpp"
#include "edge_functions/runner.hpp"
#include "support/log/log.hpp"

namespace korvel::cli {
namespace {

constexpr const char* kTarget = "korvel_agent_cli::subcmd::credentials_get";

}  // namespace

std::vector<types::Credential> live_edge_function_credentials(caching::CredentialsCache cache) {
  // Returning early here keeps the message to one line; the check on the filtered list would log
  // it again.
  if (cache->size() == 0) {
    log::info(kTarget, "No cached credentials found for Edge function.");
    return {};
  }
  const std::vector<types::Credential> live = cache->live_values();
  std::vector<types::Credential> result = types::edge_function_credentials(live);
  // Reached when the cache has entries but they have expired or did not come from edge functions.
  if (result.empty()) log::info(kTarget, "No cached credentials found for Edge function.");
  return result;
}

std::vector<types::Credential> cached_edge_function_credentials(const directive::AgentProxyDirective& directive,
                                                                caching::CredentialsCache cache) {
  const std::vector<std::string> names = credential_resolver::inject_variables_to_resolve(directive.target_workload.filters);
  std::vector<types::Credential> found = live_edge_function_credentials(std::move(cache));
  // Compares names alone, so two entries with the same name from different contexts both stay.
  // Removing every entry here logs nothing.
  std::erase_if(found, [&](const types::Credential& c) {
    return std::find(names.begin(), names.end(), c.name) == names.end();
  });
  return found;
}

directive::DirectiveRequest credentials_get_directive_request(std::string server_workload_host,
                                                              std::uint16_t server_workload_port) {
  const directive::SocketAddress source{directive::IpAddress::v4(127, 0, 0, 1), kStandInSourcePort};
  return directive::directive_request_new(source, std::move(server_workload_host), server_workload_port,
                                          std::string(kStandInTransport), kStandInProxyPort);
}

Result<std::vector<types::Credential>> obtain_credentials(
    std::string server_workload_host, std::uint16_t server_workload_port, std::vector<std::string> credential_names,
    ControlPlaneHandle control_plane, const assessment::Assessments& assessments,
    const assessment::helper::AssessmentGatheringParameters& params, const credential_resolver::InjectionGathering& gather,
    std::shared_ptr<runtime::Clock> clock) {
  // Used for the policy, the edge functions and the credentials, so all three describe the same
  // connection.
  const directive::DirectiveRequest request =
      credentials_get_directive_request(std::move(server_workload_host), server_workload_port);

  auto policy = control_plane->get_directive(
      controlplane::request_documents(directive::directive_request_display(request), assessments));
  if (!policy) return tl::unexpected(internal_error_report(std::move(policy).error()));
  const directive::AgentProxyDirective directive = std::move(policy->directive);

  // Must come before the edge functions, so that a refused policy runs none of them. An error
  // whose message is empty does not stop the run.
  if (directive.error && !directive.error->message.empty())
    return fail(policy_match_error("Error matching access policy.", directive));

  // Made anew for each call, so outputs of an earlier run can't answer this one.
  caching::CredentialsCache cache = caching::new_credentials_cache(std::move(clock));

  // The runner gets a copy of the cache handle, but both copies refer to the same entries, so its
  // outputs can be read below.
  auto ran = edge_functions::run_edge_functions(directive, request, control_plane, cache, assessments, params,
                                                std::nullopt, gather);
  if (!ran) return fail(std::move(ran).error());

  std::vector<types::Credential> answered = cached_edge_function_credentials(directive, std::move(cache));
  // Edge-function output wins outright: credential_names is not consulted, and names missing from
  // the output are not requested afterwards.
  if (!answered.empty()) return answered;

  log::info(kTarget, "Getting the credentials from the control plane.");
  // Only variable resolution sends collected data with its requests.
  const std::shared_ptr<const std::vector<types::CollectedHttpData>> no_collected_data;
  // The directive's ID ties this request to the policy fetched above. The names can be moved
  // because nothing reads them later.
  auto reply = control_plane->get_credentials(
      controlplane::request_documents(directive::directive_request_display(request), assessments), directive.id,
      std::move(credential_names), no_collected_data);
  if (!reply) return tl::unexpected(internal_error_report(std::move(reply).error()));
  return std::move(reply->credentials);
}

}  // namespace korvel::cli
