/*
 * Checks the token request at three levels: the attestation JSON alone, the whole call with a fake
 * sender, and the real HTTP client against a misbehaving TLS peer. The fake records what would
 * have been sent and returns a fixed outcome, so headers, body and error texts can be compared
 * exactly. The peer test adds limits on time and memory that a fake cannot show.
 */
#include "controlplane/authentication/idp_token_request.hpp"

#include <gtest/gtest.h>

#include "support/http/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/testing/testing.hpp"
#include "support/text/form_urlencoded.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::controlplane {
namespace {

using assessment::trusted_oidc_tokens::TrustedOidcToken;
using assessment::trusted_oidc_tokens::TrustedOidcTokenKind;

// The parse result is dereferenced unchecked, so type has to be one that client_id_from_str
// accepts.
types::ClientId client_id(const std::string& type) {
  return *types::client_id_from_str("korvel:stack:acme:identity:" + type + ":5f0c");
}

// A sender that records the request and gives a scripted outcome.
struct FakeSend {
  // Shared because std::function copies the lambda: each copy appends to the same vector, and the
  // test reads it here after the call.
  std::shared_ptr<std::vector<http::Request>> sent = std::make_shared<std::vector<http::Request>>();
  http::Outcome outcome;
  HttpSend fn() {
    // The outcome is copied when fn() is called, so a later change to it takes effect only through
    // a new fn().
    return [sent = sent, outcome = outcome](const http::Request& r) {
      sent->push_back(r);
      return outcome;
    };
  }
};

http::Response reply(std::uint16_t status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The quote in the token makes the request test cover JSON escaping as well as form encoding.
const TrustedOidcToken kToken{TrustedOidcTokenKind::Gcp, "a.b\"c"};

// The identity type in the client ID, not the kind of token, decides the outer key: "gcp_idtoken"
// gives "gcp" and "oidc_id_token" gives "oidc".
TEST(IdpAttestation, ShortNameFollowsTheClientIdAndVersionComesLast) {
  struct Case {
    const char* type;
    const char* json;
  } cases[] = {
      {"gcp_idtoken", R"({"gcp":{"identityToken":"tok"},"version":"1.0.0"})"},
      {"gitlab_idtoken", R"({"gitlab":{"identityToken":"tok"},"version":"1.0.0"})"},
      {"github_idtoken", R"({"github":{"identityToken":"tok"},"version":"1.0.0"})"},
      {"terraform_idtoken", R"({"terraform":{"identityToken":"tok"},"version":"1.0.0"})"},
      {"oidc_id_token", R"({"oidc":{"identityToken":"tok"},"version":"1.0.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(idp_attestation_json(client_id(c.type), "tok"), c.json) << c.type;
}

// Quotes, backslashes and newlines have to be escaped so that the token stays one JSON string, and
// an empty token still yields its member.
TEST(IdpAttestation, TokenIsEscapedAsJsonString) {
  EXPECT_EQ(idp_attestation_json(client_id("oidc_id_token"), "a\"b\\c\n"),
            R"({"oidc":{"identityToken":"a\"b\\c\n"},"version":"1.0.0"})");
  EXPECT_EQ(idp_attestation_json(client_id("oidc_id_token"), ""), R"({"oidc":{"identityToken":""},"version":"1.0.0"})");
  // Bytes that are not UTF-8 become U+FFFD instead of breaking the writer.
  EXPECT_EQ(idp_attestation_json(client_id("oidc_id_token"), "x\xff"),
            "{\"oidc\":{\"identityToken\":\"x\xEF\xBF\xBD\"},\"version\":\"1.0.0\"}");
}

TEST(IdpTokenRequest, SendsTheFormAndHeaders) {
  // The value is process-wide: put the default back for the tests that run after this one.
  struct RestoreUserAgent {
    // A failed ASSERT returns from the test at once; the destructor still runs then, where a plain
    // call at the end would be skipped.
    ~RestoreUserAgent() { types::set_shared_user_agent("Korvel", types::kProgramVersion); }
  } restore;
  types::set_shared_user_agent("KorvelEdgeCli", types::kProgramVersion);
  FakeSend fake;
  fake.outcome = reply(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"scope":"s"})");
  auto r = request_idp_access_token("https://acme.id.korvel.test:8443", client_id("gcp_idtoken"), kToken,
                                    std::string("rs-1"), fake.fn());
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->expires_in, 3600);
  // Exactly one request: the call neither retries nor sends anything beforehand.
  ASSERT_EQ(fake.sent->size(), 1u);
  const auto& req = fake.sent->front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://acme.id.korvel.test:8443/connect/token");
  // Compares the list as a whole, so the order of the headers and the lack of extra ones are
  // checked too.
  EXPECT_EQ(req.headers, (http::HeaderList{{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"User-Agent", "KorvelEdgeCli/1.31.4670"},
                                           {"Accept", "application/json"},
                                           {"X-Korvel-ResourceSet", "rs-1"}}));
  EXPECT_FALSE(req.redirects.follow);
  // The attestation is encoded twice over, first as JSON and then as a form value, while each
  // colon in the client ID becomes %3A.
  EXPECT_EQ(req.body, "grant_type=client_credentials&client_id=korvel%3Astack%3Aacme%3Aidentity%3Agcp_idtoken%3A5f0c"
                      "&attestation=" +
                          text::form_urlencode(R"({"gcp":{"identityToken":"a.b\"c"},"version":"1.0.0"})"));
}

