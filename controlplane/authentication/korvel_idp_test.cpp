/*
 * Tests reading the provider's replies, decoding token claims without a signature check, and
 * building the access-token record. Tokens are assembled in place by jwt and payload_exp, and a
 * fake clock fixed around kNow makes every expiry result exact. The failure cases compare error
 * texts, since those texts are part of what the functions promise. Long reader messages are
 * compared by prefix.
 */
#include "controlplane/authentication/korvel_idp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/text/base64.hpp"

namespace korvel::controlplane {
namespace {

using ::testing::StartsWith;

constexpr std::int64_t kNow = 1797368400;  // 2026-12-15T21:00:00Z

// A default WallTime is the Unix epoch, so `secs` is a Unix timestamp. `ms` adds a fraction of a
// second for testing that the expiry is computed from whole seconds.
runtime::FakeClock clock_at(std::int64_t secs, int ms = 0) {
  return runtime::FakeClock(runtime::Clock::WallTime{} + std::chrono::seconds(secs) + std::chrono::milliseconds(ms));
}

// Header and payload are encoded here, but `sig` is appended as given. A case can therefore pass
// any signature text, including an empty one.
std::string jwt(std::string_view header, std::string_view payload, std::string_view sig = "c2ln") {
  return text::base64url_encode_nopad(header) + "." + text::base64url_encode_nopad(payload) + "." + std::string(sig);
}

// Writes "exp" as a bare JSON number. Cases that need it missing or of another type spell out
// their payload themselves.
std::string payload_exp(std::int64_t exp) {
  return R"({"iss":"https://acme.id.korvel.cloud","exp":)" + std::to_string(exp) + "}";
}

TEST(OAuthTokenResponse, Reads) {
  // The unknown member "extra", with its nested array and object, must be skipped without
  // disturbing the known fields.
  auto r = deserialize_oauth_token_response(
      R"( {"access_token":"a.b.c","expires_in":3600,"token_type":"Bearer","scope":"x","extra":[1,{"y":2}]} )");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->access_token, "a.b.c");
  EXPECT_EQ(r->expires_in, 3600);
  EXPECT_EQ(r->token_type, "Bearer");
  EXPECT_EQ(r->scope, "x");
  // An array body fills the fields in declaration order, and a negative expires_in is accepted at
  // this stage.
  auto arr = deserialize_oauth_token_response(R"(["t", -5, "Bearer", "s"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(arr->expires_in, -5);
}

TEST(OAuthTokenResponse, Errors) {
  // Missing fields are reported at the closing brace: the first body is 60 characters long, hence
  // column 60. With several missing, the first declared one is named, so an empty object complains
  // about access_token. The integer 9223372036854775808 is one above the largest signed 64-bit
  // value, and 3600.0 is refused although it has no fractional part.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"access_token":"a","expires_in":3600,"token_type":"Bearer"})", "missing field `scope` at line 1 column 60"},
      {R"({})", "missing field `access_token` at line 1 column 2"},
      {R"({"access_token":"a","expires_in":"3600","token_type":"B","scope":"s"})",
       "invalid type: string \"3600\", expected i64"},
      {R"({"access_token":"a","expires_in":3600.0,"token_type":"B","scope":"s"})",
       "invalid type: floating point `3600.0`, expected i64"},
      {R"({"access_token":"a","expires_in":9223372036854775808,"token_type":"B","scope":"s"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"access_token":null,"expires_in":1,"token_type":"B","scope":"s"})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","access_token":"b","expires_in":1,"token_type":"B","scope":"s"})",
       "duplicate field `access_token`"},
      {R"({"access_token":"a","expires_in":1,"token_type":"B","scope":"s"} x)", "trailing characters"},
      {R"(["t", 5, "Bearer"])", "invalid length 3, expected struct OAuthTokenResponse with 4 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct OAuthTokenResponse"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_oauth_token_response(c.body);
    // Stops here on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.body;
    // The prefix match leaves the end of the message open, so this checks that a position is still
    // given.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
  }
}

