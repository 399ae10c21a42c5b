/*
 * Runs the connect path against real local peers: an HTTP/2 server that reports the request
 * headers it saw, one proxy without authentication and one that demands it. Most tests go through
 * the fixture's `connect`, which takes the proxy variables as a map, and then check the exact
 * error text or the headers the server received. The later tests cover the token layer, the
 * process-wide client slot and loading of the root certificates. The slot outlives a single test,
 * so what one test stores is visible to the next.
 */
#include "controlplane/connection/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/grpc/testing/test_peer.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace peers = grpc::testing;

// The connect deadline is read from this clock and the sockets wait for it in real time, so its
// monotonic reading starts at the steady clock's `mono_offset` from now.
std::shared_ptr<runtime::FakeClock> fake_clock(std::chrono::seconds mono_offset = std::chrono::seconds(0)) {
  // The wall time is fixed while the monotonic time is real: token expiry is computed from the
  // first, socket deadlines from the second, so shifting one leaves the other alone.
  return std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + std::chrono::seconds(1797368400),
                                              std::chrono::steady_clock::now() + mono_offset);
}

// The expiry is the clock's wall time plus `secs`, so a token's remaining life is known exactly
// and does not shrink while the test runs.
ControlPlaneToken token_valid_for(const runtime::Clock& clock, std::int64_t secs, std::string raw = "the-access-token") {
  auto now = UtcDateTime::from_wall(clock.wall_now());
  return ControlPlaneToken::from_korvel_idp({std::move(raw), *now.plus_seconds(secs), {"https://acme.id.test"}});
}

TokenManager manager_of(const ControlPlaneToken& t, std::shared_ptr<runtime::Clock> clock) {
  return new_token_manager(std::make_unique<ControlPlaneToken>(t), std::make_unique<ControlPlaneToken>(t),
                           std::move(clock));
}

// "ca" is the root that the test server's certificate chains to; "otherca" is a valid root that
// does not vouch for it.
std::shared_ptr<const TrustAnchorStore> test_roots(const std::string& ca = "ca") {
  auto roots = TrustAnchorStore::from_pem_file(peers::test_ca_dir() + "/" + ca + ".pem");
  EXPECT_TRUE(roots.has_value());
  return *roots;
}

grpc::Http2Request echo_request(grpc::Headers extra = {}) {
  grpc::Http2Request r;
  r.path = "/echo";
  r.body = "ping";
  r.headers = {{"te", "trailers"}, {"content-type", "application/grpc"}};
  // Extra fields are appended without replacing anything, which lets a test send a request that
  // already has an authorization field.
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// The server returns the headers it received as a JSON array of [name, value] pairs in
// x-request-headers. Every match is collected, so a field sent twice gives two entries and a
// comparison with a one-element vector also proves there was no duplicate.
std::vector<std::string> seen_values(const grpc::Http2Response& reply, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : reply.headers) {
    if (h.name != "x-request-headers") continue;
    for (const auto& pair : nlohmann::json::parse(h.value)) {
      if (pair[0] == name) out.push_back(pair[1]);
    }
  }
  return out;
}