TEST(IdpTokenRequest, NoResourceSetMeansNoHeaderAndEmptyOneIsSent) {
  FakeSend fake;
  fake.outcome = reply(200, R"({"access_token":"at","token_type":"Bearer","expires_in":1,"scope":"s"})");
  ASSERT_TRUE(request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn()));
  EXPECT_EQ(http::find_header(fake.sent->at(0).headers, "X-Korvel-ResourceSet"), nullptr);
  ASSERT_TRUE(request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::string(), fake.fn()));
  // The second call reuses the recording vector, so its request is at index 1.
  auto* h = http::find_header(fake.sent->at(1).headers, "X-Korvel-ResourceSet");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->value, "");
  // A tab and bytes from 0x80 up are accepted in the header value, even where they do not form
  // valid UTF-8.
  ASSERT_TRUE(request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::string("r\té\x80"), fake.fn()));
}

TEST(IdpTokenRequest, InvalidResourceSetSendsNothing) {
  // The explicit length 3 keeps the zero byte inside the string; without it the value would be
  // just "a", which is valid.
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    FakeSend fake;
    auto r = request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, bad, fake.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Invalid resource set: failed to parse header value");
    // The refusal has to come before the sender is called, not merely replace its result.
    EXPECT_TRUE(fake.sent->empty());
  }
}

// Shows that only 200 is a success: 201 and 204 fail like the rest. The server's error text is
// added only when the body parses and the text is not empty, so the 401, 500 and 599 rows end with
// the status.
TEST(IdpTokenRequest, RepliesOtherThan200) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* message;
  } cases[] = {
      {400, R"({"error":"invalid_client"})",
       "Failed to obtain access token. HTTP response status: 400 Bad Request. Server error: invalid_client."},
      {401, R"({"error":""})", "Failed to obtain access token. HTTP response status: 401 Unauthorized"},
      {500, "not json", "Failed to obtain access token. HTTP response status: 500 Internal Server Error"},
      {201, "", "Failed to obtain access token. HTTP response status: 201 Created"},
      {204, "", "Failed to obtain access token. HTTP response status: 204 No Content"},
      {302, "", "Failed to obtain access token. HTTP response status: 302 Found"},
      {599, "{}", "Failed to obtain access token. HTTP response status: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    FakeSend fake;
    fake.outcome = reply(c.status, c.body);
    auto r = request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().chain_text(), c.message);
    // The status failure is a single flat error; nothing from reading the error body is attached
    // as a cause.
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

TEST(IdpTokenRequest, BadSuccessBodyGivesTheReadersError) {
  FakeSend fake;
  fake.outcome = reply(200, R"({"token_type":"Bearer"})");
  auto r = request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn());
  ASSERT_FALSE(r);
  // The expected error comes from running the reader on the same body, so this checks that it
  // passes through unchanged without fixing its wording here.
  EXPECT_EQ(r.error(), deserialize_oauth_token_response(R"({"token_type":"Bearer"})").error());
}

// The two kinds of failure can be told apart by their separators: a send failure is flattened with
// "; " behind a prefix, while a body failure keeps its own chain, which chain_text() joins with ":
// ".
TEST(IdpTokenRequest, TransportFailures) {
  FakeSend fake;
  fake.outcome = tl::unexpected(http::Failure{http::Failure::Kind::kSend, false, false,
                                              Error("error sending request for url (https://x/connect/token)",
                                                    Error("client error (Connect)", Error("refused")))});
  auto r = request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            "Error when sending OIDC client credentials request: error sending request for url "
            "(https://x/connect/token); client error (Connect); refused");

  fake.outcome = tl::unexpected(http::Failure{http::Failure::Kind::kBody, false, false,
                                              Error("error decoding response body", Error("eof"))});
  // Calls fn() again because the earlier sender still holds the first outcome.
  r = request_idp_access_token("https://x", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "error decoding response body: eof");
}