TEST(OAuthTokenErrorResponse, ReadsAndFails) {
  auto r = deserialize_oauth_token_error_response(R"({"error":"invalid_client","error_description":"x"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "invalid_client");
  // The array form works for a single field as well.
  EXPECT_EQ(deserialize_oauth_token_error_response(R"(["invalid_grant"])")->error, "invalid_grant");
  auto missing = deserialize_oauth_token_error_response("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `error` at line 1 column 2");
  // The expected count in the message is singular for one element, unlike the "4 elements" of the
  // larger record.
  auto short_array = deserialize_oauth_token_error_response("[]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_THAT(short_array.error().message(),
              StartsWith("invalid length 0, expected struct OAuthTokenErrorResponse with 1 element"));
}

TEST(DecodeClaims, Table) {
  auto clock = clock_at(kNow);
  std::string hs = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";
  // The expiry cases pin the leeway on both sides: exp = kNow - 60 is accepted and kNow - 61 is
  // refused. A negative or textual "exp" counts as missing. In the "extra dot" case the token is
  // split from the right, so the header part begins with "x." and its dot, character 46, is the
  // bad symbol at offset 1. In the bad header it is "$", character 36, at the same offset.
  struct Case {
    std::string name;
    std::string token;
    std::string want;  // iss on success, else the error text (prefix)
    bool ok;
  } cases[] = {
      {"valid", jwt(hs, payload_exp(kNow + 3600)), "https://acme.id.korvel.cloud", true},
      {"exp 59 s past", jwt(hs, payload_exp(kNow - 59)), "https://acme.id.korvel.cloud", true},
      {"exp 60 s past", jwt(hs, payload_exp(kNow - 60)), "https://acme.id.korvel.cloud", true},
      {"exp 61 s past", jwt(hs, payload_exp(kNow - 61)), "ExpiredSignature", false},
      {"forged signature", jwt(hs, payload_exp(kNow + 10), "Zm9yZ2Vk"), "https://acme.id.korvel.cloud", true},
      {"empty signature", jwt(hs, payload_exp(kNow + 10), ""), "https://acme.id.korvel.cloud", true},
      {"no dot", "abcdef", "InvalidToken", false},
      {"one dot", "abc.def", "InvalidToken", false},
      {"extra dot", "x." + jwt(hs, payload_exp(kNow)), "Base64 error: Invalid symbol 46, offset 1.", false},
      {"missing exp", jwt(hs, R"({"iss":"i"})"), "Missing required claim: exp", false},
      {"negative exp", jwt(hs, R"({"iss":"i","exp":-1})"), "Missing required claim: exp", false},
      {"string exp", jwt(hs, R"({"iss":"i","exp":"9999999999"})"), "Missing required claim: exp", false},
      {"alg none", jwt(R"({"alg":"none"})", payload_exp(kNow)), "JSON error: unknown variant `none`, expected one of", false},
      {"no alg", jwt(R"({"typ":"JWT"})", payload_exp(kNow)), "JSON error: missing field `alg`", false},
      {"missing iss", jwt(hs, R"({"exp":9999999999})"), "JSON error: missing field `iss`", false},
      {"iss not text", jwt(hs, R"({"iss":5,"exp":9999999999})"), "JSON error: invalid type: integer `5`", false},
      {"bad base64 header", "a$c." + text::base64url_encode_nopad(payload_exp(kNow)) + ".s",
       "Base64 error: Invalid symbol 36, offset 1.", false},
      {"padded payload", text::base64url_encode_nopad(hs) + ".YQ==.s", "Base64 error: Invalid padding", false},
  };
  for (const auto& c : cases) {
    auto r = decode_korvel_idp_claims_unverified(c.token, clock);
    // Comparing with `ok` before going on ensures that the branches below read the claims of a
    // success or the error of a failure, never the reverse.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "ok" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->claims.iss, c.want) << c.name;
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.name;
    }
  }
}

// Optional header members must survive the decoding unchanged. The "jwk" object comes back as
// compact JSON text, and "x5t#S256" lands in a differently spelled field.
TEST(DecodeClaims, HeaderMembersAreKept) {
  auto clock = clock_at(kNow);
  auto r = decode_korvel_idp_claims_unverified(
      jwt(R"({"alg":"ES256","typ":"at+jwt","kid":"k","x5c":["AA"],"x5t#S256":"h","jwk":{"kty":"EC"}})",
          payload_exp(kNow)),
      clock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->header.alg, JwtAlgorithm::ES256);
  EXPECT_EQ(r->header.typ, "at+jwt");
  EXPECT_EQ(r->header.kid, "k");
  EXPECT_EQ(r->header.x5c, std::vector<std::string>{"AA"});
  EXPECT_EQ(r->header.x5t_s256, "h");
  EXPECT_EQ(r->header.jwk, R"({"kty":"EC"})");
}

TEST(AccessToken, FromResponse) {
  // The 999 milliseconds must be dropped: 21:00:00.999 plus 3600 seconds gives exactly 22:00:00.
  auto clock = clock_at(kNow, 999);
  std::string token = jwt(R"({"alg":"RS256"})", payload_exp(kNow + 3600));
  auto r = korvel_idp_access_token_from_response({token, 3600, "Bearer", "s"}, clock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->access_token, token);
  EXPECT_EQ(r->expires_at.iso(), "2026-12-15T22:00:00Z");
  EXPECT_EQ(r->claims.iss, "https://acme.id.korvel.cloud");
  EXPECT_EQ(r->debug(),
            "KorvelIdpAccessToken { access_token: **REDACTED**, expires_at: 2026-12-15T22:00:00Z, claims: "
            "KorvelIdpTokenClaims { iss: \"https://acme.id.korvel.cloud\" } }");
  // The exact match above already shows the redaction; this states the rule itself, that the token
  // text must not occur anywhere in the debug output.
  EXPECT_EQ(r->debug().find(token), std::string::npos);

  // A zero period expires at the current second, and -30 gives 20:59:30. Neither is an error,
  // since the token's own "exp" is still an hour ahead.
  auto zero = korvel_idp_access_token_from_response({token, 0, "B", "s"}, clock);
  EXPECT_EQ(zero->expires_at.iso(), "2026-12-15T21:00:00Z");
  auto past = korvel_idp_access_token_from_response({token, -30, "B", "s"}, clock);
  EXPECT_EQ(past->expires_at.iso(), "2026-12-15T20:59:30Z");
  // One second above the accepted maximum. The token is valid, so the error can come from the
  // period alone.
  auto too_long = korvel_idp_access_token_from_response({token, 9223372036854776, "B", "s"}, clock);
  EXPECT_EQ(too_long.error().message(), "The access token expires_in period is invalid: 9223372036854776");
  // Here the period is fine and the token is not, so the decoding error is passed on unchanged.
  auto bad = korvel_idp_access_token_from_response({"nodots", 3600, "B", "s"}, clock);
  EXPECT_EQ(bad.error().message(), "InvalidToken");
}

}  // namespace
}  // namespace korvel::controlplane
