#pragma once
// ControlPlaneClient: the one interface through which the rest of the program talks to the
// tenant's control plane. Every method shares one frame: a fresh EdgeCommander client on the
// stored channel (or NoControlPlaneClientAvailable with the method's context text), a 30-second
// deadline on unary calls, exactly one gRPC method, fixed log lines, and a failed call turned into
// GrpcResponseError with the status's error chain. Nothing is retried or cached here. The methods
// take their client here and run their bodies in controlplane/commands.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "assessment/assessments.hpp"
#include "controlplane/control_plane_client_error.hpp"
#include "controlplane/edge_commander_client.hpp"
#include "controlplane/protocol/edge_commander.hpp"
#include "directive/directive.hpp"
#include "support/runtime/clock.hpp"
#include "types/credentials.hpp"
#include "types/net.hpp"

namespace korvel::controlplane {

inline constexpr std::chrono::seconds kUnaryCallDeadline{30};
inline constexpr std::uint32_t kDefaultAssignedServerWorkloadsTtl = 60;

// The JSON text of the events to report.
struct EventsJsonString {
  std::string text;
};

// The documents a request describes its connection with. Named, as the wire numbers them in
// another order: client request 1, agent assessment 2, workload assessment 3.
struct RequestDocuments {
  std::string client_request;  // the directive request's JSON
  std::string workload_assessment;
  std::string agent_assessment;
};

// The assessments alone, for a request that describes no connection (GetAssignedServerWorkloads).
struct AssessmentDocuments {
  std::string workload_assessment;
  std::string agent_assessment;
};

// The documents of a request about `assessments`: the client request as given, then the workload
// and the agent assessment, written in this order.
RequestDocuments request_documents(std::string client_request, const assessment::Assessments& assessments);

struct CredentialsReply {
  std::vector<types::Credential> credentials;  // in reply order
  std::uint32_t lifetime_secs = 0;
};

struct DirectiveReply {
  directive::AgentProxyDirective directive;
  std::optional<std::uint32_t> lifetime_secs;
};

// GetPolicy's reply before its policy text is read.
struct PolicyReply {
  std::string policy;
  std::optional<std::uint32_t> lifetime_secs;
};

struct AssignedServerWorkloadsReply {
  std::vector<protocol::AssignedServerWorkload> workloads;  // in reply order
  std::uint32_t lifetime_secs = 0;
};

template <typename T>
using ControlPlaneResult = tl::expected<T, ControlPlaneClientError>;

class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;

  // The proxy agent's command stream: returns only with BrokenChannel (no item within
  // `wait_secs`; the connection status becomes disconnected), GrpcResponseError (the stream or
  // its call failed) or NoControlPlaneClientAvailable. GetConfiguration commands are answered.
  // A stream the server ends cleanly counts as silent: its timer is waited out, so a caller
  // that reconnects never loops hot.
  [[nodiscard]] virtual ControlPlaneResult<void> get_commands(std::string agent_assessment, std::uint64_t wait_secs);

  // GetCredentials for the named credentials: the reply's credentials in reply order and the
  // reply lifetime. The workload assessment is sent as field 3, the agent assessment as field 2.
  [[nodiscard]]
  virtual ControlPlaneResult<CredentialsReply> get_credentials(
      RequestDocuments documents, std::string_view directive_id, std::vector<std::string> credential_names,
      std::shared_ptr<const std::vector<types::CollectedHttpData>> collected_data);

  // GetPolicy: the directive read from the reply's policy text, and the reply lifetime if any.
  [[nodiscard]] virtual ControlPlaneResult<DirectiveReply> get_directive(RequestDocuments documents);

  // The certificate chain text of GetCertificate.
  [[nodiscard]]
  virtual ControlPlaneResult<std::string> get_certificate(RequestDocuments documents,
                                                          std::string certificate_signing_request);

  [[nodiscard]] virtual ControlPlaneResult<void> report_events(EventsJsonString events);

  // The workloads in reply order and the reply lifetime (60 when the reply has none).
  [[nodiscard]]
  virtual ControlPlaneResult<AssignedServerWorkloadsReply> get_assigned_server_workloads(
      AssessmentDocuments documents, std::optional<std::string> application_protocol);

 protected:
  // GetPolicy's frame up to the reading of the directive: the policy text and the reply lifetime.
  [[nodiscard]] ControlPlaneResult<PolicyReply> policy_call(RequestDocuments documents);

  // A new EdgeCommander client on a clone of the stored channel, or NoControlPlaneClientAvailable
  // without detail.
  [[nodiscard]] virtual ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() = 0;

  // Frame step 1: the client, or the error with the method's context, logged at warn.
  [[nodiscard]] ControlPlaneResult<std::unique_ptr<EdgeCommanding>> edge_commander_for(std::string_view context);

  // When a stream item and the GetCommands timer are ready at once: true lets the item win.
  virtual bool item_polled_first();

  // Waits out the GetCommands timer after the server ended the stream.
  std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
};

// The implementation the program uses: the EdgeCommander client on the channel stored in the
// process-wide control-plane state.
class DefaultControlPlaneClient final : public ControlPlaneClient {
 protected:
  [[nodiscard]] ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() override;
};

std::shared_ptr<ControlPlaneClient> new_control_plane_client();

// A new EdgeCommander client on a clone of the stored channel; NoControlPlaneClientAvailable
// without detail when none is stored. The state's lock is held only for the clone.
[[nodiscard]] ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander();

}  // namespace korvel::controlplane
