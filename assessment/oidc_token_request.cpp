/*
 * Sends one GET for a token: the audience is added to the address, the caller's hook amends the
 * request, and the body of an accepted reply goes to the caller's reader, whose result or error is
 * returned unchanged.
 */
#include "assessment/oidc_token_request.hpp"

#include <chrono>

#include "support/http/client.hpp"
#include "support/http/response.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment {


Result<std::string> request_oidc_token(const std::string& address, const OidcRequestHook& hook,
                                       std::string_view audience, const OidcBodyReader& read_body) {
  http::Request request;
  request.method = "GET";
  request.url = address;
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(30);
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::from_environment();
  auto url = url::Url::parse(address);
  if (!url) return fail("Invalid OIDC client credentials request: " + url.error().message());
  url->append_query_pair("audience", audience);
  request.url = url->href();
  // Runs last, so the hook sees the final URL and may override the settings above; an empty hook
  // is skipped.
  if (hook) hook(request);

  auto outcome = http::send(request);
  if (!outcome) {
    // A body failure is passed on without the prefix.
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome).error().error);
    return fail("Invalid OIDC client credentials request: " + outcome.error().error.message());
  }
  if (outcome->status != 200) {
    return fail("Failed to obtain OIDC token. HTTP response status: " + http::status_text(outcome->status));
  }
  return read_body(outcome->body);
}

}  // namespace korvel::assessment
