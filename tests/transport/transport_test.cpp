// The transport where it needs a network namespace of its own (tests/CMakeLists.txt runs this
// binary inside tests/peers/netns-run): a name server on loopback that reads every query and answers
// none, and a name that the namespace's hosts file gives both loopback addresses. Outside such a
// namespace the tests that would resolve names skip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/connection/connection.hpp"
#include "support/grpc/testing/test_peer.hpp"
#include "support/http/client.hpp"
#include "support/net/connector.hpp"
#include "support/net/resolver.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::ResourceWatch;

// Only inside netns-run is the metadata address one of ours.
bool in_private_namespace() {
  net::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "169.254.169.254", &a.sin_addr);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The name server of tests/transport/resolv.conf (127.0.0.53, port 53; "timeout:30 attempts:1", so
// the resolver alone would wait 30 s). It lives as long as the process: a lookup one test gave up
// is still waiting for its answer when the next test begins.
class SilentNameServer {
 public:
  static SilentNameServer& get() {
    static SilentNameServer* server = new SilentNameServer();
    return *server;
  }
  int queries() const { return queries_; }

 private:
  SilentNameServer() {
    fd_ = net::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot bind the name server to 127.0.0.53:53");
    }
    std::thread([this] {
      char buf[1500];
      while (::recv(fd_.get(), buf, sizeof buf, 0) >= 0) ++queries_;
    }).detach();
  }
  net::Fd fd_;
  std::atomic<int> queries_{0};
};

class SilentDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_namespace()) GTEST_SKIP() << "resolves names: runs only inside tests/peers/netns-run";
    server_ = &SilentNameServer::get();
  }
  SilentNameServer* server_ = nullptr;
};

// Requests a stop `after` from now, unless none.
std::jthread stop_after(std::optional<std::chrono::milliseconds> after, std::stop_source& stop) {
  if (!after) return {};
  return std::jthread([after, &stop] {
    std::this_thread::sleep_for(*after);
    stop.request_stop();
  });
}

TEST_F(SilentDns, TheConnectorsLookupEndsAtTheDeadlineOrTheStop) {
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> stop_at;
    std::string want;
    std::chrono::milliseconds took;
  } cases[] = {
      {"1 s connect limit", 1000ms, std::nullopt, "tcp connect error; timed out", 1000ms},
      {"stop at 0.3 s", 10000ms, 300ms, "tcp connect error; canceled", 300ms},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    const net::Cancellation cancel(stop.get_token());
    const int before = server_->queries();
    ResourceWatch watch;
    auto stopper = stop_after(c.stop_at, stop);
    auto stream = net::DirectConnector("silent.korvel.test", 443, nullptr).connect(Clock::now() + c.limit, &cancel);
    const auto took = watch.elapsed();
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error().chain_text("; "), c.want) << c.name;
    EXPECT_GE(took, c.took) << c.name;
    EXPECT_LT(took, c.took + 1s) << c.name;
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.name;
    EXPECT_GT(server_->queries(), before) << c.name << ": the resolver never asked the silent server";
  }
}

TEST_F(SilentDns, HttpRequestsEndWithinTheirLimits) {
  const std::string context = "error sending request for url (https://silent.korvel.test/token): ";
  struct Case {
    std::string name;
    std::chrono::milliseconds connect_timeout, timeout;
    std::optional<std::chrono::milliseconds> stop_at;
    std::string want;
    std::chrono::milliseconds took;
  } cases[] = {
      {"1 s connect limit", 1000ms, 10000ms, std::nullopt, context + "tcp connect error: timed out", 1000ms},
      {"2 s total limit", 10000ms, 2000ms, std::nullopt, context + "tcp connect error: timed out", 2000ms},
      {"stop at 0.3 s", 10000ms, 10000ms, 300ms, context + "request canceled", 300ms},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    http::Request r;
    r.method = "POST";
    r.url = "https://silent.korvel.test/token";
    r.body = "grant_type=client_credentials";
    r.proxy = http::ProxySetting::none();
    r.connect_timeout = c.connect_timeout;
    r.timeout = c.timeout;
    r.stop = stop.get_token();
    ResourceWatch watch;
    auto stopper = stop_after(c.stop_at, stop);
    http::Outcome out = http::send(r);
    const auto took = watch.elapsed();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind, http::Failure::Kind::kSend) << c.name;
    EXPECT_EQ(out.error().timed_out, !c.stop_at) << c.name;
    EXPECT_EQ(out.error().canceled, c.stop_at.has_value()) << c.name;
    EXPECT_EQ(out.error().error.chain_text(), c.want) << c.name;
    EXPECT_GE(took, c.took) << c.name;
    EXPECT_LT(took, c.took + 1s) << c.name;
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.name;
  }
}

