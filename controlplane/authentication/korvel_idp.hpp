#pragma once
// The identity provider's token replies and the access-token record made from a successful one.
//
// Error texts of the token decoding: "InvalidToken", "Base64 error: ...", "JSON error: ...",
// "Missing required claim: exp", "ExpiredSignature"; of the expiry computation: "The access
// token expires_in period is invalid: N", "The given timestamp is invalid: N", "The access
// token expiration date could not be calculated: ...".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/authentication/date_time.hpp"
#include "controlplane/authentication/jwt.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::controlplane {

struct OAuthTokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string token_type;
  std::string scope;
};

struct OAuthTokenErrorResponse {
  std::string error;
};

struct KorvelIdpTokenClaims {
  std::string iss;
  std::string debug() const;
  friend bool operator==(const KorvelIdpTokenClaims&, const KorvelIdpTokenClaims&) = default;
};

struct KorvelIdpAccessToken {
  std::string access_token;
  UtcDateTime expires_at = UtcDateTime::min();
  KorvelIdpTokenClaims claims;
  // The access token shows as "**REDACTED**".
  std::string debug() const;
  friend bool operator==(const KorvelIdpAccessToken&, const KorvelIdpAccessToken&) = default;
};

// The reply bodies (status 200, and any other status). Errors are the JSON reader's.
[[nodiscard]] Result<OAuthTokenResponse> deserialize_oauth_token_response(std::string_view body);
[[nodiscard]] Result<OAuthTokenErrorResponse> deserialize_oauth_token_error_response(std::string_view body);

// The header and claims of the token, without checking its signature; "exp" is still required
// and refused when more than 60 seconds before `clock`'s time.
[[nodiscard]]
Result<UnverifiedClaims<KorvelIdpTokenClaims>> decode_korvel_idp_claims_unverified(std::string_view token,
                                                                                   const runtime::Clock& clock);

// `now_secs` + `expires_in`, checked.
[[nodiscard]] Result<UtcDateTime> compute_expires_at(std::int64_t now_secs, std::int64_t expires_in);
// The same from `clock`'s time in whole seconds.
[[nodiscard]] Result<UtcDateTime> expires_at_from_now(std::int64_t expires_in, const runtime::Clock& clock);

// The record of a successful reply: claims read, expiry = the current whole second + expires_in.
[[nodiscard]]
Result<KorvelIdpAccessToken> korvel_idp_access_token_from_response(OAuthTokenResponse response,
                                                                   const runtime::Clock& clock);

}  // namespace korvel::controlplane
