/*
 * Fetches an issuer's JSON Web Key Set, turns single keys into OpenSSL form and checks JWT
 * signatures with them. Data runs from fetch_jwks through parse_jwk_set to a JwkSet; a caller
 * picks a key with find, converts it with DecodingKey::from_jwk and passes the result to
 * verify_jwt_signature. Parsing checks only the shape of the fields, while base64 decoding and key
 * construction wait until from_jwk. Verification covers the signature alone: the claims in the
 * payload are not looked at here.
 */
#include "controlplane/agent/connection/jwk.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "controlplane/agent/connection/https_only.hpp"
#include "support/http/request_builder.hpp"
#include "support/json/reader.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {

// Key material behind a DecodingKey, held through a shared_ptr. It owns pkey and frees it once, so
// a State must not be copied by value: both copies would free the same key. For an HMAC key pkey
// stays null, which EVP_PKEY_free accepts.
struct DecodingKey::State {
  EVP_PKEY* pkey = nullptr;  // RSA, EC, Ed25519
  std::string secret;        // HMAC
  std::string curve;         // EC: "P-256", "P-384", "P-521"
  ~State() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr std::string_view kOidcTarget = "korvel_types::oidc";

// Scans to the end instead of stopping at the first hit, so the last of several entries with the
// same name wins. Returns null if there is none; the pointer refers into object and lives no
// longer than it.
const json::Content* member(const json::Content& object, std::string_view key) {
  const json::Content* found = nullptr;
  for (const auto& m : object.map) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

// An optional member may be absent or null, and both give an empty string. For a required one,
// null is reported as a wrong type, not as missing.
Result<std::string> string_member(const json::Content& object, std::string_view key, bool required) {
  const json::Content* v = member(object, key);
  if (v == nullptr || (!required && v->kind == json::Content::Kind::Null)) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (v->kind != json::Content::Kind::String) return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return v->string;
}

// Reads the members that the key type needs and ignores the rest. kty comes first because it
// decides which others are required.
Result<Jwk> read_jwk(const json::Content& c) {
  if (c.kind != json::Content::Kind::Map) return fail("invalid type for a key, expected a JWK object");
  Jwk jwk;
  auto field = [&](std::string_view key, std::string& out, bool required = true) -> Result<void> {
    Result<std::string> v = string_member(c, key, required);
    if (!v) return fail(std::move(v).error());
    out = std::move(*v);
    return {};
  };
  if (auto r = field("kty", jwk.kty); !r) return fail(std::move(r).error());
  std::string kid;
  if (auto r = field("kid", kid, false); !r) return fail(std::move(r).error());
  // string_member gives an empty string for an absent or null kid as well, so the member is looked
  // up again: jwk.kid stays unset in those cases, but a kid that is really "" is kept.
  if (const json::Content* k = member(c, "kid"); k != nullptr && k->kind == json::Content::Kind::String) jwk.kid = kid;
  Result<void> r;
  if (jwk.kty == "RSA") {
    if (r = field("n", jwk.n); r) r = field("e", jwk.e);
  } else if (jwk.kty == "EC") {
    // The curve is checked here because curve_bytes and curve_group treat any name other than
    // P-256 and P-384 as P-521.
    if (r = field("crv", jwk.crv); r && jwk.crv != "P-256" && jwk.crv != "P-384" && jwk.crv != "P-521") {
      r = fail("unknown variant `" + jwk.crv + "`, expected one of `P-256`, `P-384`, `P-521`");
    }
    if (r) r = field("x", jwk.x);
    if (r) r = field("y", jwk.y);
  } else if (jwk.kty == "OKP") {
    if (r = field("crv", jwk.crv); r && jwk.crv != "Ed25519") {
      r = fail("unknown variant `" + jwk.crv + "`, expected `Ed25519`");
    }
    if (r) r = field("x", jwk.x);
  } else if (jwk.kty == "oct") {
    r = field("k", jwk.k);
  } else {
    r = fail("unknown variant `" + jwk.kty + "`, expected one of `EC`, `RSA`, `OKP`, `oct`");
  }
  if (!r) return fail(std::move(r).error());
  return jwk;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number, the form in which a JWK carries n and e.
BnPtr bignum(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key from the collected parameters, or returns null on failure. The builder
// refers to pushed numbers and strings without copying them, so the caller must keep those alive
// until this returns. The caller owns the resulting key.
EVP_PKEY* pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return pkey;
}

// Width of one coordinate, and of r or s in a signature. P-521 needs 66 bytes, since 521 bits fill
// 65 bytes and one bit more.
std::size_t curve_bytes(std::string_view crv) { return crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66; }
const char* curve_group(std::string_view crv) {
  return crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : "secp521r1";
}

const EVP_MD* digest_of(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::HS256:
    case JwtAlgorithm::RS256:
    case JwtAlgorithm::PS256:
    case JwtAlgorithm::ES256: return EVP_sha256();
    case JwtAlgorithm::HS384:
    case JwtAlgorithm::RS384:
    case JwtAlgorithm::PS384:
    case JwtAlgorithm::ES384: return EVP_sha384();
    case JwtAlgorithm::HS512:
    case JwtAlgorithm::RS512:
    case JwtAlgorithm::PS512: return EVP_sha512();
    // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
    case JwtAlgorithm::EdDSA: return nullptr;
  }
  return nullptr;
}

DecodingKey::Family family_of(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::HS256:
    case JwtAlgorithm::HS384:
    case JwtAlgorithm::HS512: return DecodingKey::Family::Hmac;
    case JwtAlgorithm::ES256:
    case JwtAlgorithm::ES384: return DecodingKey::Family::Ec;
    case JwtAlgorithm::EdDSA: return DecodingKey::Family::Ed;
    // Takes in the RS and PS algorithms. A new algorithm of another family needs its own case
    // above, or it would count as RSA.
    default: return DecodingKey::Family::Rsa;
  }
}

// Uses the one-shot EVP_DigestVerify because Ed25519 has no streaming form. pctx belongs to ctx
// and must not be freed separately.
bool digest_verify(EVP_PKEY* pkey, const EVP_MD* md, bool pss, const std::string& sig, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey) != 1) return false;
  // JWT's PS algorithms fix the salt length to that of the digest, for example 32 bytes for PS256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so
  // testing for nonzero would accept failures.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// JOSE carries r || s; OpenSSL wants DER.
