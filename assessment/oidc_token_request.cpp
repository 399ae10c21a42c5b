#include "assessment/oidc_token_request.hpp"

#include <chrono>

#include "support/http/client.hpp"
#include "support/http/response.hpp"
#include "support/text/form_urlencoded.hpp"

namespace korvel::assessment {


std::string append_query_pair(const std::string& url, std::string_view name, std::string_view value) {
  const auto hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  const auto question = head.find('?');
  if (question == std::string::npos) {
    head += '?';
  } else if (question + 1 < head.size()) {
    head += '&';
  }
  head += text::form_urlencode(name);
  head += '=';
  head += text::form_urlencode(value);
  return head + fragment;
}

Result<std::string> request_oidc_token(const std::string& address, const OidcRequestHook& hook,
                                       std::string_view audience, const OidcBodyReader& read_body) {
  http::Request request;
  request.method = "GET";
  request.url = address;
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(30);
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::from_environment();
  if (hook) hook(request);
  request.url = append_query_pair(request.url, "audience", audience);

  auto outcome = http::send(request);
  if (!outcome) {
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome).error().error);
    return fail("Invalid OIDC client credentials request: " + outcome.error().error.message());
  }
  if (outcome->status != 200) {
    return fail("Failed to obtain OIDC token. HTTP response status: " + http::status_text(outcome->status));
  }
  return read_body(outcome->body);
}

}  // namespace korvel::assessment
