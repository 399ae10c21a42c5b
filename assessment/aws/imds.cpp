/*
 * Builds the two kinds of metadata request and hands them to fetch_metadata_url, which sends them
 * and returns the body. A caller first gets a token, then passes it to each path read; nothing is
 * cached here, so the caller keeps the token.
 */
#include "assessment/aws/imds.hpp"

#include "assessment/metadata.hpp"
#include "support/http/headers.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment::aws {

MetadataRequest imds_token_request(std::string_view host) {
  MetadataRequest request;
  request.method = "PUT";
  request.url = "http://" + std::string(host) + "/latest/api/token";
  // Asks for a token that lives 120 seconds, far longer than a few reads at the default time-out
  // take.
  request.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", "120"});
  return request;
}

Result<std::string> fetch_imds_token(std::string_view host, std::stop_token stop, std::uint64_t timeout_ms) {
  return fetch_metadata_url(imds_token_request(host), timeout_ms, std::move(stop));
}

Result<std::string> fetch_ec2_metadata_path(std::string_view host, std::string_view path, std::string_view token,
                                            std::uint64_t timeout_ms) {
  MetadataRequest request;
  request.method = "GET";
  request.url = "http://" + std::string(host) + std::string(path);
  // A URL that does not parse is reported before the token is looked at.
  if (auto url = url::Url::parse(request.url); !url) return fail(url.error().message());
  // A line feed in the token would end the header line early, so such a token is refused before it
  // is put into the request.
  if (!http::is_valid_header_value(token)) return fail("failed to parse header value");
  request.headers.push_back({"X-aws-ec2-metadata-token", std::string(token)});
  return fetch_metadata_url(request, timeout_ms);
}

}  // namespace korvel::assessment::aws
