/*
 * Turns each method of the service interface into a gRPC call on one transport, with the path
 * built from the service and method names. Unary methods all go through one helper and return its
 * result unchanged. GetCommands opens a server stream and wraps it in an adapter that translates
 * the gRPC layer's items into the interface's own. A bearer service can also be wrapped as the
 * transport, so that readiness and the start of each call pass through it.
 */
#include "controlplane/edge_commander_client.hpp"

#include <string>

namespace korvel::controlplane {
namespace {

// Sole owner of the gRPC stream, which therefore ends with this object.
class GrpcCommandStream final : public CommandResponseStream {
 public:
  explicit GrpcCommandStream(std::unique_ptr<grpc::ServerStream<protocol::CommandResponse>> stream)
      : stream_(std::move(stream)) {}

  Item next_for(std::chrono::nanoseconds timeout, bool item_first) override {
    // The alternatives are tested in turn and whatever is left counts as End. A new alternative in
    // the gRPC layer's item would need its own test here, or it would look like the end of the
    // stream.
    auto item = stream_->next_for(timeout, item_first);
    if (auto* m = std::get_if<protocol::CommandResponse>(&item)) return *m;
    if (auto* s = std::get_if<RpcStatus>(&item)) return std::move(*s);
    // The gRPC layer has a TimedOut type of its own; the one returned is that of
    // CommandResponseStream.
    if (std::holds_alternative<grpc::TypedReplyStream<protocol::CommandResponse>::TimedOut>(item)) return TimedOut{};
    return End{};
  }

 private:
  std::unique_ptr<grpc::ServerStream<protocol::CommandResponse>> stream_;
};

class BearerTransport final : public grpc::CallTransport {
 public:
  explicit BearerTransport(BearerAuthService service) : service_(std::move(service)) {}
  Result<void> ready() override {
    // A value from poll_ready means failure and carries the error; an empty result means ready.
    if (auto broken = service_.poll_ready()) return fail(std::move(broken->error));
    return {};
  }
  tl::expected<std::shared_ptr<grpc::Http2Call>, grpc::TransportError> start_call(
      grpc::Http2Request request, std::shared_ptr<grpc::Http2StreamHandler> handler) override {
    return service_.start_call(std::move(request), std::move(handler));
  }

 private:
  BearerAuthService service_;
};

// Rep appears just in the result, so callers must name it, while Req is deduced from the request.
template <typename Rep, typename Req>
RpcResult<Rep> unary(grpc::CallTransport& transport, std::string_view method, const RpcRequest<Req>& request) {
  return grpc::unary_call<Rep>(transport, edge_commander_path(method), request);
}

}  // namespace

// The method name is appended unchecked and must be spelled as the service spells it: "GetPolicy"
// gives "/korvel.EdgeCommander/GetPolicy".
std::string edge_commander_path(std::string_view method) {
  std::string path = "/";
  path += protocol::kServiceName;
  path += "/";
  path += method;
  return path;
}

RpcResult<std::unique_ptr<CommandResponseStream>> EdgeCommanderClient::get_commands(
    RpcRequest<protocol::CommandRequest> r) {
  // A call that fails to open is returned as an error here; a failure after that arrives as an
  // item of the stream.
  auto stream = grpc::server_streaming_call<protocol::CommandResponse>(*transport_, edge_commander_path("GetCommands"), r);
  if (!stream) return tl::unexpected(std::move(stream).error());
  return RpcResponse<std::unique_ptr<CommandResponseStream>>{
      grpc::Metadata(), std::make_unique<GrpcCommandStream>(std::move(*stream))};
}

RpcResult<protocol::ConfigurationResponse> EdgeCommanderClient::get_configuration(
    RpcRequest<protocol::ConfigurationRequest> r) {
  return unary<protocol::ConfigurationResponse>(*transport_, "GetConfiguration", r);
}

RpcResult<protocol::PolicyResponse> EdgeCommanderClient::get_policy(RpcRequest<protocol::PolicyRequest> r) {
  return unary<protocol::PolicyResponse>(*transport_, "GetPolicy", r);
}

RpcResult<protocol::CredentialsResponse> EdgeCommanderClient::get_credentials(
    RpcRequest<protocol::CredentialsRequest> r) {
  // The reply's JSON text is passed on unparsed.
  return unary<protocol::CredentialsResponse>(*transport_, "GetCredentials", r);
}

RpcResult<protocol::CertificateResponse> EdgeCommanderClient::get_certificate(
    RpcRequest<protocol::CertificateRequest> r) {
  return unary<protocol::CertificateResponse>(*transport_, "GetCertificate", r);
}

RpcResult<protocol::EventResponse> EdgeCommanderClient::report_events(RpcRequest<protocol::EventRequests> r) {
  return unary<protocol::EventResponse>(*transport_, "ReportEvents", r);
}

RpcResult<protocol::AssignedServerWorkloadsResponse> EdgeCommanderClient::get_assigned_server_workloads(
    RpcRequest<protocol::AssignedServerWorkloadsRequest> r) {
  return unary<protocol::AssignedServerWorkloadsResponse>(*transport_, "GetAssignedServerWorkloads", r);
}

std::unique_ptr<EdgeCommanding> new_edge_commander_client(std::shared_ptr<grpc::CallTransport> transport) {
  return std::make_unique<EdgeCommanderClient>(std::move(transport));
}

std::shared_ptr<grpc::CallTransport> bearer_transport(BearerAuthService service) {
  return std::make_shared<BearerTransport>(std::move(service));
}

// Here the client is the sole holder of the transport made from the service.
std::unique_ptr<EdgeCommanding> new_edge_commander_client(BearerAuthService service) {
  return new_edge_commander_client(bearer_transport(std::move(service)));
}

}  // namespace korvel::controlplane
