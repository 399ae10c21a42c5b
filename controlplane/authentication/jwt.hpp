#pragma once
// Our own JWT reading: compact form split, base64url (no padding) decoding, the JOSE header,
// and the registered-claim checks. The signature is verified only by callers that need it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::controlplane {

// The algorithms a JWT header may name.
enum class JwtAlgorithm { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };
std::string_view jwt_algorithm_name(JwtAlgorithm alg);

struct JwtHeader {
  std::optional<std::string> typ;
  JwtAlgorithm alg = JwtAlgorithm::HS256;
  std::optional<std::string> cty;
  std::optional<std::string> jku;
  std::optional<std::string> jwk;  // the key as compact JSON
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::vector<std::string>> x5c;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;  // "x5t#S256"

  // typ "JWT", alg HS256, nothing else.
  static JwtHeader default_header();
  std::string debug() const;
  friend bool operator==(const JwtHeader&, const JwtHeader&) = default;
};

// The three parts of a compact JWT. Fails with "InvalidToken" for fewer than two dots; with
// more, the extra dots stay in the header part.
struct JwtParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};
[[nodiscard]] Result<JwtParts> split_jwt(std::string_view token);

// base64url without padding; errors are "Base64 error: " and the detail.
[[nodiscard]] Result<std::string> decode_jwt_part(std::string_view part);

// The JOSE header from its decoded JSON; errors are "JSON error: " and the reader's message.
[[nodiscard]] Result<JwtHeader> read_jwt_header(std::string_view json);

// The header and the decoded payload of a compact token, the signature not checked; the first
// error of split_jwt, decode_jwt_part and read_jwt_header, header before payload.
struct UnverifiedJwt {
  JwtHeader header;
  std::string payload;
};
[[nodiscard]] Result<UnverifiedJwt> read_unverified_jwt(std::string_view token);

// The header and the claims read from an unverified token's payload.
template <typename Claims>
struct UnverifiedClaims {
  JwtHeader header;
  Claims claims;
};

// The registered-claim checks of an unverified read: "exp" must be a non-negative integer
// ("Missing required claim: exp") not more than 60 seconds before `now_unix`
// ("ExpiredSignature"). `payload_json` is the decoded payload.
[[nodiscard]] Result<void> validate_exp(std::string_view payload_json, std::int64_t now_unix);

}  // namespace korvel::controlplane
