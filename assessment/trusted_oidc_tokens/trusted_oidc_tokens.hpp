#pragma once
// The OIDC identity token of the platform, tagged with its kind, and its form in the agent assessment.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assessment/secret_string.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

// Variant order matters for nothing but the debug form; the mapping from ClientIdentity goes by kind.
enum class TrustedOidcTokenKind { Gcp, Github, Gitlab, Terraform, Generic };

struct TrustedOidcToken {
  TrustedOidcTokenKind kind = TrustedOidcTokenKind::Generic;
  std::string token;
  friend bool operator==(const TrustedOidcToken&, const TrustedOidcToken&) = default;
};

// The token text, whatever the kind (also its display form).
std::string trusted_oidc_token_text(const TrustedOidcToken& token);
// The variant name and "<redacted>", never the token.
std::string debug_string(const TrustedOidcToken& token);
const char* kind_name(TrustedOidcTokenKind kind);

// The token text when present and of that kind.
std::optional<std::string> gcp_identity_token(const std::optional<TrustedOidcToken>& token);
std::optional<std::string> github_identity_token(const std::optional<TrustedOidcToken>& token);
std::optional<std::string> gitlab_identity_token(const std::optional<TrustedOidcToken>& token);
std::optional<std::string> terraform_identity_token(const std::optional<TrustedOidcToken>& token);
std::optional<std::string> generic_identity_token(const std::optional<TrustedOidcToken>& token);

struct OidcTokenWorkloadAssessment {
  SecretString identity_token;
  friend bool operator==(const OidcTokenWorkloadAssessment&, const OidcTokenWorkloadAssessment&) = default;
};

// {"identityToken": the token in full}
nlohmann::ordered_json to_json(const OidcTokenWorkloadAssessment& value);
// The reader of that form ("struct OidcTokenWorkloadAssessment"); nothing here reads it.
[[nodiscard]] Result<OidcTokenWorkloadAssessment> oidc_token_workload_assessment_from_json(std::string_view text);
// OidcTokenWorkloadAssessment { identity_token: <redacted> }
std::string debug_string(const OidcTokenWorkloadAssessment& value);

}  // namespace korvel::assessment::trusted_oidc_tokens
