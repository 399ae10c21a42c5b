#pragma once
// gRPC calls over an HTTP/2 transport: unary and server-streaming, protobuf messages framed as
// the gRPC standard says, replies read by the rules of call_reply.hpp.
//
// A request carries the caller's metadata without the reserved names, then "te: trailers" and
// "content-type: application/grpc"; no compression is offered or accepted. The caller's
// "grpc-timeout" passes through and limits the wait for the reply head (of a unary call, also
// for the rest of the reply).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/grpc/call_reply.hpp"
#include "support/grpc/http2_connection.hpp"
#include "support/grpc/metadata.hpp"
#include "support/grpc/status.hpp"

namespace korvel::grpc {

// What a gRPC call needs below it: a readiness check and a way to start an HTTP/2 call. The
// bearer-token layer implements it over a channel; `connection_transport` over one connection.
class CallTransport {
 public:
  virtual ~CallTransport() = default;
  // Whether a call can start now; the error's text follows "Service was not ready: ".
  [[nodiscard]] virtual Result<void> ready() = 0;
  [[nodiscard]]
  virtual tl::expected<std::shared_ptr<Http2Call>, TransportError> start_call(
      Http2Request request, std::shared_ptr<Http2StreamHandler> handler) = 0;
};

// Calls straight on one connection; not ready ("transport error") once the connection has ended.
std::shared_ptr<CallTransport> connection_transport(std::shared_ptr<Http2Connection> connection);

// The status for a transport failure: a head time-out is Cancelled "Timeout expired"; a
// cancelled call Cancelled; an HTTP/2 reset by its reason code; anything else Unknown. The
// error itself stays the status's cause.
RpcStatus status_from_transport_error(const TransportError& error);
// The code of an HTTP/2 error code.
RpcCode code_from_http2_error(std::uint32_t http2_code);

template <typename M>
struct RpcRequest {
  Metadata metadata;
  M message;
};

// A started call whose reply is being received.
class StartedCall {
 public:
  StartedCall(std::shared_ptr<CallReply> reply, std::shared_ptr<Http2Call> call)
      : reply_(std::move(reply)), call_(std::move(call)) {}
  StartedCall(StartedCall&&) = default;
  StartedCall& operator=(StartedCall&&) = default;
  // Abandons the call when its reply was not read to the end.
  ~StartedCall();

  CallReply& reply() { return *reply_; }
  const std::shared_ptr<CallReply>& shared_reply() const { return reply_; }

 private:
  std::shared_ptr<CallReply> reply_;
  std::shared_ptr<Http2Call> call_;
};

// Checks readiness, then sends the request with `encoded` as its one message.
[[nodiscard]]
tl::expected<StartedCall, RpcStatus> start_grpc_call(CallTransport& transport, std::string path,
                                                     const Metadata& metadata, std::string_view encoded);

// The "grpc-timeout" of `metadata` counted from `start`; none without one.
std::optional<std::chrono::steady_clock::time_point> call_deadline(const Metadata& metadata,
                                                                   std::chrono::steady_clock::time_point start);

// The request's "grpc-timeout", counted from the start of the call, also bounds the wait for the
// reply body and trailers once the head has come.
template <typename Rep, typename Req>
[[nodiscard]]
tl::expected<RpcResponse<Rep>, RpcStatus> unary_call(CallTransport& transport, std::string path,
                                                    const RpcRequest<Req>& request) {
  const auto deadline = call_deadline(request.metadata, std::chrono::steady_clock::now());
  auto call = start_grpc_call(transport, std::move(path), request.metadata, request.message.encode());
  if (!call) return tl::unexpected(std::move(call).error());
  return read_unary_reply<Rep>(call->reply(), deadline);
}

// The messages of a server-streaming reply; dropping it abandons the call.
template <typename M>
class ServerStream {
 public:
  explicit ServerStream(StartedCall call) : call_(std::move(call)), stream_(call_.shared_reply()) {}
  typename TypedReplyStream<M>::Item next() { return stream_.next(); }
  std::variant<M, RpcStatus, typename TypedReplyStream<M>::End, typename TypedReplyStream<M>::TimedOut> next_for(
      std::chrono::nanoseconds timeout, bool item_first) {
    return stream_.next_for(timeout, item_first);
  }

 private:
  StartedCall call_;
  TypedReplyStream<M> stream_;
};

// A non-zero status in the reply head fails the call itself; a zero one gives a stream that
// ends at once. The head's fields are not handed on.
template <typename Rep, typename Req>
[[nodiscard]]
tl::expected<std::unique_ptr<ServerStream<Rep>>, RpcStatus> server_streaming_call(CallTransport& transport,
                                                                                   std::string path,
                                                                                   const RpcRequest<Req>& request) {
  auto call = start_grpc_call(transport, std::move(path), request.metadata, request.message.encode());
  if (!call) return tl::unexpected(std::move(call).error());
  auto head = call->reply().wait_head();
  if (!head) return tl::unexpected(std::move(head).error());
  return std::make_unique<ServerStream<Rep>>(std::move(*call));
}

}  // namespace korvel::grpc
