#pragma once
// One HTTP/2 client connection (nghttp2) over an encrypted byte stream that a connector made:
// direct TCP+TLS, or TLS through a CONNECT tunnel (support/net/connector.hpp).
//
// One I/O thread owns the nghttp2 session and the socket; calls may be started from any
// thread and are multiplexed on the one connection. How a gRPC call uses it:
//
//   Http2Request req;
//   req.path = "/korvel.EdgeCommander/GetPolicy";
//   req.headers = {{"te", "trailers"}, {"content-type", "application/grpc"},
//                  {"authorization", "Bearer ..."}, {"grpc-timeout", "30S"}};
//   req.body = framed_message;                // flag byte, 4-byte big-endian length, message
//   req.head_timeout = std::chrono::seconds(30);
//   auto reply = connection->unary(std::move(req));    // blocks; head, body, trailers
//
// or, for a reply stream, `start_call` with an `Http2StreamHandler` whose callbacks receive
// the head, each piece of the body as it arrives, the trailers and the end.
//
// What the peer may send is bounded by the session (http2_session.hpp): header blocks of at
// most 32 KiB decoded, and flow control that lets a call at most its window (8 MiB) of body that
// the reader has not yet taken, the connection at most 16 MiB over all its calls. The I/O loop
// reads a bounded piece at a time and looks at timers, cancellations and new calls between
// pieces, so a peer that never stops sending does not hold a call past its head deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error/error.hpp"
#include "support/net/socket.hpp"
#include "support/net/stream.hpp"
#include "support/net/tls.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::grpc {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The transport underneath is shared with the HTTP/1.1 client.
using net::Deadline;
using net::Fd;
// A connected, encrypted byte stream: what a connector hands the HTTP/2 connection.
using SecureStream = net::Stream;

// Why a call failed, so the gRPC layer can map it to a status.
enum class TransportErrorKind {
  Request,         // refused before anything was sent (bad header, connection already closed)
  HeadTimeout,     // the head did not arrive within the call's `head_timeout`
  Cancelled,       // the caller cancelled, or the connection was dropped by its owner
  Http2,           // the peer reset the stream or the connection with `http2_code`
  ConnectionLost,  // the socket or TLS failed, or the peer closed the connection mid-call
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::ConnectionLost;
  std::uint32_t http2_code = 0;  // for Http2: the RST_STREAM or GOAWAY error code
  Error error;
};

struct Http2Request {
  std::string method = "POST";
  std::string path;   // ":path"; scheme and authority come from the connection
  Headers headers;    // regular fields in order, lower-case names
  std::string body;   // sent whole, then END_STREAM
  // Limit for the wait from the start of the call until the reply head; none = unlimited.
  std::optional<std::chrono::nanoseconds> head_timeout;
};

struct Http2ResponseHead {
  int status = 0;
  Headers headers;    // without pseudo-headers
};

struct Http2Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<Headers> trailers;  // none when the stream ended without a trailer block
};

// Receives one call's reply. Every callback runs on the connection's I/O thread, in order:
// `on_head` once (a reply of headers only, END_STREAM on the head, ends there), `on_data`
// for each piece of the body, `on_trailers` at most once, then `on_close` exactly once (also
// after a failure, with the reason). Callbacks only move bytes and state: they must not block.
class Http2StreamHandler {
 public:
  virtual ~Http2StreamHandler() = default;
  virtual void on_head(Http2ResponseHead head) = 0;
  virtual void on_data(std::string_view bytes) = 0;
  virtual void on_trailers(Headers trailers) = 0;
  virtual void on_close(std::optional<TransportError> failure) = 0;
  // True when the reader tells the call what it has taken with `Http2Call::consume`, so a
  // reader that falls behind holds the peer back; otherwise body bytes count as taken once
  // `on_data` returns.
  virtual bool paces_reads() const { return false; }
};

// A started call. Dropping the handle does not cancel the call.
class Http2Call {
 public:
  virtual ~Http2Call() = default;
  // Resets the stream (CANCEL); `on_close` follows with kind Cancelled unless the call had
  // already ended.
  virtual void cancel() = 0;
  // For a handler that paces its reads: the reader has taken `bytes` more of the body, so the
  // peer may send that many more. Any thread; never blocks on the network.
  virtual void consume(std::size_t bytes) = 0;
};

struct Http2ConnectionOptions {
  std::string authority;   // ":authority", host[:port] of the server
  std::string scheme = "https";
  std::shared_ptr<runtime::Clock> clock;  // the timers' clock; system clock when null
  // A tunnelled stream speaks HTTP/2 whatever ALPN chose; a direct one must have chosen "h2".
  bool require_h2_alpn = true;
};

class Http2Connection {
 public:
  // Takes over the stream, requires ALPN "h2" on it (unless the options say otherwise), sends
  // the connection preface and starts the I/O thread.
  [[nodiscard]]
  static Result<std::shared_ptr<Http2Connection>> start(SecureStream stream, Http2ConnectionOptions options);

  // Closes the connection: open calls end with kind Cancelled, then the I/O thread stops.
  ~Http2Connection();
  // The same, while copies of the handle may still be held: returns once the I/O thread has
  // ended (at once when it had), and later calls are refused. Any thread; repeatable.
  void close();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Starts a call. Refused at once (kind Request) for a header name or value the wire must
  // not carry (control bytes, upper case) and when the connection has already ended.
  [[nodiscard]]
  tl::expected<std::shared_ptr<Http2Call>, TransportError> start_call(Http2Request request,
                                                                      std::shared_ptr<Http2StreamHandler> handler);

  // Starts a call and blocks until it ends: the whole reply, or why it failed.
  [[nodiscard]] tl::expected<Http2Response, TransportError> unary(Http2Request request);

  // None while the connection can carry new calls; afterwards the reason it ended.
  std::optional<TransportError> failure() const;

  const std::string& authority() const;

  struct Impl;

 private:
  explicit Http2Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Checks a header field for the wire: name non-empty lower-case token characters, value
// free of control bytes other than tab. The error names the field, never its value.
[[nodiscard]] Result<void> check_header_field(const Header& field);

}  // namespace korvel::grpc
