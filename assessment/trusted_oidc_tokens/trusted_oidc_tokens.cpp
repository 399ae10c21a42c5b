/*
 * Gives access to a token tagged with its kind and converts the workload assessment to and from
 * JSON. The per-kind getters share of_kind, which yields the text when the tag matches. Debug
 * output goes through SecretString in both debug_string functions, while trusted_oidc_token_text,
 * the getters and to_json hand out the real token.
 */
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"

#include "support/debug/debug.hpp"
#include "assessment/detail/record_reader.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

std::string trusted_oidc_token_text(const TrustedOidcToken& token) { return token.token; }

const char* kind_name(TrustedOidcTokenKind kind) {
  switch (kind) {
    case TrustedOidcTokenKind::Gcp: return "Gcp";
    case TrustedOidcTokenKind::Github: return "Github";
    case TrustedOidcTokenKind::Gitlab: return "Gitlab";
    case TrustedOidcTokenKind::Terraform: return "Terraform";
    case TrustedOidcTokenKind::Generic: return "Generic";
  }
  // Reached just for a value outside the listed enumerators. Without a default label in the
  // switch, compilers can warn when a new kind has no case.
  return "Generic";
}

std::string debug_string(const TrustedOidcToken& token) {
  // The text is wrapped in a SecretString for this call so that its debug form, and not the token
  // itself, goes between the parentheses.
  return std::string(kind_name(token.kind)) + "(" + SecretString(token.token).debug_string() + ")";
}

namespace {
std::optional<std::string> of_kind(const std::optional<TrustedOidcToken>& token, TrustedOidcTokenKind kind) {
  // A token of another kind counts as no token: a Github one passed to gcp_identity_token gives
  // nullopt, not an error.
  if (!token || token->kind != kind) return std::nullopt;
  return token->token;
}
}  // namespace

std::optional<std::string> gcp_identity_token(const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Gcp);
}
std::optional<std::string> github_identity_token(const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Github);
}
std::optional<std::string> gitlab_identity_token(const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Gitlab);
}
std::optional<std::string> terraform_identity_token(const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Terraform);
}
std::optional<std::string> generic_identity_token(const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Generic);
}

nlohmann::ordered_json to_json(const OidcTokenWorkloadAssessment& value) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Writes the token in clear, so the result must be handled as a secret. The key has to stay the
  // same as the one read by oidc_token_workload_assessment_from_json.
  j["identityToken"] = value.identity_token.expose();
  return j;
}

Result<OidcTokenWorkloadAssessment> oidc_token_workload_assessment_from_json(std::string_view text) {
  std::string token;
  // The reader fills the local token through the field row; it is moved into a SecretString once
  // the read has succeeded.
  auto r = detail::read_text_record(text, "struct OidcTokenWorkloadAssessment", {detail::text_field("identityToken", token)});
  if (!r) return fail(std::move(r).error());
  return OidcTokenWorkloadAssessment{SecretString(std::move(token))};
}

std::string debug_string(const OidcTokenWorkloadAssessment& value) {
  // The value is already in its debug form, so it is added as raw text.
  return debug::Node::record("OidcTokenWorkloadAssessment",
                             {{"identity_token", debug::Node::raw(value.identity_token.debug_string())}})
      .compact();
}

}  // namespace korvel::assessment::trusted_oidc_tokens
