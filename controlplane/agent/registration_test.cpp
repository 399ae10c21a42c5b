/*
 * Checks the agent's registration call from its address helpers to its error texts. The address
 * tests are pure string checks, while the fixture tests run DefaultRegistrant against a scripted
 * local HTTP peer and read back what the peer received and what was logged. SSL_CERT_FILE decides
 * which roots the client takes as the system's, so the fixture sets it before a test body runs,
 * and the root store test then changes it. Errors are compared through chain_text, which joins an
 * error with its causes.
 */
#include "controlplane/agent/registration.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/grpc/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::controlplane {
namespace {

using korvel::testing::Reply;
using korvel::testing::Routes;
using korvel::testing::ScriptedHttpPeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::chrono::seconds kTimeout{10};
constexpr const char* kTarget = "korvel_controlplane::registration";

// The default texts of the two token helpers differ, so a test can tell from the authorization
// header which kind of token was sent.
ControlPlaneToken idp_token(std::string text = "idp.token.text") {
  return ControlPlaneToken::from_korvel_idp(KorvelIdpAccessToken{std::move(text), UtcDateTime::min(), {"iss"}});
}
ControlPlaneToken agent_token(std::string text = "agent.token.text") {
  ValidatedToken v;
  v.access_token = std::move(text);
  return ControlPlaneToken::from_agent_controller(std::move(v));
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Overwrites the value that `roots_` has set, so it must run before the client whose trust it
  // should change is built.
  static void use_roots(const std::string& name) {
    ::setenv("SSL_CERT_FILE", (grpc::testing::test_ca_dir() + "/" + name).c_str(), 1);
  }
  // GoogleTest builds a new fixture for each test, so a test starts from the CA that signs the TLS
  // peers even after another test called `use_roots`.
  korvel::testing::ScopedEnv roots_{"SSL_CERT_FILE", grpc::testing::test_ca_dir() + "/ca.pem"};
};

TEST(RegistrationAddressTest, UrlsAndBody) {
  EXPECT_EQ(registration_url({"acme", "korvel.cloud"}), "https://acme.api.korvel.cloud/api/agents");
  // A dot in the tenant and a port in the base domain go into the address as they are.
  EXPECT_EQ(registration_url({"a.b", "korvel.test:8443"}), "https://a.b.api.korvel.test:8443/api/agents");
  auto url = url::Url::parse("https://acme.api.korvel.cloud:8443/api/agents?x=1#f");
  ASSERT_TRUE(url.has_value());
  // The path alone changes: port 8443, the query and the fragment all survive.
  EXPECT_EQ(with_token_path(*url).href(), "https://acme.api.korvel.cloud:8443/api/token?x=1#f");
  EXPECT_EQ(registration_body(),
            "{\"assessment\":{\"gitSha\":\"" + std::string(build_git_sha()) + "\",\"version\":\"1.31.4670\"},\"id\":0}");
  EXPECT_EQ(build_git_sha().size(), 40u);
  EXPECT_EQ(build_git_sha().find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

struct TenantCase {
  const char* url;
  std::optional<Tenancy> tenancy;
};

TEST(RegistrationAddressTest, TenantUrlPattern) {
  const TenantCase cases[] = {
      {"https://acme.id.korvel.cloud", Tenancy{"acme", "korvel.cloud"}},
      {"https://a.b.id.korvel.test:8443/x", Tenancy{"a.b", "korvel.test:8443/x"}},
      {"https://acme.idx.korvel.cloud", Tenancy{"acme", ".korvel.cloud"}},  // ".id" and any one character
      {"https://acme.ec.korvel.cloud", std::nullopt},
      {"https://acme.id", std::nullopt},
      {"acme.id.korvel.cloud", std::nullopt},
  };
  for (const TenantCase& c : cases) {
    std::optional<Tenancy> got = tenancy_from_url(c.url);
    // An ASSERT, because the lines below dereference `c.tenancy` whenever `got` holds a value.
    ASSERT_EQ(got.has_value(), c.tenancy.has_value()) << c.url;
    if (got) {
      EXPECT_EQ(got->tenant, c.tenancy->tenant) << c.url;
      EXPECT_EQ(got->base_domain, c.tenancy->base_domain) << c.url;
    }
  }
}

TEST_F(RegistrationTest, SuccessSendsTheRequestForBothTokenKinds) {
  // The path has one scripted reply and gets two requests, so the peer has to give that reply
  // again. Its status is 201 and its body is not JSON, which shows that neither a plain 200 nor a
  // readable body is needed.
  ScriptedHttpPeer peer({{"/api/agents", {Reply{201, {}, "ignored"}}}}, grpc::testing::test_ca_tls());
  log::ScopedCapture capture;
  DefaultRegistrant registrant;
  ASSERT_TRUE(registrant.register_agent(peer.url("/api/agents"), idp_token(), kTimeout).has_value());
  ASSERT_TRUE(registrant.register_agent(peer.url("/api/agents"), agent_token(), kTimeout).has_value());
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/api/agents");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "authorization"), "Bearer idp.token.text");
  EXPECT_EQ(korvel::testing::request_header(requests[1], "authorization"), "Bearer agent.token.text");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "content-type"), "application/json");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "user-agent"), "Korvel/1.31.4670");
  EXPECT_EQ(requests[0]["body"], registration_body());
  EXPECT_EQ(requests[1]["body"], registration_body());
  // The list is exact: one line per attempt, and no further line under this target on success.
  EXPECT_THAT(capture.sink().messages(kTarget),
              ElementsAre("Attempting to register the Agent Proxy", "Attempting to register the Agent Proxy"));
}

