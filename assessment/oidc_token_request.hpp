#pragma once
// The HTTP exchange that fetches an identity token (GitHub Actions, Google Cloud): GET the address
// with the platform's header and the "audience" query parameter appended; only status 200 counts.
// Bounded: connect 10 s, total 30 s; http and https only; redirects are not followed.

#include <functional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/http/request.hpp"

namespace korvel::assessment {

// Adds the platform's header to the request.
using OidcRequestHook = std::function<void(http::Request&)>;
// Turns the reply body into the token text.
using OidcBodyReader = std::function<Result<std::string>(const std::string& body)>;

[[nodiscard]]
Result<std::string> request_oidc_token(const std::string& address, const OidcRequestHook& hook,
                                       std::string_view audience, const OidcBodyReader& read_body);

}  // namespace korvel::assessment
