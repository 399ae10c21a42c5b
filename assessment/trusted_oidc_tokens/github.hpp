#pragma once
// The GitHub Actions identity token, from the job's token endpoint.

#include <string>
#include <string_view>
#include <utility>

#include "assessment/helper/environment.hpp"
#include "support/error/error.hpp"
#include "support/http/request.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

struct GithubOidcTokenResponse {
  std::string value;
};

struct GithubTokenRequestParts {
  std::string address;        // ACTIONS_ID_TOKEN_REQUEST_URL, unchanged
  std::string authorization;  // "Bearer " + ACTIONS_ID_TOKEN_REQUEST_TOKEN
};

// Fails with "Could not read environment variable: <name>", or "failed to parse header value" for a
// request token that cannot be a header value (the error never shows the token).
[[nodiscard]] Result<GithubTokenRequestParts> github_token_request_parts(const helper::EnvironmentSnapshot& snapshot);
void add_github_authorization_header(http::Request& request, const std::string& authorization);
// The "value" of a GithubOidcTokenResponse document.
[[nodiscard]] Result<std::string> parse_github_token_response(const std::string& body);

[[nodiscard]]
Result<std::string> fetch_github_identity_token(std::string_view audience, const helper::EnvironmentSnapshot& snapshot);

}  // namespace korvel::assessment::trusted_oidc_tokens
