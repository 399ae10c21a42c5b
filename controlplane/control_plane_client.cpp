/*
 * Carries out control-plane requests by obtaining a connected commander for each call and handing
 * it, with the request's arguments, to the matching function in the commands namespace. When no
 * commander can be had, the request ends there with an error that names the failed operation. The
 * commander comes from a member that DefaultControlPlaneClient implements through the free
 * function of the same name, which builds it from the current client.
 */
#include "controlplane/control_plane_client.hpp"

#include <random>

#include "controlplane/commands.hpp"
#include "controlplane/connection/connection.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {

// Adds the context to a connection failure and logs it here, so the request methods only pass the
// error on. Errors from the commands themselves do not come through here and get neither the
// context nor this log line.
ControlPlaneResult<std::unique_ptr<EdgeCommanding>> ControlPlaneClient::edge_commander_for(std::string_view context) {
  auto client = connected_edge_commander();
  if (client) return client;
  auto error = add_no_client_context(std::move(client).error(), context);
  log::warn("korvel_controlplane::control_plane_client", "{}", error.to_string());
  return tl::unexpected(std::move(error));
}

// A fair coin flip. The generator is per thread, so concurrent callers need no lock, and it is
// seeded once on a thread's first call.
bool ControlPlaneClient::item_polled_first() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(rng);
}

ControlPlaneResult<void> ControlPlaneClient::get_commands(std::string agent_assessment, std::uint64_t wait_secs) {
  auto client = edge_commander_for("Unable to get commands.");
  if (!client) return tl::unexpected(std::move(client).error());
  // The commander is owned by this function and passed by reference, so it lives until the command
  // returns and is then destroyed. The callback captures this, so the object must outlive the
  // call.
  return commands::get_commands(**client, std::move(agent_assessment), wait_secs, *clock_,
                                [this] { return item_polled_first(); });
}

ControlPlaneResult<CredentialsReply> ControlPlaneClient::get_credentials(
    RequestDocuments documents, std::string_view directive_id, std::vector<std::string> credential_names,
    std::shared_ptr<const std::vector<types::CollectedHttpData>> collected_data) {
  auto client = edge_commander_for("Unable to get credentials.");
  if (!client) return tl::unexpected(std::move(client).error());
  // Documents, names and collected data are moved into the command; the directive id stays a view,
  // so the caller's text must remain alive during the call.
  return commands::get_credentials(**client, std::move(documents), directive_id, std::move(credential_names),
                                   std::move(collected_data));
}

ControlPlaneResult<DirectiveReply> ControlPlaneClient::get_directive(RequestDocuments documents) {
  auto client = edge_commander_for("Unable to get directive.");
  if (!client) return tl::unexpected(std::move(client).error());
  return commands::get_directive(**client, std::move(documents));
}

ControlPlaneResult<PolicyReply> ControlPlaneClient::policy_call(RequestDocuments documents) {
  auto client = edge_commander_for("Unable to get directive.");
  if (!client) return tl::unexpected(std::move(client).error());
  return commands::get_policy(**client, std::move(documents));
}

ControlPlaneResult<std::string> ControlPlaneClient::get_certificate(RequestDocuments documents,
                                                                    std::string certificate_signing_request) {
  auto client = edge_commander_for("Unable to get certificate.");
  if (!client) return tl::unexpected(std::move(client).error());
  return commands::get_certificate(**client, std::move(documents), std::move(certificate_signing_request));
}

ControlPlaneResult<void> ControlPlaneClient::report_events(EventsJsonString events) {
  auto client = edge_commander_for("Unable to report events.");
  if (!client) return tl::unexpected(std::move(client).error());
  return commands::report_events(**client, std::move(events));
}

ControlPlaneResult<AssignedServerWorkloadsReply> ControlPlaneClient::get_assigned_server_workloads(
    AssessmentDocuments documents, std::optional<std::string> application_protocol) {
  auto client = edge_commander_for("Unable to get assigned server workloads.");
  if (!client) return tl::unexpected(std::move(client).error());
  return commands::get_assigned_server_workloads(**client, std::move(documents), std::move(application_protocol));
}

// Turns the same assessments into two separate JSON documents, one for the workload and one for
// the agent, while the client request passes through unchanged.
RequestDocuments request_documents(std::string client_request, const assessment::Assessments& assessments) {
  return RequestDocuments{.client_request = std::move(client_request),
                          .workload_assessment = assessment::workload_assessment_to_json(assessments),
                          .agent_assessment = assessment::agent_assessment_to_json(assessments)};
}

// Having no current client is reported as an error value of its own, before any attempt to build a
// commander.
ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() {
  auto client = current_control_plane_client();
  if (!client) return tl::unexpected(ControlPlaneClientError::no_control_plane_client());
  return new_edge_commander_client(std::move(*client));
}

ControlPlaneResult<std::unique_ptr<EdgeCommanding>> DefaultControlPlaneClient::connected_edge_commander() {
  // The namespace qualifier is needed: the unqualified name would find this member first and call
  // itself without end.
  return controlplane::connected_edge_commander();
}

std::shared_ptr<ControlPlaneClient> new_control_plane_client() { return std::make_shared<DefaultControlPlaneClient>(); }

}  // namespace korvel::controlplane
