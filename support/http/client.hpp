#pragma once
// Sends one request on its own connection (support/net: direct, or through the proxy the caller
// chose) and reads the whole reply, head and body bounded.
//
// http and https only; TLS peers are always verified against the system roots
// (support/os/root_store.hpp), host name or IP included. Error texts show the URL without
// its query, fragment and user info, and never a header value or body.

#include <string>

#include <tl/expected.hpp>

#include "support/error/error.hpp"
#include "support/http/request.hpp"
#include "support/http/response.hpp"

namespace korvel::http {

struct Failure {
  enum class Kind {
    kRequest,   // the request is unusable (bad URL, scheme, header); nothing was sent
    kSend,      // no reply head: connect, TLS, proxy or protocol failure
    kBody,      // the reply began but was not read whole: a body (or head) too large, cut or stalled
  };
  Kind kind = Kind::kSend;
  bool timed_out = false;  // the connect or total time-out ran out
  bool canceled = false;   // the stop token was triggered
  Error error;             // "error sending request for url (...)" with its causes
};

using Outcome = tl::expected<Response, Failure>;

// Performs `request`. Never throws.
[[nodiscard]] Outcome send(const Request& request);

// The same, with the failure reduced to its error.
[[nodiscard]] Result<Response> fetch(const Request& request);

}  // namespace korvel::http
