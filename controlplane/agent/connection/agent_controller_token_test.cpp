/*
 * Runs the token fetcher against two scripted local HTTP servers, one as the token endpoint and
 * one as the issuer that serves the key set, with tokens signed by a Python script. A test calls
 * start_issuer first, since it sets the issuer_ URL that goes into the claims, then signs a token
 * and passes the reply to fetch, which builds a new endpoint and fetcher for one call. The clock
 * is fixed, so expiry limits can be checked to the second. The JSON tests at the end need no
 * server.
 */
#include "controlplane/agent/connection/agent_controller_token.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/grpc/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::controlplane {
namespace {

using korvel::testing::Reply;
using korvel::testing::Routes;
using korvel::testing::ScriptedHttpPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kTarget = "korvel_controlplane::connection::token";
constexpr const char* kJwksPath = "/.well-known/openid-configuration/jwks";
// 2026-12-21T12:00:00.8Z
const runtime::Clock::WallTime kNow =
    runtime::Clock::WallTime{} + std::chrono::seconds(1797854400) + std::chrono::milliseconds(800);
// kNow without its 800 ms, which is the whole-second value the fetcher works with.
constexpr std::int64_t kNowSecs = 1797854400;

// Signs tokens with testdata/make_jwt.py (python3-jwt); `tokens` is the "tokens" list of its order.
nlohmann::json make_jwts(const nlohmann::json& tokens) {
  // Made once per process: the key set the issuer serves and the tokens signed in later calls must
  // come from the same keys. The order directory is new for each call.
  static const std::string keys = korvel::testing::make_temp_dir("jwt-keys");
  const std::string dir = korvel::testing::make_temp_dir("jwt-order");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // script reads it.
  std::ofstream(dir + "/order.json") << nlohmann::json{{"tokens", tokens}}.dump();
  const std::string cmd = std::string(korvel::testing::kPeerPython) + " " + korvel::testing::source_dir() +
                          "/controlplane/agent/testdata/make_jwt.py " + keys + " < " + dir + "/order.json > " + dir +
                          "/out.json";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_jwt.py failed");
  std::ifstream in(dir + "/out.json");
  return nlohmann::json::parse(in);
}

std::string token_reply(const std::string& access_token, std::int64_t expires_in = 3600) {
  return nlohmann::json{{"token", {{"accessToken", access_token}, {"tokenType", "Bearer"}, {"expiresIn", expires_in}}}}
      .dump();
}

// HTTPS with the test CA's certificate, or plain HTTP.
ScriptedHttpPeer::Options peer_options(bool tls) {
  return tls ? grpc::testing::test_ca_tls() : ScriptedHttpPeer::Options{};
}

Reply json_reply(std::string body, int status = 200) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_->set_wall(kNow); }

  // Makes the test CA a root for the HTTPS issuer; the tenant CA test overrides it.
  korvel::testing::ScopedEnv roots_{"SSL_CERT_FILE", grpc::testing::test_ca_dir() + "/ca.pem"};

  // Starts the issuer (serving the key set at its well-known path, or `jwks_replies`).
  void start_issuer(std::vector<Reply> jwks_replies = {}, const std::string& path = kJwksPath, bool tls = true) {
    if (jwks_replies.empty()) jwks_replies.push_back(json_reply(make_jwts(nlohmann::json::array())["jwks"].dump()));
    // A second call replaces the server and issuer_, so tokens must be signed again after it.
    issuer_peer_ = std::make_unique<ScriptedHttpPeer>(Routes{{path, jwks_replies}}, peer_options(tls));
    issuer_ = issuer_peer_->url("");
  }

  // Claims the fetcher accepts when `iss` is the running issuer; tests change one field at a time.
  nlohmann::json claims(const std::string& iss) const {
    return {{"aud", "agents"}, {"iss", iss}, {"tenant", "acme"}, {"exp", kNowSecs + 3600}};
  }

  // One token of `key` signed with `alg`, header kid `kid` (none when empty).
  std::string sign(const std::string& key, const std::string& alg, const std::string& kid, nlohmann::json c) {
    nlohmann::json order = {{"name", "t"}, {"key", key}, {"alg", alg}, {"claims", std::move(c)}};
    order["kid"] = kid.empty() ? nlohmann::json(nullptr) : nlohmann::json(kid);
    return make_jwts(nlohmann::json::array({order}))["tokens"]["t"].get<std::string>();
  }

  // Serves `replies` as the token endpoint and fetches once.
  Result<ControlPlaneToken> fetch(std::vector<Reply> replies, std::optional<TenantRootCa> ca = std::nullopt,
                                  bool tls = false) {
    token_peer_ = std::make_unique<ScriptedHttpPeer>(Routes{{"/api/token", std::move(replies)}}, peer_options(tls));
    // The issuer server listens on the loopback host, which is not built in, so it is added to the
    // trusted list.
    AgentControllerTokenFetcher fetcher =
        AgentControllerTokenFetcher(token_peer_->url("/api/token"), std::move(ca), clock_)
            .with_trusted_issuer_domains({url::Ipv4{0x7f000001}});
    return fetcher.fetch_token();
  }

  // Counts key fetches that reached the issuer; 0 when none was started.
  std::size_t jwks_requests() const { return issuer_peer_ ? issuer_peer_->requests().size() : 0; }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::unique_ptr<ScriptedHttpPeer> issuer_peer_;
  std::unique_ptr<ScriptedHttpPeer> token_peer_;
  std::string issuer_;
};