TEST_F(RegistrationTest, StatusDecidesSuccess) {
  // (1xx replies are interim for the transport, so 199 cannot be served as a final reply.)
  const std::pair<int, bool> cases[] = {{200, true}, {201, true}, {299, true}, {300, false}, {404, false}, {500, false}};
  // 299 and 300 sit on either side of the limit. The 300 reply carries no Location header, so
  // there is no redirect to follow and the status itself is judged.
  for (auto [status, ok] : cases) {
    // No TLS argument, so this peer speaks plain http. Registration accepts that, unlike the root
    // CA fetch, which refuses such an address.
    ScriptedHttpPeer peer(Routes{{"/r", {Reply{status, {}, ""}}}});
    Result<void> r = DefaultRegistrant().register_agent(peer.url("/r"), idp_token(), kTimeout);
    EXPECT_EQ(r.has_value(), ok) << status;
    // EXPECT_EQ does not stop the test, so `!r` keeps error() from being called on a result that
    // unexpectedly succeeded.
    if (!ok && !r) {
      EXPECT_EQ(r.error().chain_text(), "non-success status code from Korvel Cloud");
    }
  }
}

TEST_F(RegistrationTest, FailingStatusLogsStatusAndBodyWhenWarnIsEnabled) {
  ScriptedHttpPeer peer({{"/forbidden", {Reply{403, {{"Content-Type", "text/plain"}}, "denied by policy"}}},
                         {"/odd", {Reply{599, {}, "x"}}}},
                        grpc::testing::test_ca_tls());
  {
    // Each capture lives in its own block, so the first one is gone before the second sets another
    // level.
    log::ScopedCapture capture(log::LevelFilter::Warn);
    Result<void> r = DefaultRegistrant().register_agent(peer.url("/forbidden"), idp_token(), kTimeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "non-success status code from Korvel Cloud");
    // This result is not checked, as the call is made for its log line: 599 has no standard reason
    // phrase, so a placeholder takes its place.
    r = DefaultRegistrant().register_agent(peer.url("/odd"), idp_token(), kTimeout);
    EXPECT_THAT(capture.sink().messages(kTarget),
                ElementsAre("Registration unsuccessful: 403 Forbidden denied by policy",
                            "Registration unsuccessful: 599 <unknown status code> x"));
  }
  {
    // With the level at Error, both the Info line of the attempt and the Warn line of the failure
    // are dropped, hence the empty list. The returned error stays the same as above.
    log::ScopedCapture capture(log::LevelFilter::Error);
    Result<void> r = DefaultRegistrant().register_agent(peer.url("/forbidden"), idp_token(), kTimeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "non-success status code from Korvel Cloud");
    EXPECT_THAT(capture.sink().messages(kTarget), IsEmpty());
  }
}

