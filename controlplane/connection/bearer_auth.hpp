#pragma once
// The authenticated transport of every control-plane call: the channel, and the token manager
// that gives each request its "authorization: Bearer <token>" field.
//
// A gRPC call (see support/grpc/http2_connection.hpp for the request form):
//   if (auto broken = service.poll_ready()) ...          // "transport error": nothing sent
//   auto reply = service.call(std::move(request));        // unary: head, body, trailers
//   auto call = service.start_call(std::move(request), handler);  // reply stream
// Failures of the token step come back with kind Request and the texts of `TokenManager`.

#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "controlplane/connection/token.hpp"
#include "support/grpc/http2_connection.hpp"

namespace korvel::controlplane {

// One HTTP/2 connection to the control plane; copies share it.
class GrpcChannel {
 public:
  explicit GrpcChannel(std::shared_ptr<grpc::Http2Connection> connection) : connection_(std::move(connection)) {}
  const std::shared_ptr<grpc::Http2Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<grpc::Http2Connection> connection_;
};

class BearerAuthService {
 public:
  BearerAuthService(GrpcChannel inner, std::shared_ptr<TokenManager> token_manager)
      : inner_(std::move(inner)), token_manager_(std::move(token_manager)) {}

  // None when the channel can take a call; else an error with the text "transport error"
  // whose cause says why the connection ended.
  std::optional<grpc::TransportError> poll_ready() const;

  // The token step, then the call: whole reply, or why it failed.
  [[nodiscard]] tl::expected<grpc::Http2Response, grpc::TransportError> call(grpc::Http2Request request) const;
  // The token step, then a call whose reply goes to `handler` piece by piece.
  [[nodiscard]]
  tl::expected<std::shared_ptr<grpc::Http2Call>, grpc::TransportError> start_call(
      grpc::Http2Request request, std::shared_ptr<grpc::Http2StreamHandler> handler) const;

  const GrpcChannel& inner() const { return inner_; }
  const std::shared_ptr<TokenManager>& token_manager() const { return token_manager_; }

 private:
  [[nodiscard]] tl::expected<void, grpc::TransportError> inject_bearer_token(grpc::Http2Request& request) const;

  GrpcChannel inner_;
  std::shared_ptr<TokenManager> token_manager_;
};

BearerAuthService with_bearer_auth(GrpcChannel channel, TokenManager token_manager);

}  // namespace korvel::controlplane
