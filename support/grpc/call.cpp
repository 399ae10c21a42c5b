/*
 * Starts gRPC calls on an HTTP/2 transport and feeds what comes back into a CallReply.
 * start_grpc_call checks readiness, builds a POST around the framed message and gives the
 * transport a handler that passes each event to the reply. In the other direction the reply
 * reaches the call through weak pointers, to return flow-control bytes and to wait. A failure at
 * the start or at the close becomes an RpcStatus by the same mapping.
 */
#include "support/grpc/call.hpp"

#include <fmt/format.h>

#include "support/grpc/framing.hpp"

namespace korvel::grpc {
namespace {

class ConnectionTransport final : public CallTransport {
 public:
  explicit ConnectionTransport(std::shared_ptr<Http2Connection> connection) : connection_(std::move(connection)) {}

  Result<void> ready() override {
    // The connection's own failure text is not passed on, so the caller of start_grpc_call reads
    // "Service was not ready: transport error".
    if (connection_->failure()) return fail("transport error");
    return {};
  }

  tl::expected<std::shared_ptr<Http2Call>, TransportError> start_call(
      Http2Request request, std::shared_ptr<Http2StreamHandler> handler) override {
    return connection_->start_call(std::move(request), std::move(handler));
  }

 private:
  std::shared_ptr<Http2Connection> connection_;
};

Metadata to_metadata(Headers headers) {
  std::vector<MetadataField> fields;
  fields.reserve(headers.size());
  for (auto& h : headers) fields.push_back({std::move(h.name), std::move(h.value)});
  return Metadata(std::move(fields));
}

// Moves the transport's events into the call's reply.
class ReplyHandler final : public Http2StreamHandler {
 public:
  explicit ReplyHandler(std::shared_ptr<CallReply> reply) : reply_(std::move(reply)) {}
  void on_head(Http2ResponseHead head) override { reply_->on_head(head.status, to_metadata(std::move(head.headers))); }
  void on_data(std::string_view bytes) override { reply_->on_data(bytes); }
  void on_trailers(Headers trailers) override { reply_->on_trailers(to_metadata(std::move(trailers))); }
  // A close without failure is not yet a success: the reply still judges the body and trailers it
  // has.
  void on_close(std::optional<TransportError> failure) override {
    if (failure) {
      reply_->on_close(status_from_transport_error(*failure));
    } else {
      reply_->on_close(/*failure=*/std::nullopt);
    }
  }
  // The reply gives bytes back as its reader takes messages.
  bool paces_reads() const override { return true; }

 private:
  std::shared_ptr<CallReply> reply_;
};

}  // namespace

std::shared_ptr<CallTransport> connection_transport(std::shared_ptr<Http2Connection> connection) {
  return std::make_shared<ConnectionTransport>(std::move(connection));
}

std::optional<std::chrono::steady_clock::time_point> call_deadline(const Metadata& metadata,
                                                                   std::chrono::steady_clock::time_point start) {
  const std::string* timeout = metadata.get("grpc-timeout");
  // A missing timeout and one that does not parse both mean no deadline.
  if (!timeout) return std::nullopt;
  auto limit = parse_grpc_timeout(*timeout);
  if (!limit) return std::nullopt;
  // The step is compared with the room left on the clock before adding, because start + step
  // beyond the maximum would overflow; such a deadline is capped at the maximum.
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
  return step >= room ? std::chrono::steady_clock::time_point::max() : start + step;
}

// Used for streams that failed, so even NO_ERROR gives Internal and no code gives Ok.
RpcCode code_from_http2_error(std::uint32_t code) {
  switch (code) {
    case 0x0:  // NO_ERROR
    case 0x1:  // PROTOCOL_ERROR
    case 0x2:  // INTERNAL_ERROR
    case 0x3:  // FLOW_CONTROL_ERROR
    case 0x4:  // SETTINGS_TIMEOUT
    case 0x9:  // COMPRESSION_ERROR
    case 0xa:  // CONNECT_ERROR
      return RpcCode::Internal;
    case 0x7: return RpcCode::Unavailable;         // REFUSED_STREAM
    case 0x8: return RpcCode::Cancelled;           // CANCEL
    case 0xb: return RpcCode::ResourceExhausted;   // ENHANCE_YOUR_CALM
    case 0xc: return RpcCode::PermissionDenied;    // INADEQUATE_SECURITY
    default: return RpcCode::Unknown;              // STREAM_CLOSED, FRAME_SIZE_ERROR and above
  }
}

RpcStatus status_from_transport_error(const TransportError& error) {
  RpcStatus status;
  switch (error.kind) {
    case TransportErrorKind::HeadTimeout:
      status = RpcStatus(RpcCode::Cancelled, "Timeout expired");
      break;
    case TransportErrorKind::Cancelled:
      status = RpcStatus(RpcCode::Cancelled, error.error.message());
      break;
    case TransportErrorKind::Http2:
      status = RpcStatus(code_from_http2_error(error.http2_code), "h2 protocol error: " + error.error.message());
      break;
    case TransportErrorKind::Request:
    case TransportErrorKind::ConnectionLost:
      status = RpcStatus(RpcCode::Unknown, error.error.message());
      break;
  }
  // Set after the switch because each case replaces the whole status.
  status.cause = error.error;
  return status;
}

StartedCall::~StartedCall() {
  // The stream ended or failed on its own when an item ends it; otherwise reset it.
  if (call_ && reply_) call_->cancel();
}

tl::expected<StartedCall, RpcStatus> start_grpc_call(CallTransport& transport, std::string path,
                                                     const Metadata& metadata, std::string_view encoded) {
  // The status keeps the readiness error's text only, not the error as its cause.
  if (auto ready = transport.ready(); !ready) {
    return tl::unexpected(RpcStatus(RpcCode::Unknown, "Service was not ready: " + ready.error().message()));
  }
  Http2Request request;
  request.method = "POST";
  request.path = std::move(path);
  for (auto& f : request_header_fields(metadata)) request.headers.push_back({std::move(f.name), std::move(f.value)});
  // This limit covers the wait for the head; unary_call bounds the rest separately through
  // call_deadline.
  if (const std::string* timeout = metadata.get("grpc-timeout")) request.head_timeout = parse_grpc_timeout(*timeout);
  request.body = frame_message(encoded);
  // The handler shares ownership of the reply, so events that arrive after the caller let go of it
  // still have a valid target.
  auto reply = std::make_shared<CallReply>();
  auto call = transport.start_call(std::move(request), std::make_shared<ReplyHandler>(reply));
  if (!call) return tl::unexpected(status_from_transport_error(call.error()));
  // Weak: a reply kept after its call was dropped must not keep the call.
  const std::weak_ptr<Http2Call> weak = *call;
  // Data may arrive before this is set. The reply counts those bytes meanwhile, and
  // set_flow_control returns the backlog at once.
  reply->set_flow_control([weak](std::size_t bytes) {
    if (auto c = weak.lock()) c->consume(bytes);
  });
  // The reader waits by driving the connection.
  reply->set_transport_wait([weak](const std::function<bool()>& ready, std::optional<Deadline> deadline) {
    // With the call gone there is nothing to drive: the condition is checked once, and
    // CallReply::wait_until goes on to its condition variable if it does not hold.
    auto c = weak.lock();
    return c ? c->wait(ready, deadline) : ready();
  });
  return StartedCall(std::move(reply), std::move(*call));
}

}  // namespace korvel::grpc