std::optional<std::string> ecdsa_der(const std::string& raw) {
  // The caller has already checked the length, so the halves are equal: a 64-byte ES256 signature
  // splits into 32 bytes each for r and s.
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr);
  // On success sig takes over r and s, and freeing sig later frees them too. On failure they still
  // belong to this function, hence the separate BN_free calls, which accept null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer, which must be released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Returns the first key with this kid; keys without one never match. The pointer refers into keys,
// so it is invalid once the set is changed or destroyed.
const Jwk* JwkSet::find(std::string_view kid) const {
  for (const Jwk& k : keys) {
    if (k.kid && *k.kid == kid) return &k;
  }
  return nullptr;
}

Result<JwkSet> parse_jwk_set(std::string_view text) {
  json::Read<json::Content> content = json::parse_content(text);
  if (!content) return fail(content.error().text());
  if (content->kind != json::Content::Kind::Map) return fail("invalid type, expected a JWK set object");
  const json::Content* keys = member(*content, "keys");
  if (keys == nullptr) return fail("missing field `keys`");
  if (keys->kind != json::Content::Kind::Seq) return fail("invalid type for `keys`, expected a sequence");
  JwkSet set;
  for (const json::Content& k : keys->seq) {
    Result<Jwk> jwk = read_jwk(k);
    // One key that can't be read fails the whole set, including keys of an unsupported type or
    // curve.
    if (!jwk) return fail(std::move(jwk).error());
    set.keys.push_back(std::move(*jwk));
  }
  return set;
}

Result<JwkSet> fetch_jwks(std::string_view issuer, std::chrono::milliseconds timeout) {
  const std::string address = std::string(issuer) + "/.well-known/openid-configuration/jwks";
  log::debug(kOidcTarget, "Fetching JWKS from {}", url::redact_url_text(address));
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.redirects = http::RedirectPolicy::limited(10);
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail(std::move(client).error());
  Result<http::Request> request = client->request("GET", address).build();
  if (!request) return fail(std::move(request).error());
  http::Outcome outcome = send_https_only(std::move(*request));
  if (!outcome) return fail(std::move(outcome.error().error));
  // An HTTP error status still arrives as a normal outcome, so it must be ruled out before the
  // body is parsed as keys.
  if (!outcome->success()) {
    return fail(fmt::format("Failed to fetch JWKS, received response code {}", http::status_text(outcome->status)));
  }
  Result<JwkSet> set = parse_jwk_set(outcome->body);
  if (!set) return fail_with("error decoding response body", std::move(set).error());
  return set;
}

