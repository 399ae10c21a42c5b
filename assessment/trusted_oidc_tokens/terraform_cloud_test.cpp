/*
 * Tests the choice of a Terraform Cloud token from hand-built snapshots, under a fake clock set to
 * kNow so that expiry limits can be met to the second. Tokens come from jwt, directly or through
 * token_for, and have a constant signature part. Several tests also hold a log::ScopedCapture and
 * inspect its records, because the reason a token failed to decode appears in a warning and not in
 * the returned error.
 */
#include "assessment/trusted_oidc_tokens/terraform_cloud.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log/log.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::trusted_oidc_tokens {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kAudience = "https://acme.id.korvel.cloud";
constexpr const char* kTarget = "korvel_assessment::trusted_oidc_tokens::terraform_cloud";

std::shared_ptr<runtime::FakeClock> clock_at_now() {
  return std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + seconds(kNow));
}

// The third part can be any text because the decoder counts it but does not read it. The default
// header names a listed algorithm, so a test that varies the claims gets past the header checks.
std::string jwt(const std::string& claims, const std::string& header = R"({"alg":"RS256","typ":"JWT"})") {
  return text::base64url_encode_nopad(header) + "." + text::base64url_encode_nopad(claims) + ".c2ln";
}

// aud is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string token_for(const std::string& aud, std::int64_t exp) {
  return jwt(R"({"aud":")" + aud + R"(","exp":)" + std::to_string(exp) + R"(,"sub":"organization:x"})");
}

TEST(TerraformCloudToken, FirstMatchingNameInOrderWins) {
  // The _B entry is listed first on purpose: the winner must follow name order, where the shorter
  // name precedes its suffixed form, and not the order written here.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN_B", token_for(kAudience, kNow + 100)},
                                  {"TFC_WORKLOAD_IDENTITY_TOKEN", token_for(kAudience, kNow + 100)},
                                  {"PATH", "/bin"}};
  auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->kind, TrustedOidcTokenKind::Terraform);
  EXPECT_EQ(token->token, env["TFC_WORKLOAD_IDENTITY_TOKEN"]);
}

TEST(TerraformCloudToken, SuffixedNameWithOtherAudienceFirst) {
  // The first entry is valid but for another audience, so the search has to go on past it. The
  // second expires exactly at kNow, which still counts as current.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN", token_for("https://other", kNow + 100)},
                                  {"TFC_WORKLOAD_IDENTITY_TOKEN_KORVEL", token_for(kAudience, kNow)}};
  auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, env["TFC_WORKLOAD_IDENTITY_TOKEN_KORVEL"]);
}

TEST(TerraformCloudToken, NamesThatDoNotMatchAreNotConsidered) {
  const std::string good = token_for(kAudience, kNow + 100);
  // Each entry holds a token that would be accepted, so the name alone rules it out: no text after
  // the underscore, lower case, an extra leading letter, and a suffix without an underscore.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN_", good},
                                  {"tfc_workload_identity_token", good},
                                  {"XTFC_WORKLOAD_IDENTITY_TOKEN", good},
                                  {"TFC_WORKLOAD_IDENTITY_TOKENS", good}};
  auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
  ASSERT_FALSE(token);
  // The empty end of the list shows that none of the four tokens was decoded as a candidate.
  EXPECT_EQ(token.error().message(),
            "None of the Terraform Cloud environment variables contain an Korvel-compatible OIDC token. Required "
            "audience is https://acme.id.korvel.cloud while the observed audiences were: ");
}

TEST(TerraformCloudToken, ExpiryLeewayIsSixtySeconds) {
  log::ScopedCapture capture;
  // _A is 61 seconds past its expiry and is dropped; _C, at exactly 60, is still decoded. None is
  // for the wanted audience, so the error lists the audiences that got through, in name order.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN_A", token_for("https://a", kNow - 61)},
                                  {"TFC_WORKLOAD_IDENTITY_TOKEN_B", token_for("https://b", kNow - 30)},
                                  {"TFC_WORKLOAD_IDENTITY_TOKEN_C", token_for("https://c", kNow - 60)}};
  auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "None of the Terraform Cloud environment variables contain an Korvel-compatible OIDC token. Required "
            "audience is https://acme.id.korvel.cloud while the observed audiences were: https://b, https://c");
  const auto records = capture.sink().records();
  // Just _A leaves a warning; a decoded token for another audience is not logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "Could not decode the OIDC token stored in TFC_WORKLOAD_IDENTITY_TOKEN_A: ExpiredSignature");
}

