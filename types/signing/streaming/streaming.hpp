#pragma once
// Re-signing an S3 upload in the AWS chunked streaming form with other credentials, and cleaning
// the signing data of an earlier signature out of a request.
//
// The body is one byte buffer; each signature is overwritten in place and handed back, so the
// caller can chain it into the next chunk. A new signature must fit the field it replaces: an
// ECDSA signature shorter than its field is padded with '*' (the chunked form's fixed-width
// field); one that does not fit, or an HMAC signature of another length, fails the call. A failed
// call changes neither the buffer nor the position. The signing key is a secret: it never reaches
// a log line or an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::types::signing {

// What an "x-amz-content-sha256" value means (compared exactly, case-sensitive).
struct ContentSha256Kind {
  enum class Kind {
    UnsignedPayload,                           // "UNSIGNED-PAYLOAD"
    StreamingUnsignedPayloadTrailer,           // "STREAMING-UNSIGNED-PAYLOAD-TRAILER"
    StreamingAws4HmacSha256Payload,            // "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
    StreamingAws4HmacSha256PayloadTrailer,     // "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
    StreamingAws4EcdsaP256Sha256Payload,       // "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"
    StreamingAws4EcdsaP256Sha256PayloadTrailer,  // "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER"
    Other,                                     // any other text, held in `value`
    Raw,                                       // a value that is not text, held unchanged in `value`
  };
  Kind kind = Kind::Other;
  std::string value;  // Other and Raw only
  friend bool operator==(const ContentSha256Kind&, const ContentSha256Kind&) = default;
};

ContentSha256Kind payload_checksum_kind_from_header(std::string header_value);
std::string payload_checksum_kind_to_header(const ContentSha256Kind& kind);

struct SigningScope {
  std::string algorithm;         // "AWS4-HMAC-SHA256", "AWS4-ECDSA-P256-SHA256", ...
  std::string timestamp;         // YYYYMMDD'T'HHMMSS'Z', UTC
  std::string credential_scope;  // YYYYMMDD/<region>/s3/aws4_request
};

// Fails only for a time outside the years 0 to 9999.
[[nodiscard]]
Result<SigningScope> s3_credential_scope(std::string algorithm, runtime::Clock::WallTime time,
                                         std::string_view region);

// HMAC-SHA-256 of `message` under `key` as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

struct ChunkSigningContext {
  const SigningScope& scope;
  std::string signing_key;  // V4: the derived HMAC key; V4a: the 32-byte private scalar. Secret.
  bool asymmetric = false;  // V4a (ECDSA P-256) instead of HMAC-SHA-256
};

// Byte offsets into the buffer.
struct ChunkHeaderPosition {
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  std::size_t signature_start = 0;
  std::size_t signature_end = 0;
  friend bool operator==(const ChunkHeaderPosition&, const ChunkHeaderPosition&) = default;
};

// Reads "<hex size>;<key>=<signature>\r\n" at `position`; on success `position` moves past the
// chunk's data and its CR LF (past the header line for size 0). A size that runs past the buffer fails.
[[nodiscard]] Result<ChunkHeaderPosition> parse_chunk_header(std::size_t& position, std::string_view buffer);

struct ResignedChunk {
  std::string signature;  // the new signature, without padding
  std::uint64_t size = 0;  // the chunk's data size
};

[[nodiscard]]
Result<ResignedChunk> resign_data_chunk(const ChunkSigningContext& context, std::size_t& position,
                                        std::string& buffer, std::string_view previous_signature);
[[nodiscard]]
Result<ResignedChunk> resign_final_chunk(const ChunkSigningContext& context, std::size_t& position,
                                         std::string& buffer, std::string_view previous_signature);
// From the first trailing header line to the end of the buffer.
[[nodiscard]]
Result<std::string> resign_trailer(const ChunkSigningContext& context, std::size_t& position, std::string& buffer,
                                   std::string_view checksum_header_name, std::string_view previous_signature);

// Drops the query parameters of a presigned URL (X-Amz-Algorithm, -Credential, -Date, -Expires,
// -SignedHeaders, -Signature, -Security-Token, -Region-Set; exact names) and logs a WARN when any
// went. A URI that does not parse fails and stays unchanged.
[[nodiscard]] Result<void> strip_signing_query_params(std::string& uri);

}  // namespace korvel::types::signing
