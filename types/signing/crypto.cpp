/*
 * Wraps OpenSSL hashing, HMAC and P-256 signatures behind functions that take and return raw bytes
 * in strings. Signing starts from a bare 32-byte scalar: it is range-checked, its public point is
 * computed, and both are assembled into an OpenSSL key. Verification builds a public-only key from
 * the two coordinates through the same helper. OpenSSL objects are held by owning pointers, so
 * early returns on failure release them.
 */
#include "types/signing/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>

#include "support/text/hex.hpp"

namespace korvel::types::signing {
namespace {

// The free function is a template argument, which leaves the deleter without state. BIGNUMs use
// the clearing variant because they hold private scalars, whose memory must be wiped before it is
// released.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// Reinterprets without copying, so the result is valid as long as the viewed data is.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An EVP_PKEY for P-256 from the uncompressed public point and, when given, the private scalar.
PkeyPtr make_pkey(std::string_view public_point, const BIGNUM* private_scalar) {
  // Null on failure. The builder keeps references to the pushed name, point and scalar until it is
  // turned into parameters, so they must stay alive up to that call.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  static char group_name[] = SN_X9_62_prime256v1;
  // A length of 0 makes OpenSSL measure the group name itself.
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                        public_point.size()))
    return nullptr;
  if (private_scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar)) return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The selection must match what was pushed: a public-only key has no private part to import.
  int selection = private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) return nullptr;
  return PkeyPtr(pkey);
}

struct PointAndScalar {
  BnPtr scalar;
  std::string public_point;  // 65 bytes, uncompressed
};

// Computes the public point d*G and returns it with the parsed scalar, so that callers can build a
// key without parsing the scalar again.
Result<PointAndScalar> point_for_scalar(std::string_view private_scalar) {
  if (private_scalar.size() != 32) return fail("ECDSA P-256 private key must be 32 bytes");
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bn_ctx(BN_CTX_new());
  BnPtr d(BN_bin2bn(bytes(private_scalar), 32, nullptr));
  if (!group || !bn_ctx || !d) return fail("ECDSA P-256 key setup failed");
  // Zero would give the point at infinity, and values from the group order n upwards repeat
  // smaller ones, so the accepted range is 1 to n - 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return fail("ECDSA P-256 private key is out of range");
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()))
    return fail("ECDSA P-256 public key computation failed");
  // One format byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 = 65.
  unsigned char out[65];
  size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, bn_ctx.get());
  if (n != sizeof out) return fail("ECDSA P-256 public key computation failed");
  return PointAndScalar{std::move(d), std::string(reinterpret_cast<char*>(out), n)};
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(bytes(data), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256_hex(std::string_view data) { return text::hex_lower(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL supports; len then reports the 32 bytes SHA-256 really
  // gives.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key needs a valid pointer.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(key.data()), int(key.size()), bytes(message), message.size(), out, &len);
  std::string mac(reinterpret_cast<char*>(out), len);
  // The result may serve as a key in the next derivation step, so the stack copy is wiped.
  // OPENSSL_cleanse is used because a plain memset on a dying buffer can be optimised away.
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

Result<EcdsaP256Key> ecdsa_p256_key_from_scalar(std::string_view private_scalar) {
  auto ps = point_for_scalar(private_scalar);
  if (!ps) return fail(std::move(ps).error());
  // Skips the format byte: x occupies bytes 1 to 32 and y bytes 33 to 64.
  return EcdsaP256Key{std::string(private_scalar), ps->public_point.substr(1, 32), ps->public_point.substr(33, 32)};
}

Result<std::string> ecdsa_p256_sha256_sign(std::string_view private_scalar, std::string_view message) {
  auto ps = point_for_scalar(private_scalar);
  if (!ps) return fail(std::move(ps).error());
  PkeyPtr pkey = make_pkey(ps->public_point, ps->scalar.get());
  if (!pkey) return fail("ECDSA P-256 key setup failed");
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign call has no output buffer and just reports the maximum signature
  // size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(message), message.size()) <= 0)
    return fail("ECDSA P-256 signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) <=
      0)
    return fail("ECDSA P-256 signing failed");
  // DER integers vary in length, so the signature is often shorter than the maximum; without the
  // cut, stray zero bytes would follow it.
  sig.resize(len);
  return sig;
}

bool ecdsa_p256_sha256_verify(std::string_view public_x, std::string_view public_y, std::string_view message,
                              std::string_view der_signature) {
  // The length check keeps the coordinates from shifting against each other once they are joined
  // into one point.
  if (public_x.size() != 32 || public_y.size() != 32) return false;
  std::string point = "\x04";
  point.append(public_x).append(public_y);
  PkeyPtr pkey = make_pkey(point, nullptr);
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0) return false;
  // Compared with 1 because a bad signature gives 0 and an error, such as malformed DER, may give
  // a negative value, which would count as true.
  return EVP_DigestVerify(md.get(), bytes(der_signature), der_signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace korvel::types::signing
