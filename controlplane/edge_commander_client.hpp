#pragma once
// The calling side of the gRPC service korvel.EdgeCommander: one method per method of the service,
// each taking an RpcRequest and giving the reply (whole for unary methods, a message stream for
// GetCommands) or the RpcStatus of the failed call. No compression either way; replies are limited
// to 4 MiB; nothing is logged or retried here.

#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "controlplane/connection/bearer_auth.hpp"
#include "controlplane/protocol/edge_commander.hpp"
#include "support/grpc/call.hpp"

namespace korvel::controlplane {

using grpc::RpcRequest;
using grpc::RpcResponse;
using grpc::RpcStatus;

// The GetCommands reply stream; dropping it abandons the call.
class CommandResponseStream {
 public:
  struct End {};
  struct TimedOut {};
  using Item = std::variant<protocol::CommandResponse, RpcStatus, End, TimedOut>;

  virtual ~CommandResponseStream() = default;
  // The next item, or TimedOut when none came within `timeout`. When an item and the time-out are
  // ready at once, `item_first` says which one is taken.
  virtual Item next_for(std::chrono::nanoseconds timeout, bool item_first) = 0;
};

template <typename M>
using RpcResult = tl::expected<RpcResponse<M>, RpcStatus>;

class EdgeCommanding {
 public:
  virtual ~EdgeCommanding() = default;
  // The reply's metadata is empty: the head's and trailers' fields are not handed on.
  [[nodiscard]]
  virtual RpcResult<std::unique_ptr<CommandResponseStream>> get_commands(RpcRequest<protocol::CommandRequest> r) = 0;
  [[nodiscard]]
  virtual RpcResult<protocol::ConfigurationResponse> get_configuration(RpcRequest<protocol::ConfigurationRequest> r) = 0;
  [[nodiscard]] virtual RpcResult<protocol::PolicyResponse> get_policy(RpcRequest<protocol::PolicyRequest> r) = 0;
  [[nodiscard]]
  virtual RpcResult<protocol::CredentialsResponse> get_credentials(RpcRequest<protocol::CredentialsRequest> r) = 0;
  [[nodiscard]]
  virtual RpcResult<protocol::CertificateResponse> get_certificate(RpcRequest<protocol::CertificateRequest> r) = 0;
  [[nodiscard]] virtual RpcResult<protocol::EventResponse> report_events(RpcRequest<protocol::EventRequests> r) = 0;
  [[nodiscard]]
  virtual RpcResult<protocol::AssignedServerWorkloadsResponse> get_assigned_server_workloads(
      RpcRequest<protocol::AssignedServerWorkloadsRequest> r) = 0;
};

class EdgeCommanderClient final : public EdgeCommanding {
 public:
  // `transport` is the authenticated channel (the bearer-token layer over the connection).
  explicit EdgeCommanderClient(std::shared_ptr<grpc::CallTransport> transport) : transport_(std::move(transport)) {}

  [[nodiscard]]
  RpcResult<std::unique_ptr<CommandResponseStream>> get_commands(RpcRequest<protocol::CommandRequest> r) override;
  [[nodiscard]]
  RpcResult<protocol::ConfigurationResponse> get_configuration(RpcRequest<protocol::ConfigurationRequest> r) override;
  [[nodiscard]] RpcResult<protocol::PolicyResponse> get_policy(RpcRequest<protocol::PolicyRequest> r) override;
  [[nodiscard]]
  RpcResult<protocol::CredentialsResponse> get_credentials(RpcRequest<protocol::CredentialsRequest> r) override;
  [[nodiscard]]
  RpcResult<protocol::CertificateResponse> get_certificate(RpcRequest<protocol::CertificateRequest> r) override;
  [[nodiscard]] RpcResult<protocol::EventResponse> report_events(RpcRequest<protocol::EventRequests> r) override;
  [[nodiscard]]
  RpcResult<protocol::AssignedServerWorkloadsResponse> get_assigned_server_workloads(
      RpcRequest<protocol::AssignedServerWorkloadsRequest> r) override;

 private:
  std::shared_ptr<grpc::CallTransport> transport_;
};

std::unique_ptr<EdgeCommanding> new_edge_commander_client(std::shared_ptr<grpc::CallTransport> transport);
// Over the bearer-token layer: every call carries its "authorization" field.
std::unique_ptr<EdgeCommanding> new_edge_commander_client(BearerAuthService service);

// The bearer-token layer as the transport of gRPC calls.
std::shared_ptr<grpc::CallTransport> bearer_transport(BearerAuthService service);

// "/korvel.EdgeCommander/" followed by the method name.
std::string edge_commander_path(std::string_view method);

}  // namespace korvel::controlplane
