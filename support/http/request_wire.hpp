#pragma once
// What the blocking send (client.hpp) and the polled exchange (exchange.hpp) share, so that a rule
// has one copy: the checks a request passes before anything is sent, its bytes on the wire, its time
// limits and the failures of the steps before its reply.

#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "support/http/request.hpp"
#include "support/net/socket.hpp"
#include "support/url/url.hpp"

namespace korvel::http {

// The request's URL once the request may be sent: a builder error (kRequest) for a bad URL, scheme,
// header, method or framing; a send failure for a stop already requested or a zero time-out.
[[nodiscard]] tl::expected<url::Url, Failure> check_request(const Request& request);

// The time limits of one send: the connect limit applies to each connection, the total one to
// everything, redirects included.
struct Limits {
  net::Deadline total;
  std::chrono::milliseconds connect_timeout;
  static Limits of(const Request& request);
  net::Deadline connect_deadline() const;
};

// One hop of a send: what goes on the wire and where.
struct Hop {
  url::Url target;  // without fragment
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};

// The request head and body of `hop` as sent; `absolute_form` to a plain-http proxy, which alone
// gets `proxy_authorization`.
std::string request_bytes(const Hop& hop, bool absolute_form = false,
                          const std::optional<std::string>& proxy_authorization = std::nullopt);

// "error sending request for url (<url without user info and query>)"
std::string send_context(const url::Url& u);
// The reply's URL: the target without user info.
std::string without_user_info(const url::Url& u);

// A failure of `kind`: `context` over `cause`.
Failure make_failure(Failure::Kind kind, std::string context, std::string cause, bool timed_out = false,
                     bool canceled = false);
// The connection could not be made (`cause` is the connector's error).
Failure connect_failure(const std::string& context, const Error& cause, net::Deadline connect_deadline,
                        bool canceled);
// A write or wait failed: the time-out and the stop get their own texts, any other cause is kept.
Failure step_failure(Failure::Kind kind, std::string context, const Error& cause, net::Deadline total,
                     bool canceled);

}  // namespace korvel::http