// The server and both proxies are started once for the suite and shared, while each test gets its
// own clock. A test that needs a different server starts its own.
class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server must come first, because both proxies are given its port.
    server_ = peers::start_h2_server().release();
    proxy_ = new peers::Tinyproxy(peers::start_tinyproxy(server_->port()));
    auth_proxy_ = new peers::Tinyproxy(peers::start_tinyproxy(server_->port(), true));
  }
  static void TearDownTestSuite() {
    // The stored connection ends while the peer still runs, as the program ends its own before exit.
    close_control_plane_client();
    // The proxies end before the server they were set up for, the reverse of the start order.
    delete auth_proxy_;
    delete proxy_;
    delete server_;
  }
  static std::string url(const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(server_->port());
  }
  static std::string proxy_url(const peers::Tinyproxy& p, const std::string& creds = "") {
    return "http://" + creds + "127.0.0.1:" + std::to_string(p.port);
  }
  // Proxy rules come from `env` and not from the process's environment, so the proxy settings of
  // the machine running the tests do not matter. `roots` names the trusted root, and `ca_path` is
  // the CA file that counts on the proxied path.
  Result<BearerAuthService> connect(const std::map<std::string, std::string>& env, const std::string& to,
                                    std::optional<std::string> ca_path = std::nullopt, const std::string& roots = "ca") {
    auto resolver = SystemProxyResolver::from_environment(env, std::nullopt);
    ConnectOptions options;
    options.connect_timeout = std::chrono::milliseconds(3000);
    options.clock = clock_;
    // The token has an hour left, far from needing a refresh, so a failure here comes from
    // connecting and not from the token step.
    return connect_to_cloud(std::move(resolver), to, manager_of(token_valid_for(*clock_, 3600), clock_),
                            test_roots(roots), ca_path, options);
  }

  // `connect` reads this at each call, so a test may put in another clock before connecting.
  std::shared_ptr<runtime::FakeClock> clock_ = fake_clock();
  static peers::PeerProcess* server_;
  static peers::Tinyproxy* proxy_;
  static peers::Tinyproxy* auth_proxy_;
};
peers::PeerProcess* ConnectTest::server_ = nullptr;
peers::Tinyproxy* ConnectTest::proxy_ = nullptr;
peers::Tinyproxy* ConnectTest::auth_proxy_ = nullptr;

TEST_F(ConnectTest, DirectCallCarriesExactlyOneBearerField) {
  log::ScopedCapture capture;
  auto client = connect({}, url());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_FALSE(client->poll_ready().has_value());
  // The request arrives with its own authorization value; the server must see just the bearer one,
  // which shows that the old field is replaced and not joined by a second.
  auto reply = client->call(echo_request({{"authorization", "Basic old"}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(seen_values(*reply, "authorization"), std::vector<std::string>{"Bearer the-access-token"});
  EXPECT_EQ(seen_values(*reply, ":scheme"), std::vector<std::string>{"https"});
  EXPECT_EQ(seen_values(*reply, ":authority"), std::vector<std::string>{"localhost:" + std::to_string(server_->port())});
  auto messages = capture.sink().messages("korvel_controlplane::connection");
  EXPECT_THAT(messages, ::testing::Contains("connection to " + url() + " will not be sent via an upstream HTTP proxy"));
  EXPECT_THAT(messages, ::testing::Contains("Injecting bearer token into EdgeController headers"));
  // Searches every captured line, from all log targets, so the token must not appear in the
  // transport's messages either.
  for (const auto& line : capture.sink().lines()) EXPECT_THAT(line, Not(HasSubstr("the-access-token")));
}

TEST_F(ConnectTest, NoProxyHostIsConnectedDirectly) {
  // The proxy address has no listener, as the "refused" case below relies on too, so the connect
  // can succeed only if NO_PROXY takes localhost past the proxy.
  auto client = connect({{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "localhost"}}, url());
  ASSERT_TRUE(client.has_value()) << client.error().message();
}

TEST_F(ConnectTest, TunnelledCallThroughTinyproxy) {
  log::ScopedCapture capture;
  auto client = connect({{"HTTPS_PROXY", proxy_url(*proxy_, "user:hunter2@")}}, url());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto reply = client->call(echo_request());
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->body, "ping");
  // The server sees "http" although the connection inside the tunnel is TLS, because the proxied
  // path sets that scheme for its endpoint. The direct path sends "https".
  EXPECT_EQ(seen_values(*reply, ":scheme"), std::vector<std::string>{"http"});
  std::string target = "localhost:" + std::to_string(server_->port());
  EXPECT_EQ(seen_values(*reply, ":authority"), std::vector<std::string>{target});
  auto messages = capture.sink().messages("korvel_controlplane::connection");
  // The proxy was configured with a user and password, yet the logged address is the one without
  // them.
  EXPECT_THAT(messages, ::testing::Contains("connection to " + url() + " will be sent via upstream HTTP proxy (" +
                                            proxy_url(*proxy_) + ")"));
  EXPECT_THAT(messages, ::testing::Contains("connected to upstream HTTP proxy at: 127.0.0.1:" + std::to_string(proxy_->port)));
  EXPECT_THAT(messages, ::testing::Contains("CONNECT tunnel established to " + target));
  EXPECT_THAT(messages, ::testing::Contains("TLS handshake to " + target + " complete"));
  for (const auto& line : capture.sink().lines()) {
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, Not(HasSubstr("the-access-token")));
  }
}

TEST_F(ConnectTest, ProxyAsking407) {
  // Credentials are supplied and still refused, so the proxy's status line must reach the caller's
  // message, but the password must not.
  auto client = connect({{"HTTPS_PROXY", proxy_url(*auth_proxy_, "user:secret@")}}, url());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "failed to connect to " + url() + " via proxy: CONNECT handshake to localhost:" +
                                          std::to_string(server_->port()) +
                                          " failed: non-success status from HTTP CONNECT request: 407 Proxy "
                                          "Authentication Required");
}

