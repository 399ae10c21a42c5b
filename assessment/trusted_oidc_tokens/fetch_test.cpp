/*
 * Tests how OIDC tokens are labelled, read back and fetched, with a loopback HTTP peer in place of
 * Google Cloud and GitHub. Peer addresses are injected through OidcFetchSettings for Google Cloud
 * and through the environment snapshot for GitHub, so the process environment is left alone. Some
 * tests go through fetch_trusted_oidc_token to cover the choice by kind; others call a fetcher or
 * the parser directly to pin exact error texts. The peer's request log shows what was sent, or
 * that nothing was.
 */
#include "assessment/trusted_oidc_tokens/fetch.hpp"

#include <gtest/gtest.h>

#include "assessment/trusted_oidc_tokens/github.hpp"
#include "assessment/trusted_oidc_tokens/google_cloud_platform.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment::trusted_oidc_tokens {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Kind = types::ClientIdentity::Kind;

constexpr const char* kAudience = "https://acme.id.korvel.cloud";
// The audience as it must appear in a query: the colon becomes %3A and each slash %2F.
constexpr const char* kAudienceQuery = "audience=https%3A%2F%2Facme.id.korvel.cloud";
constexpr const char* kGcpPath = "/computeMetadata/v1/instance/service-accounts/default/identity";

// The ID is a fixed filler; the functions under test choose by kind.
types::ClientIdentity identity(Kind kind) { return {kind, "0b8c1c2e-6f3c-4a4e-9d44-0f1a2b3c4d5e"}; }

TEST(TrustedOidcTokenFromIdentity, KindByKindNotPosition) {
  // The two enums are matched by name, so reordering either of them must not change the result.
  // Oidc is the one whose counterpart has another name, Generic.
  const std::pair<Kind, TrustedOidcTokenKind> cases[] = {{Kind::Gcp, TrustedOidcTokenKind::Gcp},
                                                         {Kind::Gitlab, TrustedOidcTokenKind::Gitlab},
                                                         {Kind::Github, TrustedOidcTokenKind::Github},
                                                         {Kind::Terraform, TrustedOidcTokenKind::Terraform},
                                                         {Kind::Oidc, TrustedOidcTokenKind::Generic}};
  for (const auto& [from, to] : cases) {
    auto token = trusted_oidc_token_from_identity(identity(from), "given");
    EXPECT_EQ(token.kind, to);
    EXPECT_EQ(trusted_oidc_token_text(token), "given");
  }
  // An empty token is wrapped as it is, not refused.
  EXPECT_EQ(trusted_oidc_token_from_identity(identity(Kind::Github), "").token, "");
  // The debug form names the kind but must not show the token text.
  EXPECT_EQ(debug_string(trusted_oidc_token_from_identity(identity(Kind::Oidc), "secret")), "Generic(<redacted>)");
}

TEST(TrustedOidcTokenAccessors, OnlyTheirKind) {
  // The accessors take an optional token, so a run without one can be asked in the same way; see
  // the nullopt check below.
  const std::optional<TrustedOidcToken> gcp = TrustedOidcToken{TrustedOidcTokenKind::Gcp, "g"};
  EXPECT_EQ(gcp_identity_token(gcp), "g");
  EXPECT_FALSE(github_identity_token(gcp));
  EXPECT_FALSE(gitlab_identity_token(gcp));
  EXPECT_FALSE(terraform_identity_token(gcp));
  EXPECT_FALSE(generic_identity_token(gcp));
  EXPECT_FALSE(gcp_identity_token(std::nullopt));
  EXPECT_EQ(generic_identity_token(TrustedOidcToken{TrustedOidcTokenKind::Generic, "o"}), "o");
}

