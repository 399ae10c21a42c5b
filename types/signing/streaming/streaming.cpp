/*
 * Replaces the signatures in an AWS chunked upload inside the caller's buffer, and rebuilds
 * presigned URIs without their signing parameters. Both chunk calls run through resign_chunk,
 * which parses the header, hashes the data, signs, and overwrites the signature field. Every
 * signature covers the one before it, so calls must follow body order: data chunks, final chunk,
 * then the trailer if there is one, each given the signature the last call returned. The calls
 * share one buffer and one position, and both are written only after the last step that can fail.
 */
#include "types/signing/streaming/streaming.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "support/log/log.hpp"
#include "support/text/hex.hpp"
#include "support/text/utf8.hpp"
#include "types/signing/aws_signing.hpp"
#include "types/signing/crypto.hpp"
#include "types/signing/sigv4.hpp"

namespace korvel::types::signing {
namespace {

// SHA-256 of zero bytes. It is a fixed line in every chunk's string to sign, and also stands as
// the data hash of the final chunk.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kTrailerSignature = "x-amz-trailer-signature";

struct NamedKind {
  std::string_view text;
  ContentSha256Kind::Kind kind;
};
// Read in both directions, by text and by kind. Other and Raw have no row, so writing them falls
// through to their stored value. The array size must equal the number of rows: a spare slot would
// hold an empty text with the first enum value, and an empty header would then match as
// UnsignedPayload.
constexpr std::array<NamedKind, 6> kNamedKinds = {{
    {"UNSIGNED-PAYLOAD", ContentSha256Kind::Kind::UnsignedPayload},
    {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", ContentSha256Kind::Kind::StreamingUnsignedPayloadTrailer},
    {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", ContentSha256Kind::Kind::StreamingAws4HmacSha256Payload},
    {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", ContentSha256Kind::Kind::StreamingAws4HmacSha256PayloadTrailer},
    {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", ContentSha256Kind::Kind::StreamingAws4EcdsaP256Sha256Payload},
    {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
     ContentSha256Kind::Kind::StreamingAws4EcdsaP256Sha256PayloadTrailer},
}};

// The character goes into the message as it is, so a search for CR puts a real carriage return in
// the text.
Error end_of_bytes(char looked_for) {
  return Error(fmt::format("Unexpected end of bytes while looking for '{}'", looked_for));
}

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An unsigned 64-bit hexadecimal number: an optional '+', then hex digits only.
Result<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  // A lone "+" ends up here, with a different message from an empty string.
  if (s.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : s) {
    int d = text::hex_digit_value(c);
    if (d < 0) return fail("invalid digit found in string");
    // Tested before the shift, which would push the top four bits out. Sixteen 'f' digits pass;
    // "10000000000000000" has reached 2^60 after sixteen digits and fails on the seventeenth.
    // Leading zeros never trip it, however many there are.
    if (value > (UINT64_MAX >> 4)) return fail("number too large to fit in target type");
    value = (value << 4) | std::uint64_t(d);
  }
  return value;
}

// The HMAC result is always 64 hex digits, while an ECDSA one varies in length, which is why
// write_signature treats the two differently.
Result<std::string> sign_with(const ChunkSigningContext& context, std::string_view string_to_sign) {
  if (!context.asymmetric) return hmac_sha256_hex(context.signing_key, string_to_sign);
  return sign_string_v4a(context.signing_key, string_to_sign);
}

// The new signature written over the field [start, end), '*'-padded for ECDSA.
Result<void> write_signature(const ChunkSigningContext& context, std::string& buffer, size_t start, size_t end,
                             const std::string& signature) {
  size_t field = end - start;
  // Both length rules are tested before the first byte is written, so a failure leaves the buffer
  // whole. The buffer is never resized, which keeps all offsets after the field valid.
  if (signature.size() > field || (!context.asymmetric && signature.size() != field))
    return fail(fmt::format("New signature of {} bytes does not fit the {}-byte signature field", signature.size(),
                            field));
  std::copy(signature.begin(), signature.end(), buffer.begin() + std::ptrdiff_t(start));
  // A 142-character ECDSA signature in a 144-byte field gets two '*'. For HMAC this range is
  // empty.
  std::fill(buffer.begin() + std::ptrdiff_t(start + signature.size()), buffer.begin() + std::ptrdiff_t(end), '*');
  return {};
}

Result<ResignedChunk> resign_chunk(const ChunkSigningContext& context, std::size_t& position, std::string& buffer,
                                   std::string_view previous_signature, bool final_chunk) {
  // Work on a copy, so that an error return leaves the caller's position at the start of this
  // chunk.
  size_t p = position;
  auto header = parse_chunk_header(p, buffer);
  if (!header) return fail(std::move(header).error());
  std::string_view data = std::string_view(buffer).substr(header->data_start, header->data_end - header->data_start);
  // The caller's choice of function, not the parsed size, selects the empty hash, so
  // resign_final_chunk must be called at the zero-size chunk.
  std::string data_hash = final_chunk ? std::string(kEmptySha256) : sha256_hex(data);
  // Six lines without a closing newline. The previous signature goes in as given, so it must be
  // the unpadded one from ResignedChunk, not the bytes of a padded field.
  std::string string_to_sign =
      fmt::format("{}-PAYLOAD\n{}\n{}\n{}\n{}\n{}", context.scope.algorithm, context.scope.timestamp,
                  context.scope.credential_scope, previous_signature, kEmptySha256, data_hash);
  auto signature = sign_with(context, string_to_sign);
  if (!signature) return fail(std::move(signature).error());
  auto written = write_signature(context, buffer, header->signature_start, header->signature_end, *signature);
  if (!written) return fail(std::move(written).error());
  position = p;
  return ResignedChunk{std::move(*signature), std::uint64_t(header->data_end - header->data_start)};
}

// An absent query and an empty one differ: "/k" has none, "/k?" has an empty one.
struct UriParts {
  std::string scheme;     // empty in origin form
  std::string authority;  // empty in origin form
  std::string path;
  std::optional<std::string> query;
};

// Splits an absolute URI, the origin form or the authority form; fails on bytes no URI holds.
Result<UriParts> parse_uri(std::string_view uri) {
  if (uri.empty()) return fail("empty string");
  // Read as unsigned char, so bytes from 0x80 up compare as large values and are rejected instead
  // of turning negative.
  for (unsigned char c : uri)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return fail("invalid uri character");
  uri = uri.substr(0, uri.find('#'));
  UriParts parts;
  std::string_view rest = uri;
  if (rest.front() != '/') {
    size_t sep = rest.find("://");
    if (sep == std::string_view::npos) {
      // The authority form ("host:port") has no path and no query.
      if (rest.find_first_of("/?") != std::string_view::npos) return fail("invalid format");
      parts.authority = std::string(rest);
      return parts;
    }
    if (sep == 0) return fail("scheme missing");
    parts.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    // npos is the largest size_t, so the minimum is whichever delimiter comes first, or npos when
    // there is neither. For "h?a=1" it is 1, which leaves an empty path and the query "a=1".
    size_t end = std::min(rest.find('/'), rest.find('?'));
    parts.authority = std::string(rest.substr(0, end));
    if (parts.authority.empty()) return fail("authority missing");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Only the first '?' separates; later ones stay part of the query.
  size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

}  // namespace

ContentSha256Kind payload_checksum_kind_from_header(std::string header_value) {
  for (const auto& named : kNamedKinds)
    if (header_value == named.text) return {named.kind, {}};
  // Decides between Other and Raw: tab and printable ASCII count as text. An empty value passes
  // and becomes Other.
  bool is_text = std::all_of(header_value.begin(), header_value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  return {is_text ? ContentSha256Kind::Kind::Other : ContentSha256Kind::Kind::Raw, std::move(header_value)};
}

// The inverse of payload_checksum_kind_from_header: a header value read by that function is
// written back byte for byte.
std::string payload_checksum_kind_to_header(const ContentSha256Kind& kind) {
  for (const auto& named : kNamedKinds)
    if (kind.kind == named.kind) return std::string(named.text);
  return kind.value;
}

Result<SigningScope> s3_credential_scope(std::string algorithm, runtime::Clock::WallTime time,
                                         std::string_view region) {
  auto timestamp = format_amz_date_time(time);
  if (!timestamp) return fail(std::move(timestamp).error());
  // The date is cut from the formatted timestamp, so the two cannot disagree: "20130524T000000Z"
  // gives "20130524". This must come before the timestamp is moved out below.
  std::string scope = fmt::format("{}/{}/s3/aws4_request", timestamp->substr(0, 8), region);
  return SigningScope{std::move(algorithm), std::move(*timestamp), std::move(scope)};
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return text::hex_lower(hmac_sha256(key, message));
}

// For "5;chunk-signature=sig\r\nhello\r\n" at position 0 the signature is [18, 21), the data [23,
// 28), and the position moves to 30.
Result<ChunkHeaderPosition> parse_chunk_header(std::size_t& position, std::string_view buffer) {
  if (position > buffer.size()) return fail(end_of_bytes(';'));
  size_t semicolon = buffer.find(';', position);
  if (semicolon == std::string_view::npos) return fail(end_of_bytes(';'));
  std::string_view size_text = buffer.substr(position, semicolon - position);
  // Checked ahead of the number, so a malformed byte is reported as a UTF-8 error and not as an
  // invalid digit.
  if (auto utf8 = text::from_utf8(size_text); !utf8) return fail(std::move(utf8).error());
  auto size = parse_hex_u64(size_text);
  if (!size) return fail(std::move(size).error());
  // The key between ';' and '=' is skipped without being compared to any name.
  size_t equals = buffer.find('=', semicolon + 1);
  if (equals == std::string_view::npos) return fail(end_of_bytes('='));
  size_t cr = buffer.find('\r', equals + 1);
  if (cr == std::string_view::npos) return fail(end_of_bytes('\r'));
  ChunkHeaderPosition out;
  out.signature_start = equals + 1;
  out.signature_end = cr;
  out.data_start = cr + 2;
  // Bounds: the data, and for a data chunk the CR LF after it, must lie inside the buffer.
  const size_t tail = *size == 0 ? 0 : 2;
  // Each subtraction is guarded by the test before it, and the size is never added to an offset
  // here, so a declared size of 2^64 - 1 cannot wrap around and pass.
  if (out.data_start > buffer.size() || *size > buffer.size() - out.data_start ||
      tail > buffer.size() - out.data_start - *size)
    return fail(fmt::format("Chunk size {} runs past the end of the body", *size));
  out.data_end = out.data_start + size_t(*size);
  // For size 0 this is the first byte after the header line, exactly where resign_trailer has to
  // start.
  position = *size == 0 ? out.data_start : out.data_end + 2;
  return out;
}

Result<ResignedChunk> resign_data_chunk(const ChunkSigningContext& context, std::size_t& position,
                                        std::string& buffer, std::string_view previous_signature) {
  return resign_chunk(context, position, buffer, previous_signature, false);
}

Result<ResignedChunk> resign_final_chunk(const ChunkSigningContext& context, std::size_t& position,
                                         std::string& buffer, std::string_view previous_signature) {
  return resign_chunk(context, position, buffer, previous_signature, true);
}

// Scans all lines to the end of the buffer, remembering the checksum line and the signature field,
// and signs only after the scan. The two may therefore come in either order, and other lines,
// blank ones included, are passed over.
Result<std::string> resign_trailer(const ChunkSigningContext& context, std::size_t& position, std::string& buffer,
                                   std::string_view checksum_header_name, std::string_view previous_signature) {
  std::optional<std::string_view> checksum_line;
  // Where the signature trailer's value lies in `buffer`: from after its colon to its CR.
  struct ValueSpan {
    size_t begin;
    size_t end;
  };
  std::optional<ValueSpan> signature_field;
  size_t p = position;
  // The views stay valid because nothing writes to the buffer until write_signature, and that
  // keeps its size.
  const std::string_view all = buffer;
  while (p < all.size()) {
    size_t cr = all.find('\r', p);
    if (cr == std::string_view::npos) return fail(end_of_bytes('\r'));
    std::string_view line = all.substr(p, cr - p);
    size_t colon = line.find(':');
    // Without a colon the whole line is the name.
    std::string_view name = line.substr(0, colon);
    if (ascii_iequal(name, checksum_header_name)) {
      if (checksum_line)
        return fail(fmt::format("Duplicate trailer checksum header '{}' found during parsing", checksum_header_name));
      checksum_line = line;
    } else if (ascii_iequal(name, kTrailerSignature)) {
      if (colon == std::string_view::npos) return fail(end_of_bytes(':'));
      if (signature_field)
        return fail(fmt::format("Duplicate signature trailer '{}' found during parsing", kTrailerSignature));
      // The colon offset is relative to the line, so p is added. With a 29-byte checksum line
      // first, p is 31 and the colon 23, giving a field from 55 to 119 for a 64-digit signature.
      signature_field = ValueSpan{p + colon + 1, cr};
    }
    // Steps over CR LF; the minimum keeps the position inside the buffer when it ends in a bare
    // CR.
    p = std::min(cr + 2, all.size());
  }
  if (!checksum_line) return fail(fmt::format("Didn't find trailer checksum header '{}'", checksum_header_name));
  if (!signature_field) return fail(fmt::format("Didn't find signature trailer '{}'", kTrailerSignature));
  // The line is hashed with its name in the case it was sent, and with a single LF in place of its
  // CR LF.
  std::string line_hash = sha256_hex(std::string(*checksum_line) + "\n");
  std::string string_to_sign = fmt::format("{}-TRAILER\n{}\n{}\n{}\n{}", context.scope.algorithm,
                                           context.scope.timestamp, context.scope.credential_scope,
                                           previous_signature, line_hash);
  auto signature = sign_with(context, string_to_sign);
  if (!signature) return fail(std::move(signature).error());
  auto written = write_signature(context, buffer, signature_field->begin, signature_field->end, *signature);
  if (!written) return fail(std::move(written).error());
  position = p;
  return std::move(*signature);
}

Result<void> strip_signing_query_params(std::string& uri) {
  static constexpr std::array<std::string_view, 8> kSigningParams = {
      "X-Amz-Algorithm",     "X-Amz-Credential", "X-Amz-Date",           "X-Amz-Expires",
      "X-Amz-SignedHeaders", "X-Amz-Signature",  "X-Amz-Security-Token", "X-Amz-Region-Set"};
  auto parts = parse_uri(uri);
  if (!parts) return fail(std::move(parts).error());
  if (!parts->query || (parts->scheme.empty() && !parts->authority.empty())) return {};
  // These views point into parts->query, so parts must outlive the rebuild.
  std::vector<std::string_view> kept;
  bool removed = false;
  std::string_view query = *parts->query;
  size_t start = 0;
  // Empty pairs are kept so that the rest of the query survives unchanged: "a&&X-Amz-Date&b="
  // gives "a", "" and "b=", joined again as "a&&b=".
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::string_view name = pair.substr(0, pair.find('='));
    if (std::find(kSigningParams.begin(), kSigningParams.end(), name) != kSigningParams.end())
      removed = true;
    else
      kept.push_back(pair);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Logged once however many parameters went, and without their values.
  if (removed) log::warn(kSigningLogTarget, "{}", "Removed existing AWS signing query parameters from request URI");
  std::string rebuilt;
  if (!parts->scheme.empty()) rebuilt = parts->scheme + "://" + parts->authority;
  rebuilt += parts->path.empty() ? "/" : parts->path;
  // With nothing kept the '?' goes too. "/k?" holds one empty pair, so its '?' stays.
  if (!kept.empty()) {
    rebuilt += '?';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) rebuilt += '&';
      rebuilt += kept[i];
    }
  }
  uri = std::move(rebuilt);
  return {};
}

}  // namespace korvel::types::signing