// Decodes the base64 members and builds the key for the family that kty names. Malformed base64
// returns the decoder's error, while unusable key data gives InvalidKeyFormat.
Result<DecodingKey> DecodingKey::from_jwk(const Jwk& jwk) {
  auto state = std::make_shared<State>();
  DecodingKey key;
  if (jwk.kty == "oct") {
    Result<std::string> secret = decode_jwt_part(jwk.k);
    if (!secret) return fail(std::move(secret).error());
    state->secret = std::move(*secret);
    key.family_ = Family::Hmac;
  } else if (jwk.kty == "RSA") {
    Result<std::string> n = decode_jwt_part(jwk.n);
    if (!n) return fail(std::move(n).error());
    Result<std::string> e = decode_jwt_part(jwk.e);
    if (!e) return fail(std::move(e).error());
    BnPtr bn_n = bignum(*n), bn_e = bignum(*e);
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
      return fail("InvalidKeyFormat");
    }
    state->pkey = pkey_from_params("RSA", bld.get());
    key.family_ = Family::Rsa;
  } else if (jwk.kty == "EC") {
    Result<std::string> x = decode_jwt_part(jwk.x);
    if (!x) return fail(std::move(x).error());
    Result<std::string> y = decode_jwt_part(jwk.y);
    if (!y) return fail(std::move(y).error());
    const std::size_t size = curve_bytes(jwk.crv);
    // Coordinates must have their full width, leading zeros included; otherwise the border between
    // x and y in the joined point would shift.
    if (x->size() != size || y->size() != size) return fail("InvalidKeyFormat");
    // The byte 04 marks an uncompressed point, followed by x and y. For P-256 that makes 1 + 32 +
    // 32 = 65 bytes.
    std::string point = "\x04" + *x + *y;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_group(jwk.crv), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return fail("InvalidKeyFormat");
    }
    state->pkey = pkey_from_params("EC", bld.get());
    state->curve = jwk.crv;
    key.family_ = Family::Ec;
  } else if (jwk.kty == "OKP") {
    Result<std::string> x = decode_jwt_part(jwk.x);
    if (!x) return fail(std::move(x).error());
    state->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
    key.family_ = Family::Ed;
  } else {
    return fail("InvalidKeyFormat");
  }
  // Catches a failed build from the RSA, EC and Ed25519 branches in one place. The error queue is
  // per thread, so it is emptied to keep stale entries from showing up in later OpenSSL calls.
  if (key.family_ != Family::Hmac && state->pkey == nullptr) {
    ERR_clear_error();
    return fail("InvalidKeyFormat");
  }
  key.state_ = std::move(state);
  return key;
}

Result<void> verify_jwt_signature(std::string_view token, JwtAlgorithm alg, const DecodingKey& key) {
  // alg selects the digest but the key selects the branch below, so both must belong to one
  // family. An HS256 token against an RSA key stops here.
  if (family_of(alg) != key.family()) return fail("InvalidAlgorithm");
  Result<JwtParts> parts = split_jwt(token);
  if (!parts) return fail(std::move(parts).error());
  Result<std::string> signature = decode_jwt_part(parts->signature);
  if (!signature) return fail(std::move(signature).error());
  // The signature covers the encoded text, not the decoded JSON: header, dot and payload. With 20
  // and 30 characters that is the first 51 of the token.
  const std::string_view message = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  const DecodingKey::State& s = *key.state_;
  const EVP_MD* md = digest_of(alg);
  bool ok = false;
  switch (key.family()) {
    case DecodingKey::Family::Hmac: {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      ok = HMAC(md, s.secret.data(), static_cast<int>(s.secret.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len) != nullptr &&
           len == signature->size() && CRYPTO_memcmp(mac, signature->data(), len) == 0;
      break;
    }
    case DecodingKey::Family::Rsa: {
      const bool pss = alg == JwtAlgorithm::PS256 || alg == JwtAlgorithm::PS384 || alg == JwtAlgorithm::PS512;
      ok = digest_verify(s.pkey, md, pss, *signature, message);
      break;
    }
    case DecodingKey::Family::Ec: {
      const std::string_view want = alg == JwtAlgorithm::ES256 ? "P-256" : "P-384";
      // The algorithm fixes the curve: ES256 needs a P-256 key and 64 bytes, ES384 a P-384 key and
      // 96. Leaving the switch early keeps ok false, which ends in InvalidSignature.
      if (s.curve != want || signature->size() != 2 * curve_bytes(want)) break;
      std::optional<std::string> der = ecdsa_der(*signature);
      ok = der && digest_verify(s.pkey, md, false, *der, message);
      break;
    }
    case DecodingKey::Family::Ed: ok = digest_verify(s.pkey, nullptr, false, *signature, message); break;
  }
  // A failed check can leave entries in the thread's error queue, so it is cleared whatever the
  // result.
  ERR_clear_error();
  if (!ok) return fail("InvalidSignature");
  return {};
}

}  // namespace korvel::controlplane