TEST(FetchTrustedOidcToken, GitlabAndGenericRefuseWithoutTraffic) {
  ScriptedHttpPeer peer;
  // GitHub and Google Cloud settings are both filled in with working addresses, so a fetch tried
  // by mistake would reach the peer and show up in its log.
  helper::EnvironmentSnapshot env{{"ACTIONS_ID_TOKEN_REQUEST_URL", peer.url("/token")},
                                  {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req"}};
  OidcFetchSettings settings;
  settings.gcp_identity_address = peer.url(kGcpPath);
  auto gitlab = fetch_trusted_oidc_token(identity(Kind::Gitlab), kAudience, env, settings);
  ASSERT_FALSE(gitlab);
  EXPECT_EQ(gitlab.error().message(), "please provide the GitLab OIDC token via the --id-token argument.");
  auto generic = fetch_trusted_oidc_token(identity(Kind::Oidc), kAudience, env, settings);
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().message(), "please provide the OIDC token via the --id-token argument.");
  // Proves that both refusals came before any request was sent.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(GcpIdentityToken, RequestAndBody) {
  // The body ends in a line feed on purpose, to show that the token is returned byte for byte.
  ScriptedHttpPeer peer(json{{std::string("GET ") + kGcpPath, {{"body", "eyJ.gcp.token\n"}}}});
  OidcFetchSettings settings;
  settings.gcp_identity_address = peer.url(kGcpPath);
  auto token = fetch_trusted_oidc_token(identity(Kind::Gcp), kAudience, {}, settings);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->kind, TrustedOidcTokenKind::Gcp);
  EXPECT_EQ(token->token, "eyJ.gcp.token\n");  // untrimmed
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  // The route has no query, so the audience added by the fetcher is checked on the logged target.
  EXPECT_EQ(requests[0]["target"], std::string(kGcpPath) + "?" + kAudienceQuery);
  EXPECT_EQ(korvel::testing::own_headers(requests[0]), (Headers{{"Metadata-Flavor", "Google"}}));
}

