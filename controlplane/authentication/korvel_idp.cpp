/*
 * Turns the identity provider's JSON replies into typed values and builds the access-token record
 * from a successful one. A reply body is first read into an OAuthTokenResponse.
 * korvel_idp_access_token_from_response then decodes the token inside it and computes when it
 * expires. The expiry stored in the record comes from the reply's expires_in, while the token's
 * own "exp" claim just decides whether the token is accepted. The current time comes from the
 * clock passed in, cut to whole seconds.
 */
#include "controlplane/authentication/korvel_idp.hpp"

#include <fmt/format.h>

#include "support/debug/debug.hpp"

namespace korvel::controlplane {
namespace {

// The signed 64-bit millisecond range in whole seconds.
constexpr std::int64_t kMaxLifetimeSecs = 9223372036854775;

}  // namespace

std::string KorvelIdpTokenClaims::debug() const {
  return debug::Node::record("KorvelIdpTokenClaims", {{"iss", debug::str(iss)}}).compact();
}

std::string KorvelIdpAccessToken::debug() const {
  return debug::Node::record("KorvelIdpAccessToken", {{"access_token", debug::Node::raw("**REDACTED**")},
                                                      {"expires_at", debug::Node::raw(expires_at.iso())},
                                                      {"claims", debug::Node::raw(claims.debug())}})
      .compact();
}

Result<UtcDateTime> compute_expires_at(std::int64_t now_secs, std::int64_t expires_in) {
  // The bound is symmetric and inclusive: 9223372036854775 passes and 9223372036854776 is refused.
  // Zero and negative periods pass too, giving an expiry at or before now.
  if (expires_in > kMaxLifetimeSecs || expires_in < -kMaxLifetimeSecs) {
    return fail(fmt::format("The access token expires_in period is invalid: {}", expires_in));
  }
  auto now = UtcDateTime::from_unix(now_secs);
  if (!now) return fail(fmt::format("The given timestamp is invalid: {}", now_secs));
  // A period within the bound can still lead to a date that UtcDateTime cannot hold, so the sum is
  // checked separately.
  auto at = now->plus_seconds(expires_in);
  if (!at) {
    return fail(fmt::format("The access token expiration date could not be calculated: {} + TimeDelta {{ secs: {}, "
                            "nanos: 0 }}",
                            now->iso(), expires_in));
  }
  return *at;
}

Result<UtcDateTime> expires_at_from_now(std::int64_t expires_in, const runtime::Clock& clock) {
  return compute_expires_at(UtcDateTime::from_wall(clock.wall_now()).unix_seconds(), expires_in);
}

Result<KorvelIdpAccessToken> korvel_idp_access_token_from_response(OAuthTokenResponse response,
                                                                   const runtime::Clock& clock) {
  // Decoding comes first, so a malformed or expired token is reported before a bad expires_in. It
  // also has to precede the move of access_token into the record below.
  auto decoded = decode_korvel_idp_claims_unverified(response.access_token, clock);
  if (!decoded) return fail(std::move(decoded).error());
  auto expires_at = expires_at_from_now(response.expires_in, clock);
  if (!expires_at) return fail(std::move(expires_at).error());
  return KorvelIdpAccessToken{std::move(response.access_token), *expires_at, std::move(decoded->claims)};
}

}  // namespace korvel::controlplane

#include "support/json/read_helpers.hpp"
#include "support/json/reader.hpp"

namespace korvel::controlplane {
namespace {

// Reads just the issuer. The "exp" claim is checked by validate_exp on the same payload text.
json::Read<KorvelIdpTokenClaims> read_claims(json::Deserializer& d) {
  KorvelIdpTokenClaims c;
  auto rec = json::read_record(d, "struct KorvelIdpTokenClaims", {json::required("iss", c.iss, json::read_string)});
  if (!rec) return json::read_fail(std::move(rec).error());
  return c;
}

}  // namespace

// The order of the fields matters: a body that is a JSON array is matched to them by position. The
// value of token_type is not compared with anything here.
Result<OAuthTokenResponse> deserialize_oauth_token_response(std::string_view body) {
  auto r = json::from_text<OAuthTokenResponse>(body, [](json::Deserializer& d) -> json::Read<OAuthTokenResponse> {
    OAuthTokenResponse out;
    auto rec = json::read_record(d, "struct OAuthTokenResponse",
                                 {json::required("access_token", out.access_token, json::read_string),
                                  json::required("expires_in", out.expires_in, json::read_i64),
                                  json::required("token_type", out.token_type, json::read_string),
                                  json::required("scope", out.scope, json::read_string)});
    if (!rec) return json::read_fail(std::move(rec).error());
    return out;
  });
  if (!r) return fail(r.error().error());
  return std::move(*r);
}

Result<OAuthTokenErrorResponse> deserialize_oauth_token_error_response(std::string_view body) {
  auto r = json::from_text<OAuthTokenErrorResponse>(body, [](json::Deserializer& d) -> json::Read<OAuthTokenErrorResponse> {
    OAuthTokenErrorResponse out;
    auto rec =
        json::read_record(d, "struct OAuthTokenErrorResponse", {json::required("error", out.error, json::read_string)});
    if (!rec) return json::read_fail(std::move(rec).error());
    return out;
  });
  if (!r) return fail(r.error().error());
  return std::move(*r);
}

Result<UnverifiedClaims<KorvelIdpTokenClaims>> decode_korvel_idp_claims_unverified(std::string_view token,
                                                                                   const runtime::Clock& clock) {
  auto jwt = read_unverified_jwt(token);
  if (!jwt) return fail(std::move(jwt).error());
  // The payload is read twice, here for the claims and below for "exp", so it stays in place. A
  // payload lacking both "iss" and "exp" is reported for "iss", because this read comes first.
  auto claims = json::from_text<KorvelIdpTokenClaims>(jwt->payload, read_claims);
  if (!claims) return fail("JSON error: " + claims.error().text());
  std::int64_t now = UtcDateTime::from_wall(clock.wall_now()).unix_seconds();
  if (auto valid = validate_exp(jwt->payload, now); !valid) return fail(std::move(valid).error());
  return UnverifiedClaims<KorvelIdpTokenClaims>{std::move(jwt->header), std::move(*claims)};
}

}  // namespace korvel::controlplane
