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
  if (expires_in > kMaxLifetimeSecs || expires_in < -kMaxLifetimeSecs) {
    return fail(fmt::format("The access token expires_in period is invalid: {}", expires_in));
  }
  auto now = UtcDateTime::from_unix(now_secs);
  if (!now) return fail(fmt::format("The given timestamp is invalid: {}", now_secs));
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
  auto decoded = decode_korvel_idp_claims_unverified(response.access_token, clock);
  if (!decoded) return fail(std::move(decoded).error());
  auto expires_at = expires_at_from_now(response.expires_in, clock);
  if (!expires_at) return fail(std::move(expires_at).error());
  return KorvelIdpAccessToken{std::move(response.access_token), *expires_at, std::move(decoded->second)};
}

}  // namespace korvel::controlplane