TEST(GcpIdentityToken, DefaultAddressIsPlainHttp) {
  // Without an argument the built-in address is used; a given address replaces it whole, path
  // included.
  EXPECT_EQ(gcp_identity_token_url(),
            "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/identity");
  EXPECT_EQ(gcp_identity_token_url("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");
}

TEST(GcpIdentityToken, Failures) {
  // Three bodies are given in base64 because JSON text cannot carry broken UTF-8. The 201 reply
  // has a usable body and must still be refused: being a 2xx status is not enough.
  ScriptedHttpPeer peer(json{{"GET /201", {{"status", 201}, {"body", "tok"}}},
                             {"GET /404", {{"status", 404}, {"body", "not here"}}},
                             {"GET /599", {{"status", 599}}},
                             {"GET /latin", {{"body_b64", "YWL/"}}},
                             {"GET /cut-inside", {{"body_b64", "YeKCeA=="}}},
                             {"GET /cut-at-end", {{"body_b64", "YWLigg=="}}}});
  struct Case {
    std::string address;
    // Empty means that only the start of the message is checked.
    std::string expected;
  };
  const Case cases[] = {
      {peer.url("/201"), "Failed to obtain OIDC token. HTTP response status: 201 Created"},
      {peer.url("/404"), "Failed to obtain OIDC token. HTTP response status: 404 Not Found"},
      {peer.url("/599"), "Failed to obtain OIDC token. HTTP response status: 599 <unknown status code>"},
      {peer.url("/latin"), "invalid utf-8 sequence of 1 bytes from index 2"},
      {peer.url("/cut-inside"), "invalid utf-8 sequence of 2 bytes from index 1"},
      {peer.url("/cut-at-end"), "incomplete utf-8 byte sequence from index 2"},
      {"not a url", "Invalid OIDC client credentials request: relative URL without a base"},
      {"ftp://127.0.0.1/x", ""},
      {"http://127.0.0.1:9/refused", ""},
  };
  for (const auto& c : cases) {
    auto token = fetch_gcp_identity_token(kAudience, c.address);
    ASSERT_FALSE(token) << c.address;
    // For these addresses the rest of the message is left open, but it must still carry the common
    // prefix.
    if (c.expected.empty()) {
      EXPECT_TRUE(token.error().message().starts_with("Invalid OIDC client credentials request: "))
          << token.error().message();
    } else {
      EXPECT_EQ(token.error().message(), c.expected) << c.address;
    }
  }
}

TEST(GithubIdentityToken, RequestWithAppendedAudience) {
  // The reply has spaces around the object and an extra field; both must be accepted.
  ScriptedHttpPeer peer(json{{"GET /_apis/token", {{"body", R"( {"count":1,"value":"gh.jwt.token"} )"}}}});
  struct Case {
    std::string address;
    std::string target;
  };
  // The audience is appended with "?" when the address has no query and with "&" when it has one.
  // An existing parameter stays in front.
  const Case cases[] = {
      {peer.url("/_apis/token"), std::string("/_apis/token?") + kAudienceQuery},
      {peer.url("/_apis/token?api-version=2.0"), std::string("/_apis/token?api-version=2.0&") + kAudienceQuery},
  };
  for (const auto& c : cases) {
    helper::EnvironmentSnapshot env{{"ACTIONS_ID_TOKEN_REQUEST_URL", c.address},
                                    {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-token"}};
    auto token = fetch_trusted_oidc_token(identity(Kind::Github), kAudience, env);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->kind, TrustedOidcTokenKind::Github);
    EXPECT_EQ(token->token, "gh.jwt.token");
    const auto requests = peer.requests();
    // The peer serves both cases and its log grows, so the last entry is the one to look at.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["target"], c.target);
    EXPECT_EQ(korvel::testing::own_headers(requests.back()), (Headers{{"Authorization", "Bearer request-token"}}));
  }
}

TEST(GithubIdentityToken, EnvironmentFailuresSendNothing) {
  ScriptedHttpPeer peer;
  struct Case {
    const char* name;
    helper::EnvironmentSnapshot env;
    std::string expected;
  };
  // A variable that is not valid Unicode is reported like a missing one. A line feed or DEL in the
  // token is refused when the header is built; a line feed let through could start a header line
  // of its own.
  const Case cases[] = {
      {"no url", {{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_URL"},
      {"url not unicode", {{"ACTIONS_ID_TOKEN_REQUEST_URL", "\xff"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_URL"},
      {"no token", {{"ACTIONS_ID_TOKEN_REQUEST_URL", peer.url("/t")}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_TOKEN"},
      {"token with line feed", {{"ACTIONS_ID_TOKEN_REQUEST_URL", peer.url("/t")}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "sec\nret"}},
       "failed to parse header value"},
      {"token with DEL", {{"ACTIONS_ID_TOKEN_REQUEST_URL", peer.url("/t")}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "sec\x7fret"}},
       "failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto token = fetch_github_identity_token(kAudience, c.env);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message(), c.expected) << c.name;
  }
  // One check after the loop covers the five cases, since they share this peer.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(GithubIdentityToken, ResponseParsing) {
  struct Case {
    const char* body;
    const char* expected;  // nullptr: accepted as "tok"
  };
  // The positions are part of the expected text, with columns counted from 1 up to where parsing
  // stopped. In {"count":1} the closing brace is character 11, and only there is it certain that
  // `value` is missing. With the duplicate field, column 20 is the closing quote of the second
  // key, before its value is read. Empty input gives column 0.
  const Case cases[] = {
      {R"({"value":"tok"})", nullptr},
      {R"({"other":[1,{"x":null}],"value":"tok"})", nullptr},
      {"\n\t{\"value\":\"tok\"}\r\n", nullptr},
      {R"({"count":1})", "Unable to parse GitHub token response as JSON: missing field `value` at line 1 column 11"},
      {R"({"value":"a","value":"b"})", "Unable to parse GitHub token response as JSON: duplicate field `value` at line 1 column 20"},
      {R"({"value":1})", "Unable to parse GitHub token response as JSON: invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"("tok")", "Unable to parse GitHub token response as JSON: invalid type: string \"tok\", expected struct GithubOidcTokenResponse at line 1 column 5"},
      {R"({"value":"tok"} x)", "Unable to parse GitHub token response as JSON: trailing characters at line 1 column 17"},
      {"", "Unable to parse GitHub token response as JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto token = parse_github_token_response(c.body);
    // Accepted bodies differ in white space and extra fields but yield the same token.
    if (c.expected == nullptr) {
      ASSERT_TRUE(token) << c.body << ": " << token.error().message();
      EXPECT_EQ(*token, "tok");
    } else {
      ASSERT_FALSE(token) << c.body;
      EXPECT_EQ(token.error().message(), c.expected) << c.body;
    }
  }
}

TEST(GithubIdentityToken, BadReplyThroughTheFetch) {
  // Both routes send the same unusable body, and they differ in status alone.
  ScriptedHttpPeer peer(json{{"GET /t", {{"body", "{}"}}}, {"GET /s", {{"status", 500}, {"body", "{}"}}}});
  helper::EnvironmentSnapshot env{{"ACTIONS_ID_TOKEN_REQUEST_URL", peer.url("/t")}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "r"}};
  auto token = fetch_github_identity_token(kAudience, env);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Unable to parse GitHub token response as JSON: missing field `value` at line 1 column 2");
  // The snapshot is passed to each fetch, so changing it here redirects the next one.
  env["ACTIONS_ID_TOKEN_REQUEST_URL"] = peer.url("/s");
  token = fetch_github_identity_token(kAudience, env);
  ASSERT_FALSE(token);
  // The status is judged before the body: otherwise this would be the parse error seen above.
  EXPECT_EQ(token.error().message(), "Failed to obtain OIDC token. HTTP response status: 500 Internal Server Error");
}

}  // namespace
}  // namespace korvel::assessment::trusted_oidc_tokens
