#include "assessment/trusted_oidc_tokens/terraform_cloud.hpp"

#include <chrono>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/log/log.hpp"
#include "support/text/base64.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

namespace {

constexpr const char* kTarget = "korvel_assessment::trusted_oidc_tokens::terraform_cloud";

// Parses one JSON object; messages never quote the input.
Result<nlohmann::json> parse_object(std::string_view text, const char* what) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(std::string("JSON error: the ") + what + " is not valid JSON");
  if (!j.is_object()) return fail(std::string("JSON error: the ") + what + " is not a JSON object");
  return j;
}

bool known_algorithm(const std::string& alg) {
  static const std::set<std::string> kKnown = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                               "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
  return kKnown.count(alg) != 0;
}

}  // namespace

Result<TerraformCloudOidcClaims> decode_terraform_cloud_claims(std::string_view token, const runtime::Clock& clock) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("InvalidToken");

  auto header_bytes = text::base64url_decode_nopad(parts[0]);
  if (!header_bytes) return fail("Base64 error: the header is not base64url");
  auto header = parse_object(*header_bytes, "header");
  if (!header) return fail(std::move(header).error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || !known_algorithm(alg->get<std::string>())) {
    return fail("JSON error: the header has no known alg");
  }

  auto claims_bytes = text::base64url_decode_nopad(parts[1]);
  if (!claims_bytes) return fail("Base64 error: the claims are not base64url");
  if (!text::is_valid_utf8(*claims_bytes)) return fail("JSON error: the claims are not UTF-8");
  auto claims = parse_object(*claims_bytes, "claims");
  if (!claims) return fail(std::move(claims).error());

  auto exp = claims->find("exp");
  if (exp == claims->end()) return fail("Missing required claim: exp");
  if (!exp->is_number_integer()) return fail("JSON error: exp is not an integer");
  const std::int64_t exp_value =
      exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
          ? INT64_MAX
          : exp->get<std::int64_t>();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (exp_value < now - 60) return fail("ExpiredSignature");

  auto aud = claims->find("aud");
  if (aud == claims->end()) return fail("JSON error: missing field `aud`");
  if (!aud->is_string()) return fail("JSON error: aud is not a string");
  return TerraformCloudOidcClaims{aud->get<std::string>(), exp_value};
}

Result<TrustedOidcToken> terraform_cloud_oidc_token(const helper::EnvironmentSnapshot& snapshot,
                                                    std::string_view audience,
                                                    const std::shared_ptr<runtime::Clock>& clock) {
  static const RE2 pattern("^TFC_WORKLOAD_IDENTITY_TOKEN(_.+)?$");
  if (!pattern.ok()) {
    return fail("Internal pattern matching error while scanning variable names: " + pattern.error());
  }
  const auto& now = clock ? *clock : *runtime::system_clock();

  std::vector<std::string> observed;
  for (const auto& [name, value] : snapshot) {
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    if (!RE2::FullMatch(name, pattern)) continue;
    auto claims = decode_terraform_cloud_claims(value, now);
    if (!claims) {
      log::warn(kTarget, "Could not decode the OIDC token stored in {}: {}", name, claims.error().message());
      continue;
    }
    if (claims->aud == audience) return TrustedOidcToken{TrustedOidcTokenKind::Terraform, value};
    observed.push_back(claims->aud);
  }
  std::string joined;
  for (size_t i = 0; i < observed.size(); ++i) {
    if (i != 0) joined += ", ";
    joined += observed[i];
  }
  return fail("None of the Terraform Cloud environment variables contain an Korvel-compatible OIDC token. "
              "Required audience is " +
              std::string(audience) + " while the observed audiences were: " + joined);
}

}  // namespace korvel::assessment::trusted_oidc_tokens