TEST_F(SilentDns, TheControlPlaneConnectEndsAtItsTimeOut) {
  const std::string url = "https://silent.korvel.test:8443";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"direct", {}, "failed to connect to " + url + ": tcp connect error; timed out"},
      {"through a proxy named by a silent name",
       {{"HTTPS_PROXY", "http://proxy.silent.korvel.test:3128"}},
       "failed to connect to " + url + " via proxy: TCP connect to proxy.silent.korvel.test:3128 failed: timed out"},
  };
  auto clock = runtime::system_clock();
  auto token = controlplane::ControlPlaneToken::from_korvel_idp(
      {"the-access-token", *controlplane::UtcDateTime::from_wall(clock->wall_now()).plus_seconds(3600), {"https://acme.id.test"}});
  auto roots = net::TrustAnchors::from_pem_file(grpc::testing::test_ca_dir() + "/ca.pem");
  ASSERT_TRUE(roots.has_value());
  for (const Case& c : cases) {
    controlplane::ConnectOptions options;
    options.connect_timeout = 1000ms;
    ResourceWatch watch;
    auto client = controlplane::connect_to_cloud(
        controlplane::SystemProxyResolver::from_environment(c.env, std::nullopt), url,
        controlplane::new_token_manager(std::make_unique<controlplane::ControlPlaneToken>(token),
                                        std::make_unique<controlplane::ControlPlaneToken>(token), clock),
        *roots, std::nullopt, options);
    const auto took = watch.elapsed();
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
    EXPECT_GE(took, 1000ms) << c.name;
    EXPECT_LT(took, 2000ms) << c.name;
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.name;
  }
}

TEST_F(SilentDns, NumericHostsNeverAskTheResolver) {
  net::testing::Listener v4(AF_INET), v6(AF_INET6);
  const std::uint16_t closed = net::testing::Listener(AF_INET).port();
  std::this_thread::sleep_for(50ms);  // queries of lookups that earlier tests left behind are in
  const int before = server_->queries();
  ResourceWatch watch;
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"127.0.0.1", v4.port()}, {"::1", v6.port()}, {"[::1]", v6.port()}}) {
    auto stream = net::DirectConnector(host, port, nullptr).connect(Clock::now() + 5s);
    EXPECT_TRUE(stream.has_value()) << host << ": " << stream.error().chain_text("; ");
  }
  // A metadata probe's address: refused at once here, and never a lookup.
  auto probe = net::DirectConnector("169.254.169.254", closed, nullptr).connect(Clock::now() + 5s);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().chain_text("; "), "tcp connect error; Connection refused (os error 111)");
  EXPECT_LT(watch.elapsed(), 500ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->queries(), before);
}

class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_namespace()) GTEST_SKIP() << "resolves names: runs only inside tests/peers/netns-run";
  }
};

TEST_F(Namespace, ANameWhoseFirstAddressIsBlackHoledConnectsToTheNextAfterTheAttemptDelay) {
  // The hosts file gives dual.korvel.test ::1 and 127.0.0.1; the resolver puts ::1 first.
  auto addresses = net::resolve("dual.korvel.test", 1, Clock::now() + 5s);
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message();
  ASSERT_EQ(addresses->size(), 2u);
  ASSERT_EQ(addresses->front().family(), AF_INET6);
  net::testing::DualStackPort port;
  ResourceWatch watch;
  auto stream = net::DirectConnector("dual.korvel.test", port.port(), nullptr).connect(Clock::now() + 3s);
  const auto took = watch.elapsed();
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
  EXPECT_EQ(net::testing::peer_of(stream->fd.get()).family(), AF_INET);
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 1s);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

}  // namespace
}  // namespace korvel
