#pragma once
// JSON Web Keys (RFC 7517): the issuer's key set, fetched over https only, and the OpenSSL
// verification of a compact JWT's signature with one of its keys.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/authentication/jwt.hpp"
#include "support/error/error.hpp"

namespace korvel::controlplane {

// One key. RSA: n, e; EC: crv (P-256, P-384, P-521), x, y; OKP: crv (Ed25519), x; oct: k. The
// values are base64url text as in the set.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::string n, e;
  std::string crv, x, y;
  std::string k;
};

struct JwkSet {
  std::vector<Jwk> keys;
  // The first key whose "kid" equals `kid`.
  const Jwk* find(std::string_view kid) const;
};

// {"keys": [...]}; other members are ignored. Errors name the broken part.
[[nodiscard]] Result<JwkSet> parse_jwk_set(std::string_view json);

// GET issuer + "/.well-known/openid-configuration/jwks" (plain concatenation) within `timeout`.
// Errors: the HTTP client's, "Failed to fetch JWKS, received response code {status}",
// "error decoding response body" with the reason.
[[nodiscard]] Result<JwkSet> fetch_jwks(std::string_view issuer, std::chrono::milliseconds timeout);

// A verification key made of a JWK.
class DecodingKey {
 public:
  enum class Family { Hmac, Rsa, Ec, Ed };
  // Errors: "Base64 error: ..." for a value that is no base64url, "InvalidKeyFormat" for key
  // material OpenSSL refuses.
  [[nodiscard]] static Result<DecodingKey> from_jwk(const Jwk& jwk);
  Family family() const { return family_; }

  struct State;

 private:
  friend Result<void> verify_jwt_signature(std::string_view, JwtAlgorithm, const DecodingKey&);
  Family family_ = Family::Hmac;
  std::shared_ptr<const State> state_;
};

// Checks the signature of `token` for `alg` with `key`: "InvalidAlgorithm" when the key's family
// does not suit the algorithm, "InvalidSignature" when it does not verify, "InvalidToken" /
// "Base64 error: ..." for a token that cannot be split or decoded.
[[nodiscard]] Result<void> verify_jwt_signature(std::string_view token, JwtAlgorithm alg, const DecodingKey& key);

}  // namespace korvel::controlplane
