/*
 * Puts a bearer token on each outgoing request and hands it to the shared HTTP/2 connection. Both
 * ways of calling run the token step first and return its error without touching the connection,
 * so a request without a usable token is not sent. Copies of the service share one connection and
 * one token manager.
 */
#include "controlplane/connection/bearer_auth.hpp"

#include <algorithm>

#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kLogTarget = "korvel_controlplane::connection";

grpc::TransportError request_error(Error e) {
  return grpc::TransportError{grpc::TransportErrorKind::Request, 0, std::move(e)};
}

}  // namespace

std::optional<grpc::TransportError> BearerAuthService::poll_ready() const {
  auto failure = inner_.connection()->failure();
  if (!failure) return std::nullopt;
  failure->error = Error("transport error", std::move(failure->error));
  return failure;
}

// The token is fetched and its field checked before the headers are touched, so a failure leaves
// the request as it was. The error for an unsendable token has a fixed text that does not quote
// it.
tl::expected<void, grpc::TransportError> BearerAuthService::inject_bearer_token(grpc::Http2Request& request) const {
  log::debug(kLogTarget, "Injecting bearer token into EdgeController headers");
  auto token = token_manager_->valid_token();
  if (!token) return tl::unexpected(request_error(std::move(token).error()));
  grpc::Header field{"authorization", "Bearer " + token->access_token()};
  if (auto ok = grpc::check_header_field(field); !ok) {
    return tl::unexpected(request_error(Error("the access token cannot be sent as a header value")));
  }
  auto& hs = request.headers;
  // Fields the caller set under this name go first, so exactly one remains. The match is exact and
  // lower case, the form HTTP/2 requires of field names.
  hs.erase(std::remove_if(hs.begin(), hs.end(), [](const grpc::Header& h) { return h.name == "authorization"; }),
           hs.end());
  hs.push_back(std::move(field));
  return {};
}

tl::expected<grpc::Http2Response, grpc::TransportError> BearerAuthService::call(grpc::Http2Request request) const {
  if (auto injected = inject_bearer_token(request); !injected) return tl::unexpected(std::move(injected).error());
  return inner_.connection()->unary(std::move(request));
}

tl::expected<std::shared_ptr<grpc::Http2Call>, grpc::TransportError> BearerAuthService::start_call(
    grpc::Http2Request request, std::shared_ptr<grpc::Http2StreamHandler> handler) const {
  if (auto injected = inject_bearer_token(request); !injected) return tl::unexpected(std::move(injected).error());
  return inner_.connection()->start_call(std::move(request), std::move(handler));
}

// Moving the manager into a shared pointer lets later copies of the service use the same one.
BearerAuthService with_bearer_auth(GrpcChannel channel, TokenManager token_manager) {
  return BearerAuthService(std::move(channel), std::make_shared<TokenManager>(std::move(token_manager)));
}

}  // namespace korvel::controlplane
