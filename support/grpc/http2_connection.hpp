#pragma once
// One HTTP/2 client connection (nghttp2) over an encrypted byte stream that a connector made:
// direct TCP+TLS, or TLS through a CONNECT tunnel (support/net/connector.hpp).
//
// No thread of its own: the connection is read and written by the threads that wait on its
// calls. A waiter that finds nobody driving the connection drives it (polls the socket, feeds the
// session, sends, runs the timers and hands every call its events, its own and others') until its
// own wait is over, then hands the driving to another waiter; the other waiters sleep until their
// call has news or the driving comes to them. Calls may be started, cancelled and read from any
// thread and are multiplexed on the one connection; while nobody waits, nothing reads the socket,
// so what the peer sends meanwhile (PINGs, SETTINGS) is answered at the next wait. How a gRPC
// call uses it:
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
// the head, each piece of the body as it arrives, the trailers and the end, and the call's
// `wait` to block until the handler has heard what the reader waits for.
//
// What the peer may send is bounded by the session (http2_session.hpp): header blocks of at
// most 32 KiB decoded, and flow control that lets a call at most its window (8 MiB) of body that
// the reader has not yet taken, the connection at most 16 MiB over all its calls. The driver
// reads a bounded piece at a time and looks at timers, cancellations and new calls between
// pieces, so a peer that never stops sending does not hold a call past its head deadline; it runs
// the timers of every call, not only of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Receives one call's reply. Every callback runs on the thread driving the connection, one at a
// time and without the connection's locks held, in order: `on_head` once (a reply of headers only,
// END_STREAM on the head, ends there), `on_data` for each piece of the body, `on_trailers` at most
// once, then `on_close` exactly once (also after a failure, with the reason). Callbacks only move
// bytes and state: they may start, cancel and consume calls and close the connection, but must not
// block (nor wait on a call).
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
  // Blocks until `ready()` holds or `deadline` passes (none: no limit), driving the connection
  // while no other waiter does; true when `ready()` held. `ready` looks at what this call's
  // handler has heard: it is called on this thread without the connection's locks, often, and
  // must be quick. Also false when the connection has ended and `ready()` still does not hold, and
  // at once from a handler (the thread driving cannot wait). A deadline already passed still
  // takes in what the socket holds at that moment.
  virtual bool wait(const std::function<bool()>& ready, std::optional<Deadline> deadline) = 0;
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
  // Takes over the stream and requires ALPN "h2" on it (unless the options say otherwise); the
  // connection preface goes out with the first call.
  [[nodiscard]]
  static Result<std::shared_ptr<Http2Connection>> start(SecureStream stream, Http2ConnectionOptions options);

  // Closes the connection: open calls end with kind Cancelled.
  ~Http2Connection();
  // The same, while copies of the handle may still be held: returns once every open call has
  // heard its end (at once when the connection had ended), and later calls are refused. Any
  // thread, repeatable; from a handler it returns at once and the connection ends when the
  // handler has returned.
  void close();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Starts a call; never blocks: the request goes out when a waiter next drives the connection.
  // Refused at once (kind Request) for a header name or value the wire must not carry (control
  // bytes, upper case) and when the connection has already ended.
  [[nodiscard]]
  tl::expected<std::shared_ptr<Http2Call>, TransportError> start_call(Http2Request request,
                                                                      std::shared_ptr<Http2StreamHandler> handler);

  // Starts a call and blocks until it ends: the whole reply, or why it failed.
  [[nodiscard]] tl::expected<Http2Response, TransportError> unary(Http2Request request);

  // None while the connection can carry new calls; afterwards the reason it ended. When no
  // call is driving the connection, first takes in what the peer sent meanwhile, without
  // waiting, so that a peer that went away while the connection was idle is seen.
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