// Both directions are needed: the first connect shows that the roots are no longer consulted once
// a CA file is given, the second that the file is enough on its own.
TEST_F(ConnectTest, CaFileOnTheProxiedPathReplacesTheRoots) {
  // The roots would trust the server; the CA file names another root, so the handshake fails.
  auto client = connect({{"HTTPS_PROXY", proxy_url(*proxy_)}}, url(), peers::test_ca_dir() + "/otherca.pem");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "failed to connect to " + url() +
                                          " via proxy: TLS handshake through upstream HTTP proxy failed: invalid peer "
                                          "certificate: unable to get local issuer certificate");
  // The right CA file works although the roots do not trust the server.
  auto ok = connect({{"HTTPS_PROXY", proxy_url(*proxy_)}}, url(), peers::test_ca_dir() + "/ca.pem", "otherca");
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST_F(ConnectTest, CaFileIsIgnoredOnTheDirectPath) {
  // The same missing file is an error on the proxied path, so success here shows that it is not
  // even opened.
  auto client = connect({}, url(), "/nonexistent/ca.pem");
  EXPECT_TRUE(client.has_value()) << client.error().message();
}

// Each row is one connect that must fail with exactly the text in `want`. The rows cover the URL,
// the host, TCP, TLS trust, the proxy and the CA file, and they show which check speaks first when
// several things are wrong.
TEST_F(ConnectTest, Failures) {
  std::string missing_ca = "/nonexistent/ca.pem";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> ca;
    std::string roots;
    std::string want;
  } cases[] = {
      {"bad url", {}, "https://a b", std::nullopt, "ca",
       "invalid URL (https://a b) to connect to Korvel Cloud: invalid uri character"},
      {"no host", {}, "/only/a/path", std::nullopt, "ca",
       "could not create an endpoint from the provided Korvel Cloud URL (/only/a/path): missing host"},
      {"refused", {}, "https://127.0.0.1:1", std::nullopt, "ca",
       "failed to connect to https://127.0.0.1:1: tcp connect error; Connection refused (os error 111)"},
      {"other CA", {}, url(), std::nullopt, "otherca",
       "failed to connect to " + url() +
           ": TLS handshake failed; invalid peer certificate: unable to get local issuer certificate"},
      {"proxy unreachable", {{"HTTPS_PROXY", "127.0.0.1:1"}}, url(), std::nullopt, "ca",
       "failed to connect to " + url() + " via proxy: TCP connect to 127.0.0.1:1 failed: Connection refused (os error 111)"},
      {"missing CA file", {{"HTTPS_PROXY", "127.0.0.1:1"}}, url(), missing_ca, "ca",
       "error reading CA cert file at /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    auto client = connect(c.env, c.url, c.ca, c.roots);
    // The row's name is printed on failure, since the line number is the same for every row.
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }
}

TEST_F(ConnectTest, TheDeadlineComesFromTheOptionsClock) {
  // A clock that reads a minute ago: its 3-second budget was spent before the connect began.
  clock_ = fake_clock(-std::chrono::seconds(60));
  // The deadline is now - 60 s + 3 s, 57 s in the past. Both paths must report a timeout although
  // the peers are up and would answer.
  auto direct = connect({}, url());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "failed to connect to " + url() + ": tcp connect error; timed out");
  auto tunnelled = connect({{"HTTPS_PROXY", proxy_url(*proxy_)}}, url());
  ASSERT_FALSE(tunnelled.has_value());
  EXPECT_EQ(tunnelled.error().message(), "failed to connect to " + url() + " via proxy: TCP connect to 127.0.0.1:" +
                                             std::to_string(proxy_->port) + " failed: timed out");
}

