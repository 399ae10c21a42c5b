#pragma once
// The client-credentials request that trades the run's identity token for the tenant's access
// token: POST {identity provider}/connect/token with the token inside the "attestation" field.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "controlplane/authentication/korvel_idp.hpp"
#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "support/http/request.hpp"
#include "types/client_id.hpp"

namespace korvel::controlplane {

// Sends one request; tests put a fake in place of http::send.
using HttpSend = std::function<http::Outcome(const http::Request&)>;

// {"<short name of the client ID's identity>":{"identityToken":"<token>"},"version":"1.0.0"}
std::string idp_attestation_json(const types::ClientId& client_id, const std::string& token);

// The form fields grant_type, client_id and attestation, in that order.
std::vector<std::pair<std::string, std::string>> idp_token_form(const types::ClientId& client_id,
                                                                const assessment::trusted_oidc_tokens::TrustedOidcToken& token);

// The request's headers: Content-Type, User-Agent (the shared value), Accept, and
// X-Korvel-ResourceSet when a resource set is given. Error: "Invalid resource set: failed to
// parse header value".
[[nodiscard]] Result<http::HeaderList> idp_token_headers(const std::optional<std::string>& resource_set_id);

// `identity_provider_url` is "https://{tenant}.id.{domain}" without a trailing slash. Redirects are
// not followed; connect time-out 10 s, total 60 s. Errors: "Invalid resource set: ...", "Error when
// sending OIDC client credentials request: {chain}", the HTTP client's body error, the JSON
// reader's error, "Failed to obtain access token. HTTP response status: {status}[. Server error:
// {error}.]".
[[nodiscard]]
Result<OAuthTokenResponse> request_idp_access_token(const std::string& identity_provider_url,
                                                    const types::ClientId& client_id,
                                                    const assessment::trusted_oidc_tokens::TrustedOidcToken& token,
                                                    const std::optional<std::string>& resource_set_id,
                                                    const HttpSend& send = http::send);

}  // namespace korvel::controlplane
