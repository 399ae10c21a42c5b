#pragma once
// The bodies of the ControlPlaneClient methods, on an EdgeCommander client the method has already
// obtained: the request with its 30-second deadline (none on the GetCommands stream), the one
// gRPC call, the log lines of the commands target, and the reply read or the failed call turned
// into GrpcResponseError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/control_plane_client.hpp"

namespace korvel::controlplane {

// The credentials request: {"collection":[...],"credentials":[...],"directiveId":"...","version":"1.0.0"},
// compact, keys sorted; "collection" only when collected data is given.
std::string credentials_request_json(std::string_view directive_id, std::vector<std::string> credential_names,
                                     const std::shared_ptr<const std::vector<types::CollectedHttpData>>& collected_data);

// The request metadata of a unary call: "grpc-timeout" with the 30-second deadline.
grpc::Metadata unary_call_metadata();

namespace commands {

// GetCommands until the stream breaks: `item_polled_first` settles a tie between an item and the
// timer, and `clock` waits out the timer of a stream the server ended.
[[nodiscard]]
ControlPlaneResult<void> get_commands(EdgeCommanding& client, std::string agent_assessment, std::uint64_t wait_secs,
                                      runtime::Clock& clock, const std::function<bool()>& item_polled_first);

[[nodiscard]]
ControlPlaneResult<CredentialsReply> get_credentials(
    EdgeCommanding& client, RequestDocuments documents, std::string_view directive_id,
    std::vector<std::string> credential_names,
    std::shared_ptr<const std::vector<types::CollectedHttpData>> collected_data);

// GetPolicy up to the reading of the directive: the policy text and the reply lifetime.
[[nodiscard]] ControlPlaneResult<PolicyReply> get_policy(EdgeCommanding& client, RequestDocuments documents);

// GetPolicy with the directive read from the policy text.
[[nodiscard]] ControlPlaneResult<DirectiveReply> get_directive(EdgeCommanding& client, RequestDocuments documents);

[[nodiscard]]
ControlPlaneResult<std::string> get_certificate(EdgeCommanding& client, RequestDocuments documents,
                                                std::string certificate_signing_request);

[[nodiscard]] ControlPlaneResult<void> report_events(EdgeCommanding& client, EventsJsonString events);

[[nodiscard]]
ControlPlaneResult<AssignedServerWorkloadsReply> get_assigned_server_workloads(
    EdgeCommanding& client, AssessmentDocuments documents, std::optional<std::string> application_protocol);

}  // namespace commands
}  // namespace korvel::controlplane
