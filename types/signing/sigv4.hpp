#pragma once
// AWS Signature Version 4 (HMAC-SHA-256) and 4a (ECDSA P-256) request signing.
//
// A request goes in (method, URI, ordered headers, payload or its hash); the headers that carry
// the signature come out, to be set on the request in place of any header of the same name.
// The signature always goes into headers, never into the query, and never expires.
//
// Secrets: the secret key, the session token and every derived key never reach a log line or an
// error text. The output headers and `canonical_request` hold the session token: never log them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::types::signing {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using HeaderFields = std::vector<HeaderField>;

// AWS credentials. There is deliberately no debug form or formatter for this type.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string provider_name;
};

enum class SigningAlgorithm { V4, V4a };
// Double: the URI path is percent-encoded once more by the signer (every AWS service but S3).
// Single: the path is signed as it stands in the URI.
enum class PercentEncodingMode { Single, Double };
enum class UriPathNormalizationMode { Enabled, Disabled };
// XAmzSha256: the payload hash is sent as "x-amz-content-sha256" and signed.
enum class PayloadChecksumKind { NoHeader, XAmzSha256 };
// Include: the session token is sent as "x-amz-security-token" and signed; Exclude: sent, not signed.
enum class SessionTokenMode { Include, Exclude };

struct SigningSettings {
  PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
  PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
  UriPathNormalizationMode uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
  SessionTokenMode session_token_mode = SessionTokenMode::Include;
  // Header names (any case) that are never signed.
  std::vector<std::string> excluded_headers = {"authorization", "user-agent", "x-amzn-trace-id", "transfer-encoding"};
};

struct SigningParams {
  SigningAlgorithm algorithm = SigningAlgorithm::V4;
  AwsCredentials identity;
  std::string region;  // V4: the region; V4a: the region set ("us-east-1", "us-*,eu-west-1", "*")
  std::string service_name;
  std::chrono::system_clock::time_point time;
  SigningSettings settings;
};

struct SignableRequest {
  std::string method;
  // An absolute URI ("https://host:port/path?query") or the origin form ("/path?query"); a
  // fragment is ignored. The host header is taken from the authority when `headers` has none.
  std::string uri;
  HeaderFields headers;  // in order, duplicates kept; values must be text (tab, space to '~', 0x80 up)
  std::string payload;
  // When set, signed in place of the payload's SHA-256: "UNSIGNED-PAYLOAD", "STREAMING-...", a hex hash.
  std::optional<std::string> payload_hash;
};

struct SigningOutput {
  // In this order: x-amz-date, x-amz-content-sha256, x-amz-security-token, x-amz-region-set,
  // authorization (each only where it applies).
  HeaderFields headers;
  std::string signature;          // lower-case hex
  std::string canonical_request;  // holds the session token when it is signed
  std::string string_to_sign;
};

[[nodiscard]] Result<SigningOutput> sign_request(const SignableRequest& request, const SigningParams& params);

// "20150830T123600Z" and "20150830"; fails outside the years 0 to 9999.
[[nodiscard]] Result<std::string> format_amz_date_time(std::chrono::system_clock::time_point time);
[[nodiscard]] Result<std::string> format_amz_date(std::chrono::system_clock::time_point time);

// The V4 signing key: HMAC chain over "AWS4" + secret, date, region, service, "aws4_request".
std::string signing_key_v4(std::string_view secret_access_key, std::string_view date, std::string_view region,
                           std::string_view service_name);

// The V4a key pair derived from the credentials (counter-mode KDF with HMAC-SHA-256 over "AWS4A" + secret).
struct SigV4aKeyPair {
  std::string private_scalar;  // 32 bytes; secret
  std::string public_x;        // 32 bytes
  std::string public_y;        // 32 bytes
};
[[nodiscard]] Result<SigV4aKeyPair> signing_key_v4a(std::string_view access_key_id, std::string_view secret_access_key);

// Signatures of a bare string to sign, as lower-case hex.
std::string sign_string_v4(std::string_view signing_key, std::string_view string_to_sign);
// DER-encoded ECDSA P-256 over the SHA-256 of the string; randomised.
[[nodiscard]] Result<std::string> sign_string_v4a(std::string_view private_scalar, std::string_view string_to_sign);

// Percent-encoding of the canonical request: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper case);
// the path form keeps '/' too.
std::string uri_encode(std::string_view bytes);
std::string uri_encode_path(std::string_view bytes);
// RFC 3986 dot-segment and empty-segment removal as the signer does it ("//a/./b/../" -> "/a/").
std::string normalize_uri_path(std::string_view path);

}  // namespace korvel::types::signing
