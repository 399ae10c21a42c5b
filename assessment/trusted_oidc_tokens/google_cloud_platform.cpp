/*
 * Obtains a Google Cloud identity token by handing request_oidc_token an address, a function that
 * adds the metadata header, the audience and a body check.
 */
#include "assessment/trusted_oidc_tokens/google_cloud_platform.hpp"

#include "assessment/oidc_token_request.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

std::string gcp_identity_token_url(const std::optional<std::string>& address) {
  // An address that is present but empty is used as it stands; just nullopt selects the default.
  if (address) return *address;
  return "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/identity";
}

void add_gcp_metadata_flavor_header(http::Request& request) { request.headers.push_back({"Metadata-Flavor", "Google"}); }

Result<std::string> gcp_identity_token_from_body(const std::string& body) {
  // Decoded purely as a check: the body itself is returned, so a trailing newline would stay in
  // the token.
  auto text = text::from_utf8(body);
  if (!text) return fail(std::move(text).error());
  return body;
}

Result<std::string> fetch_gcp_identity_token(std::string_view audience, const std::optional<std::string>& address) {
  return request_oidc_token(gcp_identity_token_url(address), add_gcp_metadata_flavor_header, audience,
                            gcp_identity_token_from_body);
}

}  // namespace korvel::assessment::trusted_oidc_tokens
