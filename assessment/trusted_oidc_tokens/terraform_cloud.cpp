/*
 * Picks a Terraform Cloud identity token out of an environment snapshot.
 * terraform_cloud_oidc_token walks the entries, passes the value of each matching name to
 * decode_terraform_cloud_claims and returns the first whose aud equals the audience. Decoding
 * splits the token at its dots and reads header and claims through read_object, stopping at the
 * first problem. A token that fails to decode is logged and passed over, while one for another
 * audience is remembered for the final error.
 */
#include "assessment/trusted_oidc_tokens/terraform_cloud.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <re2/re2.h>

#include "support/json/read_helpers.hpp"
#include "support/log/log.hpp"
#include "support/text/base64.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

namespace {

constexpr const char* kTarget = "korvel_assessment::trusted_oidc_tokens::terraform_cloud";

// A value as it stands (null too), checked by the caller.
json::Read<json::Content> read_content(json::Deserializer& d) { return d.content(); }

// One JSON object read by `rows` (each optional, into its own value); messages never quote the input.
Result<void> read_object(std::string_view text, const char* what, std::initializer_list<json::Row> rows) {
  auto content = json::parse_content(text);
  if (!content) return fail(std::string("JSON error: the ") + what + " is not valid JSON");
  if (content->kind != json::Content::Kind::Map) {
    return fail(std::string("JSON error: the ") + what + " is not a JSON object");
  }
  json::ContentDeserializer d(*content, json::Deserializer::Mode::Owned);
  auto r = d.map("a map", [&](json::MapAccess& m) {
    return json::visit_record_map(m, std::span<const json::Row>(rows.begin(), rows.size()));
  });
  // The reader's own message is passed on, such as a duplicate field `aud` when a key that has a
  // row appears twice.
  if (!r) return fail("JSON error: " + r.error().message());
  return {};
}

bool known_algorithm(const std::string& alg) {
  // The match is exact and case-sensitive, so "none" and "rs256" are both refused.
  static const std::set<std::string> kKnown = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                               "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
  return kKnown.count(alg) != 0;
}

}  // namespace

Result<TerraformCloudOidcClaims> decode_terraform_cloud_claims(std::string_view token, const runtime::Clock& clock) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces count as parts: "a.b." gives three, the last one empty, while "abc.def" gives two
  // and is refused below.
  while (true) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("InvalidToken");

  auto header_bytes = text::base64url_decode_nopad(parts[0]);
  if (!header_bytes) return fail("Base64 error: the header is not base64url");
  std::optional<json::Content> alg;
  auto header = read_object(*header_bytes, "header", {json::optional("alg", alg, read_content)});
  if (!header) return fail(std::move(header).error());
  // The row for alg is optional, so a header without it arrives here as an empty alg and shares
  // this error with a non-string or unlisted one.
  if (!alg || alg->kind != json::Content::Kind::String || !known_algorithm(alg->string)) {
    return fail("JSON error: the header has no known alg");
  }

  auto claims_bytes = text::base64url_decode_nopad(parts[1]);
  if (!claims_bytes) return fail("Base64 error: the claims are not base64url");
  if (!text::is_valid_utf8(*claims_bytes)) return fail("JSON error: the claims are not UTF-8");
  // Both are read as raw content so that a missing claim and one of the wrong type can get
  // different errors below.
  std::optional<json::Content> exp;
  std::optional<json::Content> aud;
  auto claims = read_object(*claims_bytes, "claims",
                            {json::optional("exp", exp, read_content), json::optional("aud", aud, read_content)});
  if (!claims) return fail(std::move(claims).error());

  if (!exp) return fail("Missing required claim: exp");
  std::int64_t exp_value = 0;
  if (exp->kind == json::Content::Kind::I64) {
    exp_value = exp->i64;
  } else if (exp->kind == json::Content::Kind::U64) {
    // Clamped because a value above INT64_MAX, such as 9223372036854775808, does not fit the
    // signed type; converted directly it would turn negative and look long expired.
    exp_value = exp->u64 > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(exp->u64);
  } else {
    return fail("JSON error: exp is not an integer");
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // With now at 1800000000, an exp of 1799999940 still passes and 1799999939 is expired. This
  // comes before the aud checks, so an expired token without aud is reported as expired.
  if (exp_value < now - 60) return fail("ExpiredSignature");

  if (!aud) return fail("JSON error: missing field `aud`");
  if (aud->kind != json::Content::Kind::String) return fail("JSON error: aud is not a string");
  return TerraformCloudOidcClaims{aud->string, exp_value};
}

Result<TrustedOidcToken> terraform_cloud_oidc_token(const helper::EnvironmentSnapshot& snapshot,
                                                    std::string_view audience,
                                                    const std::shared_ptr<runtime::Clock>& clock) {
  // The suffix needs at least one character after its underscore: TFC_WORKLOAD_IDENTITY_TOKEN_A
  // matches, but a bare trailing underscore does not.
  static const RE2 pattern("^TFC_WORKLOAD_IDENTITY_TOKEN(_.+)?$");
  if (!pattern.ok()) {
    return fail("Internal pattern matching error while scanning variable names: " + pattern.error());
  }
  const auto& now = clock ? *clock : *runtime::system_clock();

  std::vector<std::string> observed;
  for (const auto& [name, value] : snapshot) {
    // This comes before the name match, so an entry with a non-UTF-8 name or value is passed over
    // without a warning.
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    if (!RE2::FullMatch(name, pattern)) continue;
    // Reached just for matching names, so unrelated variables cause no decoding warnings.
    auto claims = decode_terraform_cloud_claims(value, now);
    if (!claims) {
      log::warn(kTarget, "Could not decode the OIDC token stored in {}: {}", name, claims.error().message());
      continue;
    }
    // Returning here leaves later entries undecoded, so their problems are not logged once a match
    // is found.
    if (claims->aud == audience) return TrustedOidcToken{TrustedOidcTokenKind::Terraform, value};
    observed.push_back(claims->aud);
  }
  // Stays empty when no token could be decoded, and the message then ends right after the colon
  // and space.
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
