/*
 * Writes a token whose text holds a quote to JSON, reads it back, and checks the two reader errors
 * and the redacted debug form.
 */
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"

#include <gtest/gtest.h>

namespace korvel::assessment::trusted_oidc_tokens {
namespace {

TEST(OidcTokenWorkloadAssessmentJson, WrittenInFullReadBack) {
  const OidcTokenWorkloadAssessment token{SecretString("a.b\"c")};
  EXPECT_EQ(to_json(token).dump(), R"({"identityToken":"a.b\"c"})");
  EXPECT_EQ(oidc_token_workload_assessment_from_json(to_json(token).dump()).value(), token);
  // An array is read as the struct's fields by position, so the 1 fails as the token, at column 2.
  auto bad = oidc_token_workload_assessment_from_json("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string at line 1 column 2");
  // A bare number fails earlier, as the struct itself.
  auto none = oidc_token_workload_assessment_from_json("1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid type: integer `1`, expected struct OidcTokenWorkloadAssessment at line 1 column 1");
  EXPECT_EQ(debug_string(token), "OidcTokenWorkloadAssessment { identity_token: <redacted> }");
}

}  // namespace
}  // namespace korvel::assessment::trusted_oidc_tokens
