#pragma once
// The hashes and signatures of request signing, over OpenSSL.
// Keys and signing inputs handed in here are secrets: nothing in this file logs or quotes them.

#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::types::signing {

// SHA-256 of `data`: 32 bytes, and as 64 lower-case hex digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA-256 of `message` under `key`: 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// A P-256 key pair made from its private scalar (32 bytes, big-endian, 1 <= d < n).
struct EcdsaP256Key {
  std::string private_scalar;  // 32 bytes; secret
  std::string public_x;        // 32 bytes
  std::string public_y;        // 32 bytes
};
[[nodiscard]] Result<EcdsaP256Key> ecdsa_p256_key_from_scalar(std::string_view private_scalar);

// ECDSA P-256 over SHA-256 of `message`, DER-encoded. Randomised: two calls give different bytes.
[[nodiscard]] Result<std::string> ecdsa_p256_sha256_sign(std::string_view private_scalar, std::string_view message);
// Whether `der_signature` is a valid signature of `message` for the public point (x, y).
bool ecdsa_p256_sha256_verify(std::string_view public_x, std::string_view public_y, std::string_view message,
                              std::string_view der_signature);

}  // namespace korvel::types::signing
