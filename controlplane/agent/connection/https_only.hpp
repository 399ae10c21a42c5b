#pragma once
// Requests whose every hop must be https: the issuer's keys and the tenant root CA are trust
// material, so neither the first address nor any redirect target may be plain http.

#include "support/http/client.hpp"
#include "support/http/request.hpp"

namespace korvel::controlplane {

// Sends `request` as http::send does, following up to `request.redirects.max_redirects` redirects
// itself when `request.redirects.follow` is set (a 303, and a 301/302 of a POST, become a GET
// without body). A non-https address fails with "error sending request for url (...)" and the
// cause "https is required"; a non-https redirect target or one redirect too many with
// "error following redirect for url (...)" and the cause "https is required" or "too many redirects".
[[nodiscard]] http::Outcome send_https_only(http::Request request);

}  // namespace korvel::controlplane