TEST_F(RegistrationTest, SendFailuresCarryTheRegistrationContext) {
  // Fails while the request is being built, so no peer is needed.
  Result<void> r = DefaultRegistrant().register_agent("not a url", idp_token(), kTimeout);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(),
            "Error when attempting to register the Agent Proxy: builder error; relative URL without a base");
  // Nothing is started on this port, so the connection itself fails. The text after the address
  // comes from the system, which is why just the start is compared.
  const std::string refused = "https://127.0.0.1:" + std::to_string(grpc::testing::free_port()) + "/api/agents";
  r = DefaultRegistrant().register_agent(refused, idp_token(), kTimeout);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().chain_text(), StartsWith("Error when attempting to register the Agent Proxy: error sending "
                                                 "request for url (" + refused + "); "));
  // A token that would split the header is refused without showing it.
  r = DefaultRegistrant().register_agent(refused, idp_token("secret\r\nx: y"), kTimeout);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().chain_text(), StartsWith("Error when attempting to register the Agent Proxy: builder error"));
  // Searches the whole joined chain, since a cause could quote the header value even when the
  // outer message does not.
  EXPECT_EQ(r.error().chain_text().find("secret"), std::string::npos);
}

TEST_F(RegistrationTest, RootStoreFileIsTrustedBesideTheSystemRoots) {
  // Takes the peer's CA out of the system roots. The first call must therefore fail, and that
  // failure proves that the second succeeds through the root store file alone.
  use_roots("otherca.pem");
  ScriptedHttpPeer peer({{"/api/agents", {Reply{200, {}, ""}}}}, grpc::testing::test_ca_tls());
  EXPECT_FALSE(DefaultRegistrant().register_agent(peer.url("/api/agents"), idp_token(), kTimeout).has_value());
  Result<void> r = DefaultRegistrant(grpc::testing::test_ca_dir() + "/ca.pem")
                       .register_agent(peer.url("/api/agents"), idp_token(), kTimeout);
  EXPECT_TRUE(r.has_value()) << r.error().chain_text();
}

TEST_F(RegistrationTest, RootStoreFileErrors) {
  const std::string dir = korvel::testing::make_temp_dir("registration-pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir + "/garbage.pem") << "not a certificate";
  // A missing file fails on opening and gives the bare OS error. A directory can be opened for
  // reading on Linux and fails at the read, so its error has the "Failed to read file" prefix.
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/missing.pem", "No such file or directory (os error 2)"},
      {dir, "Failed to read file: Is a directory (os error 21)"},
      {dir + "/garbage.pem", "Failed to parse PEM: no PEM certificate found"},
  };
  for (const auto& [path, error] : cases) {
    // Nothing has to listen on port 1: the certificate is loaded before anything is sent, so the
    // load error is the one that comes back.
    Result<void> r = DefaultRegistrant(path).register_agent("https://127.0.0.1:1/api/agents", idp_token(), kTimeout);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().chain_text(), "Failed to load certificate for registration: " + error);
  }
  Result<RootCertificate> ok = load_pem_file(grpc::testing::test_ca_dir() + "/ca.pem");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (RootCertificate{RootCertificate::Encoding::Pem, grpc::testing::test_ca_pem()}));
}

}  // namespace
}  // namespace korvel::controlplane