TEST_F(FetcherTest, NewFetcherHasTheBuiltinDomainsAndItsTimeout) {
  TenantRootCa ca("https://127.0.0.1:1/ca");
  // Constructing a fetcher sends nothing, so neither address needs a server.
  AgentControllerTokenFetcher f("http://agent-controller/api/token", ca);
  EXPECT_EQ(f.token_url(), "http://agent-controller/api/token");
  EXPECT_EQ(f.trusted_domains(), builtin_trusted_domains());
  EXPECT_EQ(f.timeout_ms(), 16000u);
  ASSERT_TRUE(f.tenant_root_ca().has_value());
  EXPECT_EQ(f.tenant_root_ca()->url(), ca.url());
  // The method works on an rvalue and moves the fetcher out, so `f` is not used afterwards.
  AgentControllerTokenFetcher g = std::move(f).with_trusted_issuer_domains({url::Domain{"korvel.io"}});
  // korvel.io is built in and comes again as the extra: the list is appended to without removing
  // duplicates.
  EXPECT_EQ(g.trusted_domains(), (TrustedDomains{url::Domain{"korvel.cloud"}, url::Domain{"korvel.io"},
                                                 url::Domain{"korvel.io"}}));
}

struct AlgCase {
  const char* key;
  const char* alg;
};

class FetcherAlgorithms : public FetcherTest, public ::testing::WithParamInterface<AlgCase> {};

