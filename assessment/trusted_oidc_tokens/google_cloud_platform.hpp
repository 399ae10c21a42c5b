#pragma once
// The Google Cloud identity token, from the metadata server's identity endpoint.

#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/http/request.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

// `address`, or the metadata server's default identity address (plain http).
std::string gcp_identity_token_url(const std::optional<std::string>& address = std::nullopt);
// "Metadata-Flavor: Google"
void add_gcp_metadata_flavor_header(http::Request& request);
// The whole body, unchanged; it must be UTF-8.
[[nodiscard]] Result<std::string> gcp_identity_token_from_body(const std::string& body);

// `address` replaces the default only in tests.
[[nodiscard]]
Result<std::string> fetch_gcp_identity_token(std::string_view audience,
                                             const std::optional<std::string>& address = std::nullopt);

}  // namespace korvel::assessment::trusted_oidc_tokens
