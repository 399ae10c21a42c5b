/*
 * Prepares an outgoing request for signing, hands a reduced copy to the signer and merges the
 * resulting headers back. The parameters are built first and hold the settings, credentials and
 * signing time; signing then reads them without changing them. Stale signing headers go before the
 * copy is made, and the signer's headers are written last, so the request ends up with one value
 * for each header the signer sets.
 */
#include "types/signing/aws_signing.hpp"

#include <algorithm>

#include "support/log/log.hpp"

namespace korvel::types::signing {
namespace {

// Stricter than the signer's own check, which accepts bytes from 0x80 up: a UTF-8 value such as
// "caf\xC3\xA9" fails here.
bool is_plain_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Sets `name` to `value`: the first header of that name takes the value, later ones go.
void set_header(http::HeaderList& headers, const std::string& name, const std::string& value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const http::Header& h) { return http::header_name_equal(h.name, name); });
  if (first == headers.end()) {
    headers.push_back({name, value});
    return;
  }
  // The first match keeps its place and its spelling of the name; just the value changes.
  first->value = value;
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const http::Header& h) { return http::header_name_equal(h.name, name); }),
                headers.end());
}

}  // namespace

SigningParams aws_signing_params(SigningAlgorithm version, std::string_view service_name, std::string_view region,
                                 AwsCredentials identity, runtime::Clock::WallTime time, const runtime::Clock& clock) {
  SigningSettings settings;
  settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  settings.session_token_mode = SessionTokenMode::Include;
  settings.excluded_headers = {"authorization", "user-agent", "x-amzn-trace-id", "transfer-encoding"};
  settings.percent_encoding_mode = PercentEncodingMode::Double;
  settings.uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
  // The comparison is case-sensitive and untrimmed, so "S3" and "s3 " keep the general settings.
  if (service_name == "s3") {
    log::debug(kSigningLogTarget,
               "{}", "Using S3-specific signing settings: disabling URI path normalization and using single percent "
               "encoding");
    settings.percent_encoding_mode = PercentEncodingMode::Single;
    settings.uri_path_normalization_mode = UriPathNormalizationMode::Disabled;
  }
  SigningParams params;
  params.algorithm = version;
  params.identity = std::move(identity);
  params.region = std::string(region);
  params.service_name = std::string(service_name);
  params.time = version == SigningAlgorithm::V4a ? clock.wall_now() : time;
  params.settings = std::move(settings);
  return params;
}

void remove_signing_headers(http::HeaderList& headers) {
  std::erase_if(headers, [](const http::Header& h) {
    return http::header_name_equal(h.name, "x-amz-date") || http::header_name_equal(h.name, "x-amz-security-token") ||
           http::header_name_equal(h.name, "authorization");
  });
}

Result<http::Request> sign_request_sigv4(const SigningParams& params, http::Request request) {
  // Must come before the headers are copied. With no session token in the credentials the signer
  // sets no token header, so an old one would otherwise be signed and sent on.
  remove_signing_headers(request.headers);
  SignableRequest signable;
  signable.method = request.method;
  signable.uri = request.url;
  // The signer fails on control characters in a value, so such headers are withheld from it but
  // stay on the request.
  for (const auto& h : request.headers)
    if (is_plain_text(h.value)) signable.headers.push_back({h.name, h.value});
  if (request.body) signable.payload = *request.body;
  auto signed_out = sign_request(signable, params);
  if (!signed_out) return fail(std::move(signed_out).error());
  // Runs after signing has succeeded; on failure the caller gets the error and no half-signed
  // request.
  for (const auto& h : signed_out->headers) set_header(request.headers, h.name, h.value);
  return request;
}

}  // namespace korvel::types::signing
