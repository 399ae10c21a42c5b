/*
 * Turns a client identity into a trusted OIDC token, either by labelling a token the caller
 * already has or by getting one from the platform. The identity's kind alone picks the branch in
 * both functions. Failures come back as errors in the Result, without a kind attached.
 */
#include "assessment/trusted_oidc_tokens/fetch.hpp"

#include "assessment/trusted_oidc_tokens/github.hpp"
#include "assessment/trusted_oidc_tokens/google_cloud_platform.hpp"
#include "assessment/trusted_oidc_tokens/terraform_cloud.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

TrustedOidcToken trusted_oidc_token_from_identity(const types::ClientIdentity& identity, std::string token) {
  using Kind = types::ClientIdentity::Kind;
  switch (identity.kind) {
    case Kind::Gcp: return {TrustedOidcTokenKind::Gcp, std::move(token)};
    case Kind::Gitlab: return {TrustedOidcTokenKind::Gitlab, std::move(token)};
    case Kind::Github: return {TrustedOidcTokenKind::Github, std::move(token)};
    case Kind::Terraform: return {TrustedOidcTokenKind::Terraform, std::move(token)};
    case Kind::Oidc: return {TrustedOidcTokenKind::Generic, std::move(token)};
  }
  // Reached for a value outside the named kinds, which is treated like Oidc.
  return {TrustedOidcTokenKind::Generic, std::move(token)};
}

Result<TrustedOidcToken> fetch_trusted_oidc_token(const types::ClientIdentity& identity, std::string_view audience,
                                                  const helper::EnvironmentSnapshot& snapshot,
                                                  const OidcFetchSettings& settings) {
  using Kind = types::ClientIdentity::Kind;
  switch (identity.kind) {
    case Kind::Gcp: {
      auto token = fetch_gcp_identity_token(audience, settings.gcp_identity_address);
      // The fetcher's error is passed on unchanged, so its wording is what the caller sees.
      if (!token) return fail(std::move(token).error());
      return TrustedOidcToken{TrustedOidcTokenKind::Gcp, std::move(*token)};
    }
    case Kind::Gitlab: return fail("please provide the GitLab OIDC token via the --id-token argument.");
    case Kind::Github: {
      auto token = fetch_github_identity_token(audience, snapshot);
      if (!token) return fail(std::move(token).error());
      return TrustedOidcToken{TrustedOidcTokenKind::Github, std::move(*token)};
    }
    // Needs no wrapping: it already returns a token with its kind, or an error.
    case Kind::Terraform: return terraform_cloud_oidc_token(snapshot, audience, settings.clock);
    // Leaves the switch for the refusal below, which also covers a value outside the named kinds.
    case Kind::Oidc: break;
  }
  return fail("please provide the OIDC token via the --id-token argument.");
}

}  // namespace korvel::assessment::trusted_oidc_tokens