TEST_P(FetcherAlgorithms, VerifiedTokenIsHandedOut) {
  start_issuer();
  // The key's name is also its kid in the key set, so it is passed twice.
  const std::string token = sign(GetParam().key, GetParam().alg, GetParam().key, claims(issuer_));
  log::ScopedCapture capture;
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(token))});
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  const auto* v = std::get_if<ValidatedToken>(&got->value());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->access_token, token);
  EXPECT_EQ(v->header.kid, std::optional<std::string>(GetParam().key));
  EXPECT_EQ(jwt_algorithm_name(v->header.alg), GetParam().alg);
  EXPECT_EQ(v->claims, (Claims{"agents", issuer_, "acme", kNowSecs + 3600}));
  // Whole seconds of the start time, whatever the round trips took.
  EXPECT_EQ(v->expires_at.iso(), "2026-12-21T13:00:00Z");
  EXPECT_EQ(got->debug().find(token), std::string::npos);
  EXPECT_THAT(capture.sink().messages(kTarget), ElementsAre("Fetching Korvel token.", "Finished fetching Korvel token."));
  EXPECT_THAT(capture.sink().messages("korvel_types::oidc"), ElementsAre("Fetching JWKS from " + issuer_ + kJwksPath));

  auto requests = token_peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  // The POST has no body even though it names a JSON content type.
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "content-type"), "application/json");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "x-korvel-agentproxy"), "1.31.4670");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "user-agent"), "Korvel/1.31.4670");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "authorization"), "<absent>");
  // Both fields in this order, their names in lower case on the wire.
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : requests[0]["headers"]) {
    std::string name = h[0].get<std::string>();
    std::string folded = name;
    // Folded just for the comparison; the name is kept as sent, so a capitalized header would fail
    // the check below.
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded == "content-type" || folded == "x-korvel-agentproxy") sent.emplace_back(name, h[1].get<std::string>());
  }
  EXPECT_THAT(sent, ElementsAre(std::pair<std::string, std::string>{"content-type", "application/json"},
                                std::pair<std::string, std::string>{"x-korvel-agentproxy", "1.31.4670"}));
  auto jwks = issuer_peer_->requests();
  // One fetch loads the key set once, although the token is decoded twice.
  ASSERT_EQ(jwks.size(), 1u);
  EXPECT_EQ(jwks[0]["method"], "GET");
  EXPECT_EQ(jwks[0]["target"], kJwksPath);
}

// Cases are named by algorithm, which is unique here and has letters and digits only, as gtest
// needs; "rsa" occurs four times as a key.
INSTANTIATE_TEST_SUITE_P(Cases, FetcherAlgorithms,
                         ::testing::Values(AlgCase{"rsa", "RS256"}, AlgCase{"rsa", "RS512"}, AlgCase{"rsa", "PS256"},
                                           AlgCase{"rsa", "PS384"}, AlgCase{"ec256", "ES256"},
                                           AlgCase{"ec384", "ES384"}, AlgCase{"ed", "EdDSA"},
                                           AlgCase{"hmac", "HS256"}),
                         [](const auto& info) { return std::string(info.param.alg); });

TEST_F(FetcherTest, AudienceMayBeAbsentOrNull) {
  start_issuer();
  nlohmann::json no_aud = claims(issuer_);
  no_aud.erase("aud");
  nlohmann::json null_aud = claims(issuer_);
  null_aud["aud"] = nullptr;
  for (const auto& c : {no_aud, null_aud}) {
    Result<ControlPlaneToken> got = fetch({json_reply(token_reply(sign("ec256", "ES256", "ec256", c)))});
    ASSERT_TRUE(got.has_value()) << got.error().chain_text();
    EXPECT_EQ(std::get<ValidatedToken>(got->value()).claims.aud, std::nullopt);
  }
}

TEST_F(FetcherTest, KeySetWithAnyTwoHundredStatusIsAccepted) {
  // 203 will do for the key set, while the token endpoint must answer exactly 200.
  start_issuer({json_reply(make_jwts(nlohmann::json::array())["jwks"].dump(), 203)});
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(sign("rsa", "RS256", "rsa", claims(issuer_))))});
  EXPECT_TRUE(got.has_value()) << got.error().chain_text();
}

TEST_F(FetcherTest, IssuerEndingInSlashGivesTwoSlashes) {
  // The path is appended to the issuer as it stands: a trailing slash and the path's own give
  // "//.well-known", and the server answers at just that target.
  start_issuer({}, std::string("/") + kJwksPath);
  Result<ControlPlaneToken> got =
      fetch({json_reply(token_reply(sign("rsa", "RS256", "rsa", claims(issuer_ + "/"))))});
  EXPECT_TRUE(got.has_value()) << got.error().chain_text();
  EXPECT_EQ(issuer_peer_->requests().at(0)["target"], std::string("/") + kJwksPath);
}