TEST_F(ConnectTest, WrongHostName) {
  // This server's certificate is issued by the trusted root but for another name, so the hostname
  // check alone can reject it.
  auto server = peers::start_h2_server("wrongname");
  std::string u = "https://localhost:" + std::to_string(server->port());
  auto client = connect({}, u);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(),
            "failed to connect to " + u + ": TLS handshake failed; invalid peer certificate: hostname mismatch");
}

TEST_F(ConnectTest, ServerWithoutH2) {
  // The server offers only http/1.1 while the client offers only h2, so no protocol is agreed. TLS
  // itself succeeds, and the refusal comes when HTTP/2 is started.
  auto server = peers::start_h2_server("server", "http/1.1");
  std::string u = "https://localhost:" + std::to_string(server->port());
  auto client = connect({}, u);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(),
            "failed to connect to " + u + ": the server did not negotiate HTTP/2 (no ALPN protocol selected)");
}

TEST_F(ConnectTest, AlpnIsRequiredOnlyOnTheDirectPath) {
  // With "none" the server takes no part in ALPN, yet it does speak HTTP/2. The same server is
  // therefore refused directly and usable through the tunnel, and the call at the end shows that
  // the tunnelled connection really works.
  auto server = peers::start_h2_server("server", "none");
  auto proxy = peers::start_tinyproxy(server->port());
  std::string u = "https://localhost:" + std::to_string(server->port());
  auto direct = connect({}, u);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(),
            "failed to connect to " + u + ": the server did not negotiate HTTP/2 (no ALPN protocol selected)");
  auto tunnelled = connect({{"HTTPS_PROXY", proxy_url(proxy)}}, u);
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().message();
  auto reply = tunnelled->call(echo_request());
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(seen_values(*reply, "authorization"), std::vector<std::string>{"Bearer the-access-token"});
}

TEST_F(ConnectTest, BearerLayerFailsBeforeSending) {
  auto client = connect({}, url());
  ASSERT_TRUE(client.has_value());
  // The services below are built on one open connection and differ just in their token manager, so
  // each result comes from the token step. An empty store means no registration, and the error has
  // kind Request.
  auto unregistered = BearerAuthService(client->inner(), std::make_shared<TokenManager>(
                                                             std::make_shared<SharedTokenStore>(),
                                                             std::make_shared<StaticTokenFetcher>("x", clock_), clock_));
  auto r = unregistered.call(echo_request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, grpc::TransportErrorKind::Request);
  EXPECT_EQ(r.error().error.message(), "The agent is not registered.");

  // Five seconds of life left is already too little: the manager asks for a new token although
  // this one has not expired. The fetcher has none to give, so the call fails instead of using the
  // old token.
  auto store = std::make_shared<SharedTokenStore>(token_valid_for(*clock_, 5));
  auto refresh_fails = BearerAuthService(
      client->inner(),
      std::make_shared<TokenManager>(store, std::make_shared<StaticTokenFetcher>(std::nullopt, clock_), clock_));
  auto f = refresh_fails.call(echo_request());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().error.message(), "Unable to get a new token from Revuv Azoridiror: Error");

  // The same store serves again, now with a fetcher that delivers. The new token goes out with the
  // request and is also written back, so others sharing the store find it.
  auto refreshed = BearerAuthService(
      client->inner(), std::make_shared<TokenManager>(store, std::make_shared<StaticTokenFetcher>("fresh", clock_), clock_));
  auto ok = refreshed.call(echo_request());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(seen_values(*ok, "authorization"), std::vector<std::string>{"Bearer fresh"});
  EXPECT_EQ(store->token()->access_token(), "fresh");

  // The token has an hour left, so no refresh is due, but a line feed is not allowed in a header
  // value and the field check stops the request.
  auto bad = BearerAuthService(client->inner(),
                               std::make_shared<TokenManager>(manager_of(token_valid_for(*clock_, 3600, "a\nb"), clock_)));
  auto b = bad.call(echo_request());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().error.message(), "the access token cannot be sent as a header value");
}