TEST(TerraformCloudToken, UndecodableTokensAreLoggedWithoutTheToken) {
  struct Case {
    const char* name;
    std::string token;
  };
  // Where exp is 1900000000 it lies well after kNow, so expiry cannot be the cause of the failure.
  // The four-part case adds a piece to an otherwise acceptable token, which leaves the part count
  // as its one fault.
  const Case cases[] = {
      {"two parts", "abc.def"},
      {"four parts", token_for(kAudience, kNow) + ".x"},
      {"header not base64", "***." + text::base64url_encode_nopad(R"({"aud":"a","exp":1})") + ".s"},
      {"header without alg", jwt(R"({"aud":"a","exp":1900000000})", R"({"typ":"JWT"})")},
      {"unknown alg", jwt(R"({"aud":"a","exp":1900000000})", R"({"alg":"none"})")},
      {"claims not JSON", jwt("not json")},
      {"no exp", jwt(R"({"aud":"a"})")},
      {"aud array", jwt(R"({"aud":["a"],"exp":1900000000})")},
      {"no aud", jwt(R"({"exp":1900000000})")},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count below at one record, with nothing carried over
    // from the case before.
    log::ScopedCapture capture;
    helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN", c.token}};
    auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
    ASSERT_FALSE(token) << c.name;
    // Ending at the colon and space means the token was not counted among the observed audiences.
    EXPECT_TRUE(token.error().message().ends_with("while the observed audiences were: ")) << c.name;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_TRUE(records[0].message.starts_with("Could not decode the OIDC token stored in TFC_WORKLOAD_IDENTITY_TOKEN: "))
        << c.name;
    // Looks for the whole token string, so the warning may describe the problem but must not
    // repeat the value.
    EXPECT_EQ(records[0].message.find(c.token), std::string::npos) << c.name;
  }
}

TEST(TerraformCloudToken, DuplicatedClaimIsRefused) {
  struct Case {
    const char* claims;
    const char* message;
  };
  // In the first case the last aud is the wanted one, and in the second the first exp is still
  // valid. A reader that kept the last or the first duplicate would therefore accept one of them.
  const Case cases[] = {
      {R"({"aud":"https://other","aud":"https://acme.id.korvel.cloud","exp":1900000000})",
       "JSON error: duplicate field `aud`"},
      {R"({"aud":"https://acme.id.korvel.cloud","exp":1900000000,"exp":1})", "JSON error: duplicate field `exp`"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN", jwt(c.claims)}};
    auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
    ASSERT_FALSE(token) << c.claims;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << c.claims;
    EXPECT_EQ(records[0].message, std::string("Could not decode the OIDC token stored in TFC_WORKLOAD_IDENTITY_TOKEN: ") +
                                      c.message);
  }
}

TEST(TerraformCloudToken, NonUnicodeEntriesAreSkippedSilently) {
  log::ScopedCapture capture;
  // One entry has a bad value and the other a bad name. The second token is otherwise acceptable,
  // so its name alone must keep it from being returned.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN", "\xff\xfe"},
                                  {"TFC_WORKLOAD_IDENTITY_TOKEN_\xff", token_for(kAudience, kNow)}};
  EXPECT_FALSE(terraform_cloud_oidc_token(env, kAudience, clock_at_now()));
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(TerraformCloudToken, AudienceComparedByteForByte) {
  // The trailing slash is the sole difference from kAudience, so no URL normalization may take
  // place. The token still decodes, and its audience appears in the error.
  helper::EnvironmentSnapshot env{{"TFC_WORKLOAD_IDENTITY_TOKEN", token_for("https://acme.id.korvel.cloud/", kNow)}};
  auto token = terraform_cloud_oidc_token(env, kAudience, clock_at_now());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().ends_with("observed audiences were: https://acme.id.korvel.cloud/"));
}

}  // namespace
}  // namespace korvel::assessment::trusted_oidc_tokens