TEST_F(FetcherTest, TokenEndpointStatusOtherThan200Fails) {
  log::ScopedCapture capture;
  // The reply is well formed, so the status alone causes the failure; no issuer is needed, as the
  // fetch ends before the token is read.
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply("x"), 201)});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(), "Get token call failed");
  EXPECT_THAT(capture.sink().messages(kTarget),
              ElementsAre("Fetching Korvel token.", "Unable to fetch a token from the Revuv Azoridiror (" +
                                                        token_peer_->url("/api/token") +
                                                        "). Status code: 201 Created."));
}

TEST_F(FetcherTest, ReplyWithoutTokenFailsAfterTheFinishedLine) {
  // Null, missing, an unknown field alone, and the array form with null all leave the token empty.
  // The finished line is logged before that is noticed.
  for (const char* body : {R"({"token":null})", "{}", R"({"other":1})", "[null]"}) {
    log::ScopedCapture capture;
    Result<ControlPlaneToken> got = fetch({json_reply(body)});
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().chain_text(), "Response doesn't have a token!") << body;
    EXPECT_THAT(capture.sink().messages(kTarget),
                ElementsAre("Fetching Korvel token.", "Finished fetching Korvel token."));
  }
}

TEST_F(FetcherTest, UnreadableBodiesFail) {
  // Column 2 is the "o" where "null" was expected to go on; \xe9 opens a UTF-8 sequence that never
  // continues; column 44 is the brace that closes the inner object without expiresIn.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"caf\xe9", "The token response body is not valid UTF-8"},
      {R"({"token":{"accessToken":"a","tokenType":"b"}})", "missing field `expiresIn` at line 1 column 44"},
      {R"({"token":{"accessToken":"a","tokenType":"b","expiresIn":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
  };
  for (const auto& [body, error] : cases) {
    Result<ControlPlaneToken> got = fetch({json_reply(body)});
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().chain_text(), error) << body;
  }
}

TEST_F(FetcherTest, TokenChecksBeforeTheKeyFetch) {
  start_issuer();
  nlohmann::json no_tenant = claims(issuer_);
  no_tenant.erase("tenant");
  nlohmann::json aud_list = claims(issuer_);
  aud_list["aud"] = {"a", "b"};
  nlohmann::json expired = claims(issuer_);
  // One second past the 60 s leeway; the next test accepts exactly 60.
  expired["exp"] = kNowSecs - 61;
  nlohmann::json untrusted = claims("https://evil.example");
  // Each token is signed properly and fails for its one fault, except the last, which is no JWT.
  const std::pair<std::string, std::string> cases[] = {
      {sign("rsa", "RS256", "", claims(issuer_)), "No kid in token"},
      {sign("rsa", "RS256", "rsa", untrusted), "Issuer https://evil.example not found in trusted domains"},
      {sign("rsa", "RS256", "rsa", no_tenant), "JSON error: missing field `tenant`"},
      {sign("rsa", "RS256", "rsa", aud_list), "JSON error: invalid type: sequence, expected a string"},
      {sign("rsa", "RS256", "rsa", expired), "ExpiredSignature"},
      {"not-a-jwt", "InvalidToken"},
  };
  for (const auto& [token, error] : cases) {
    Result<ControlPlaneToken> got = fetch({json_reply(token_reply(token))});
    ASSERT_FALSE(got.has_value()) << error;
    EXPECT_THAT(got.error().chain_text(), StartsWith(error));
  }
  // An issuer was running, yet none of these tokens caused a request to it.
  EXPECT_EQ(jwks_requests(), 0u);
}