TEST_F(ConnectTest, StateKeepsTheLastStoredClient) {
  // Holds only while no earlier test has left a client in the process-wide slot, so a new test
  // that stores one should close it again.
  EXPECT_FALSE(current_control_plane_client().has_value());
  auto first = connect({}, url());
  auto second = connect({}, url());
  ASSERT_TRUE(first && second);
  store_control_plane_client(*first);
  // Comparing the pointers proves that the stored copy shares the connection instead of opening
  // another.
  EXPECT_EQ(current_control_plane_client()->inner().connection(), first->inner().connection());
  set_control_plane_client(*second);
  auto current = current_control_plane_client();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->inner().connection(), second->inner().connection());
  EXPECT_EQ(current->token_manager(), second->token_manager());
  EXPECT_TRUE(current->call(echo_request()).has_value());

  // This store has no slot of its own: it reads and writes the token that the state lock further
  // down exposes.
  GlobalTokenStore store;
  EXPECT_FALSE(store.token().has_value());
  store.set_token(token_valid_for(*clock_, 10, "slot"));
  EXPECT_EQ(store.token()->access_token(), "slot");
  {
    // The inner block matters: `lock` holds the mutex that `current_control_plane_client` takes,
    // so it must be released before the last check or the test would hang. The access object is a
    // temporary, but the lock refers to the global state and outlives it.
    auto lock = global_control_plane_state()->lock_state();
    EXPECT_TRUE(lock.state().client.has_value());
    EXPECT_EQ(lock.state().token->access_token(), "slot");
  }
  EXPECT_EQ(current_control_plane_client()->inner().connection(), second->inner().connection());
}

TEST_F(ConnectTest, ClosingAtExitEndsTheStoredConnectionWhileCopiesRemain) {
  auto client = connect({}, url());
  ASSERT_TRUE(client.has_value());
  store_control_plane_client(*client);
  close_control_plane_client();
  EXPECT_FALSE(current_control_plane_client().has_value());
  // The copy shares the closed connection: nothing more is sent on it.
  auto broken = client->poll_ready();
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->error.chain_text("; "), "transport error; the connection was closed by its owner");
  auto reply = client->call(echo_request());
  ASSERT_FALSE(reply.has_value());
  // A refused call comes back as an error of kind Request, the same kind the token step uses, so
  // the kind alone does not tell the two apart.
  EXPECT_EQ(reply.error().kind, grpc::TransportErrorKind::Request);
  close_control_plane_client();  // nothing stored: nothing to do
}

TEST(RootStore, FromSslCertFile) {
  std::string dir = korvel::testing::make_temp_dir("korvel-roots");
  std::ifstream ca(peers::test_ca_dir() + "/ca.pem");
  std::ifstream other(peers::test_ca_dir() + "/otherca.pem");
  std::string a((std::istreambuf_iterator<char>(ca)), {}), b((std::istreambuf_iterator<char>(other)), {});
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The broken block sits between two good certificates: the expected size of 2 shows that it is
  // skipped and that reading goes on after it.
  std::ofstream(dir + "/bundle.pem") << a << broken << b;
  // The optional lets the variable's scope end before the assertions. Both results are taken
  // first, the second after the path has been changed to a file that does not exist.
  std::optional<korvel::testing::ScopedEnv> env(std::in_place, "SSL_CERT_FILE", dir + "/bundle.pem");
  auto roots = build_root_store();
  ::setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
  auto missing = build_root_store();
  env.reset();
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  EXPECT_EQ((*roots)->size(), 2u);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to load native certificates: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/bundle.pem"));
}

TEST(UpstreamProxyConnector, TargetWithoutHost) {
  // A null TLS configuration is fine here, because the missing host is reported before the
  // configuration or the proxy address is used.
  UpstreamProxyConnector c{"127.0.0.1", 1, nullptr};
  auto r = c.call("/just/a/path", std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "target URI missing host");
}

}  // namespace
}  // namespace korvel::controlplane
