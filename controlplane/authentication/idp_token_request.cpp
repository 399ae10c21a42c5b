/*
 * Builds and sends the form POST that exchanges an identity token for an access token, and turns
 * each outcome into a parsed response or an error text. The headers are made first, because they
 * alone can be refused before sending. The body wraps the token in JSON and then form-encodes that
 * JSON. Sending goes through the caller's function, so the handling of replies and failures does
 * not depend on a real connection.
 */
#include "controlplane/authentication/idp_token_request.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/http/headers.hpp"
#include "support/http/response.hpp"
#include "support/log/log.hpp"
#include "support/text/form_urlencoded.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::controlplane {
namespace {

constexpr const char* kTarget = "korvel_controlplane::authentication::korvel_idp";

}  // namespace

std::string idp_attestation_json(const types::ClientId& client_id, const std::string& token) {
  // nlohmann::json keeps keys sorted, so the identity member always precedes "version".
  nlohmann::json attestation;
  // The double braces make nlohmann::json build an object from the pair; single braces would give
  // the array ["identityToken", token].
  attestation[std::string(types::client_identity_short_name(client_id.identity))] = {{"identityToken", token}};
  attestation["version"] = "1.0.0";
  // A given token need not be UTF-8; it must not make the writer throw.
  return attestation.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> idp_token_form(
    const types::ClientId& client_id, const assessment::trusted_oidc_tokens::TrustedOidcToken& token) {
  return {{"grant_type", "client_credentials"},
          {"client_id", types::client_id_display(client_id)},
          {"attestation", idp_attestation_json(client_id, assessment::trusted_oidc_tokens::trusted_oidc_token_text(token))}};
}

Result<http::HeaderList> idp_token_headers(const std::optional<std::string>& resource_set_id) {
  http::HeaderList headers;
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  headers.push_back({"User-Agent", types::shared_user_agent_value().value});
  headers.push_back({"Accept", "application/json"});
  // Only an absent resource set omits the header; an empty string is sent as an empty value.
  if (resource_set_id) {
    if (!http::is_valid_header_value(*resource_set_id)) return fail("Invalid resource set: failed to parse header value");
    headers.push_back({"X-Korvel-ResourceSet", *resource_set_id});
  }
  return headers;
}

Result<OAuthTokenResponse> request_idp_access_token(const std::string& identity_provider_url,
                                                    const types::ClientId& client_id,
                                                    const assessment::trusted_oidc_tokens::TrustedOidcToken& token,
                                                    const std::optional<std::string>& resource_set_id,
                                                    const HttpSend& send) {
  // Must stay ahead of send, so that a bad resource set ends the call with nothing sent.
  auto headers = idp_token_headers(resource_set_id);
  if (!headers) return fail(std::move(headers).error());

  http::Request request;
  request.method = "POST";
  request.url = identity_provider_url + "/connect/token";
  request.headers = std::move(*headers);
  request.body = text::form_urlencode_pairs(idp_token_form(client_id, token));
  // A redirect comes back as an ordinary reply and ends below as a failed status, so the form with
  // its token is not posted to the new address.
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::from_environment();
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(60);

  log::debug(kTarget, "Requesting token from {}", identity_provider_url);
  auto reply = send(request);
  if (!reply) {
    // Body failures keep their error and its causes as they are. Other failures are flattened into
    // one message, with the causes joined by "; ".
    if (reply.error().kind == http::Failure::Kind::kBody) return tl::unexpected(std::move(reply.error().error));
    return fail("Error when sending OIDC client credentials request: " + reply.error().error.chain_text("; "));
  }
  // Other 2xx codes count as failures too: a 201 yields "... status: 201 Created".
  if (reply->status == 200) {
    auto parsed = deserialize_oauth_token_response(reply->body);
    if (!parsed) return fail(std::move(parsed).error());
    return std::move(*parsed);
  }
  std::string status = "Failed to obtain access token. HTTP response status: " + http::status_text(reply->status);
  // The error body is optional detail: if it cannot be read or its error text is empty, the status
  // alone is reported.
  auto error_reply = deserialize_oauth_token_error_response(reply->body);
  if (error_reply && !error_reply->error.empty()) return fail(status + ". Server error: " + error_reply->error + ".");
  return fail(status);
}

}  // namespace korvel::controlplane
