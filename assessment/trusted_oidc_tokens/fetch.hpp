#pragma once
// The identity token of a run: the one given with --id-token, wrapped by the client ID's kind, or one
// fetched from the platform (Google Cloud, GitHub Actions, Terraform Cloud). GitLab and generic OIDC
// tokens must be given.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assessment/helper/environment.hpp"
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"
#include "types/client_id.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

// Gcp, Github, Gitlab, Terraform by kind; Oidc gives Generic. The text is used unchanged.
TrustedOidcToken trusted_oidc_token_from_identity(const types::ClientIdentity& identity, std::string token);

// Where the fetchers go; only tests change them.
struct OidcFetchSettings {
  std::optional<std::string> gcp_identity_address;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

// The caller puts "Could not automatically obtain OIDC token" in front of an error.
[[nodiscard]]
Result<TrustedOidcToken> fetch_trusted_oidc_token(const types::ClientIdentity& identity, std::string_view audience,
                                                  const helper::EnvironmentSnapshot& snapshot,
                                                  const OidcFetchSettings& settings = {});

// The front end's name for the same fetch.
[[nodiscard]]
inline Result<TrustedOidcToken> obtain_oidc_token(const types::ClientId& client_id, std::string_view audience,
                                                  const helper::EnvironmentSnapshot& snapshot,
                                                  const OidcFetchSettings& settings = {}) {
  return fetch_trusted_oidc_token(client_id.identity, audience, snapshot, settings);
}

}  // namespace korvel::assessment::trusted_oidc_tokens