TEST_F(FetcherTest, ExpiryLeewayIsSixtySeconds) {
  start_issuer();
  nlohmann::json c = claims(issuer_);
  // At 12:00:00.8 this expiry lies 60.8 s back; it passes because the clock is cut to whole
  // seconds, which leaves exactly 60.
  c["exp"] = kNowSecs - 60;
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(sign("ed", "EdDSA", "ed", c)))});
  EXPECT_TRUE(got.has_value()) << got.error().chain_text();
}

TEST_F(FetcherTest, KeyAndSignatureFailures) {
  start_issuer();
  // The kid picks the key and the header names the algorithm. Another key of the right kind, or an
  // EC key of the wrong curve, gives InvalidSignature; an algorithm of another family gives
  // InvalidAlgorithm; an unknown kid fails before either.
  const std::pair<std::string, std::string> cases[] = {
      {sign("rsa", "RS256", "nope", claims(issuer_)), "No key with kid=nope found in JWKS"},
      {sign("rsa_other", "RS256", "rsa", claims(issuer_)), "InvalidSignature"},
      {sign("ec384", "ES384", "ec256", claims(issuer_)), "InvalidSignature"},
      {sign("hmac", "HS256", "rsa", claims(issuer_)), "InvalidAlgorithm"},
      {sign("rsa", "RS256", "ec256", claims(issuer_)), "InvalidAlgorithm"},
  };
  for (const auto& [token, error] : cases) {
    Result<ControlPlaneToken> got = fetch({json_reply(token_reply(token))});
    ASSERT_FALSE(got.has_value()) << error;
    EXPECT_EQ(got.error().chain_text(), error);
  }
  // A token whose payload was changed after signing.
  std::string token = sign("rsa", "PS256", "rsa", claims(issuer_));
  nlohmann::json forged = claims(issuer_);
  forged["tenant"] = "other";
  const std::string other = sign("rsa", "PS256", "rsa", forged);
  // Returns the payload with its leading dot: for "h.p.s" the dots are at 1 and 3, so it takes two
  // characters, ".p".
  const auto payload = [](const std::string& t) { return t.substr(t.find('.'), t.rfind('.') - t.find('.')); };
  // Puts the second token's payload between the first one's header and signature; the header names
  // the same algorithm and kid, so the signature alone must give it away.
  token.replace(token.find('.'), payload(token).size(), payload(other));
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(token))});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(), "InvalidSignature");
}

TEST_F(FetcherTest, KeySetFailures) {
  // The token itself is fine, so the key fetch is the first step to fail.
  start_issuer({json_reply("{}", 404)});
  const std::string token = sign("rsa", "RS256", "rsa", claims(issuer_));
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(token))});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(), "Failed to fetch JWKS, received response code 404 Not Found");

  // The key has the wanted kid but an unknown type; the whole set is refused before a key is
  // looked up.
  start_issuer({json_reply(R"({"keys":[{"kty":"XYZ","kid":"rsa"}]})")});
  got = fetch({json_reply(token_reply(sign("rsa", "RS256", "rsa", claims(issuer_))))});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().chain_text(), StartsWith("error decoding response body: unknown variant `XYZ`"));
}

TEST_F(FetcherTest, KeysAreFetchedOverHttpsOnly) {
  // The issuer's host is on the list, so it is the http scheme that stops the fetch, before
  // anything is sent.
  start_issuer({}, kJwksPath, /*tls=*/false);
  Result<ControlPlaneToken> got = fetch({json_reply(token_reply(sign("rsa", "RS256", "rsa", claims(issuer_))))});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(),
            "error sending request for url (" + issuer_ + kJwksPath + "): https is required");
  EXPECT_EQ(jwks_requests(), 0u);
}