// Identity providers that stall or flood, over TLS, through the real client.
TEST(IdpTokenRequest, HostileIdentityProvidersEndWithClearTexts) {
  const auto pki = http::testing::TestPki::make();
  // Points the client at the test authority before the first request; without it the peer's
  // certificate would have no trusted root and the cases would end in TLS errors.
  korvel::testing::ScopedEnv roots("SSL_CERT_FILE", pki.dir + "/ca.pem");
  http::testing::Peer peer({"--tls", pki.good_cert, pki.good_key});
  // The request's own time-outs (10 s, 60 s) shortened so a stall ends quickly.
  HttpSend shortened = [](const http::Request& r) {
    // The request arrives as const, so the time-out is changed on a copy. Only the total is
    // shortened; connect_timeout keeps its 10 s.
    http::Request copy = r;
    copy.timeout = std::chrono::milliseconds(1500);
    return http::send(copy);
  };
  const std::string kFraming =
      "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes";
  // The peer's address is known only at run time, so {url} stands in for it until the loop fills
  // it in.
  const std::string kNeverBegan = "Error when sending OIDC client credentials request: error sending request for url "
                                  "({url}); connection closed before the reply head arrived";
  struct Case {
    std::string mode;
    std::string text;
  } cases[] = {
      {"silent", "Error when sending OIDC client credentials request: error sending request for url ({url}); "
                 "operation timed out"},
      {"drip", "Error when sending OIDC client credentials request: error sending request for url ({url}); "
               "operation timed out"},
      {"chunked-endless", "error reading response body: the body is larger than the limit of 4194304 bytes"},
      {"length-200mb", "error reading response body: the body is larger than the limit of 4194304 bytes"},
      {"header-line-8mib", "error reading response head: the reply head is larger than 65536 bytes"},
      {"continue-endless", "error reading response head: the reply head is larger than 65536 bytes"},
      {"chunk-extension-endless", kFraming},
      {"chunk-size-endless", kFraming},
      {"trailers-endless", kFraming},
      {"close-at-once", kNeverBegan},
      {"close-after-continue", kNeverBegan},
      {"reset-at-once", kNeverBegan + "; Connection reset by peer (os error 104)"},
  };
  // The expected texts also show how the client classes each fault. Texts with the "Error when
  // sending" prefix are send failures; the size-limit texts for head, body and framing lack it, so
  // they arrive as kBody and pass through unchanged.
  for (const Case& c : cases) {
    const std::string base = peer.url("https", "/hostile/" + c.mode);
    korvel::testing::ResourceWatch watch;
    auto r = request_idp_access_token(base, client_id("gcp_idtoken"), kToken, std::nullopt, shortened);
    ASSERT_FALSE(r) << c.mode;
    std::string want = c.text;
    // 5 is the length of "{url}"; texts without the placeholder stay as they are.
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, base + "/connect/token");
    EXPECT_EQ(r.error().chain_text(), want) << c.mode;
    // Leaves one second of slack over the 1500 ms time-out, so a peer that drips bytes must not be
    // able to restart the clock.
    EXPECT_LT(watch.elapsed(), std::chrono::milliseconds(2500)) << c.mode;
    // The body limit is 4 MiB, so growth of 64 MiB would mean that the reply is buffered far
    // beyond the point where reading should have stopped.
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.mode;
  }
}

// Comparing the full list makes any further message under this target fail the test, including one
// that shows the token or the reply body.
TEST(IdpTokenRequest, LogsTheBareAddressAtDebug) {
  // Has to exist before the request is made, and at Debug level, or the message would not be
  // captured.
  log::ScopedCapture capture(log::LevelFilter::Debug);
  FakeSend fake;
  fake.outcome = reply(200, R"({"access_token":"secret-at","token_type":"Bearer","expires_in":1,"scope":"s"})");
  ASSERT_TRUE(request_idp_access_token("https://acme.id.d", client_id("gcp_idtoken"), kToken, std::nullopt, fake.fn()));
  EXPECT_EQ(capture.sink().messages("korvel_controlplane::authentication::korvel_idp"),
            std::vector<std::string>{"Requesting token from https://acme.id.d"});
}

}  // namespace
}  // namespace korvel::controlplane