TEST_F(FetcherTest, SendFailureIsTheJoinedChain) {
  AgentControllerTokenFetcher f("http://127.0.0.1:" + std::to_string(grpc::testing::free_port()) + "/api/token",
                                std::nullopt, clock_);
  Result<ControlPlaneToken> got = f.fetch_token();
  ASSERT_FALSE(got.has_value());
  // The causes were joined into the message with "; ", so none is left to walk.
  EXPECT_EQ(got.error().cause(), nullptr);
  EXPECT_THAT(got.error().message(), StartsWith("error sending request for url (http://127.0.0.1:"));
  EXPECT_THAT(got.error().message(), HasSubstr("); "));
  // This fails while the request is built, before any connection.
  got = AgentControllerTokenFetcher("not a url", std::nullopt, clock_).fetch_token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(), "builder error; relative URL without a base");
}

TEST_F(FetcherTest, TenantRootCaIsTrustedForTheTokenRequest) {
  ::setenv("SSL_CERT_FILE", (grpc::testing::test_ca_dir() + "/otherca.pem").c_str(), 1);
  // With another CA in SSL_CERT_FILE the server's certificate can be accepted through the tenant
  // certificate alone, whose slot is still empty here.
  TenantRootCa ca("https://127.0.0.1:1/ca");
  // Status 201 is a marker: its error can appear only once the TLS handshake has succeeded.
  Result<ControlPlaneToken> got = fetch({json_reply("{}", 201)}, ca, /*tls=*/true);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().chain_text(), StartsWith("error sending request for url ("));
  // Filling the slot is the one change between the two fetches.
  ca.slot()->set(RootCertificate{RootCertificate::Encoding::Pem, grpc::testing::test_ca_pem()});
  got = fetch({json_reply("{}", 201)}, ca, /*tls=*/true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain_text(), "Get token call failed");
}

TEST(AgentControllerJsonTest, ResponseForms) {
  // The outer array is the response with its one field, the inner one the details in declaration
  // order.
  auto r = deserialize_agent_controller_token_response(R"([["tok","Bearer",60]])");
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->token, (AgentControllerTokenResponseDetails{"tok", "Bearer", 60}));
  // An unknown field is skipped, and a negative lifetime is no error to the reader.
  r = deserialize_agent_controller_token_response(R"({"token":{"accessToken":"a","tokenType":"b","expiresIn":-5,"x":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->token->expires_in, -5);
  // A repeated field is refused even when both values are null; column 21 is the end of its second
  // name.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"token":null,"token":null})", "duplicate field `token` at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentControllerTokenResponse at line 1 column 3"},
      {R"({"token":"x"})",
       "invalid type: string \"x\", expected struct AgentControllerTokenResponseDetails at line 1 column 12"},
      {R"({"token":{"accessToken":"a","tokenType":"b","expiresIn":"5"}})",
       "invalid type: string \"5\", expected i64 at line 1 column 60"},
  };
  for (const auto& [text, error] : bad) {
    auto e = deserialize_agent_controller_token_response(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().chain_text(), error) << text;
  }
}

TEST(AgentControllerJsonTest, ClaimsReadAndWrite) {
  // Positions follow aud, iss, tenant, exp.
  auto c = deserialize_claims(R"(["aud","iss","t",5])");
  ASSERT_TRUE(c.has_value()) << c.error().chain_text();
  EXPECT_EQ(*c, (Claims{"aud", "iss", "t", 5}));
  c = deserialize_claims(R"({"iss":"i","tenant":"t","exp":1,"aud":null})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->aud, std::nullopt);
  // aud may be left out but exp may not; the missing field shows at the closing brace, column 24.
  auto e = deserialize_claims(R"({"iss":"i","tenant":"t"})");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().chain_text(), "missing field `exp` at line 1 column 24");
  e = deserialize_claims("5");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().chain_text(), "invalid type: integer `5`, expected struct Claims at line 1 column 1");
  EXPECT_EQ(claims_to_json(Claims{std::nullopt, "i", "t", 7}), R"({"aud":null,"iss":"i","tenant":"t","exp":7})");
  EXPECT_EQ(claims_to_json(Claims{"a", "i", "t", -1}), R"({"aud":"a","iss":"i","tenant":"t","exp":-1})");
}

}  // namespace
}  // namespace korvel::controlplane
