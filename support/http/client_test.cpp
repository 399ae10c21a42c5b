#include "support/http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TestPki;
using korvel::testing::ResourceWatch;
using korvel::testing::ScopedEnv;
using nlohmann::json;

HeaderList received_headers(const json& entry) {
  HeaderList out;
  for (const auto& pair : entry["headers"]) out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  return out;
}

// The process's peak resident memory so far. ctest runs every test in a process of its own, so a
// rise over a test's start is that test's.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A one-connection proxy on 127.0.0.1 that reads the request head, records it, answers `reply`
// and then keeps the connection open (silently) until the test ends or closes it at once. With a
// `tunnel_port` it then relays the connection to 127.0.0.1 at that port, as a CONNECT tunnel.
class ScriptedProxy {
 public:
  ScriptedProxy(std::string reply, bool close_after = false, std::uint16_t tunnel_port = 0)
      : reply_(std::move(reply)), close_after_(close_after), tunnel_port_(tunnel_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted proxy cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedProxy() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url_with(const std::string& userinfo) const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(port_);
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(std::stop_token stop) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      received_ = got;
    }
    if (!reply_.empty()) (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (tunnel_port_ != 0) {
      relay(conn, stop);
    } else {
      while (!close_after_ && !stop.stop_requested() && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(conn);
  }
  void relay(int conn, const std::stop_token& stop) const {
    int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(tunnel_port_);
    if (::connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{conn, POLLIN, 0}, {origin, POLLIN, 0}};
      char buf[16384];
      while (!stop.stop_requested() && ::poll(fds, 2, 100) >= 0) {
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
        if (!open) break;
      }
    }
    ::close(origin);
  }

  std::string reply_;
  bool close_after_;
  std::uint16_t tunnel_port_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string received_;
  std::jthread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  Peer peer_;
  Request get(const std::string& path) {
    Request r;
    r.url = peer_.url("http", path);
    r.proxy = ProxySetting::none();
    return r;
  }
};

TEST_F(ClientTest, SendsOnlyWhatTheCallerSet) {
  Outcome out = send(get("/echo?x=1"));
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->status, 200);
  json entry = json::parse(out->body);
  EXPECT_EQ(entry["request_line"], "GET /echo?x=1 HTTP/1.1");
  EXPECT_EQ(received_headers(entry), (HeaderList{{"Host", "127.0.0.1:" + std::to_string(peer_.port())}}));
  // The reply's headers keep their order and duplicates.
  EXPECT_EQ(out->header_values("X-DUP"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(out->header_text("content-type"), "application/json");
  EXPECT_EQ(out->url, peer_.url("http", "/echo?x=1"));
}

TEST_F(ClientTest, HeadersInOrderWithDuplicatesAndABodyWithoutAddedHeaders) {
  Request r = get("/echo");
  r.method = "PUT";
  r.headers = {{"X-A", "1"}, {"x-b", "2"}, {"X-A", "3"}, {"X-Empty", ""}, {"User-Agent", "mine/1"}};
  r.body = std::string(5000, 'z');
  Outcome out = send(r);
  ASSERT_TRUE(out) << out.error().error.chain_text();
  json entry = json::parse(out->body);
  EXPECT_EQ(entry["method"], "PUT");
  HeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(peer_.port())},
                         {"X-A", "1"},
                         {"x-b", "2"},
                         {"X-A", "3"},
                         {"X-Empty", ""},
                         {"User-Agent", "mine/1"},
                         {"Content-Length", "5000"}};
  EXPECT_EQ(received_headers(entry), expected);
  EXPECT_EQ(entry["body"].get<std::string>().size(), 6668u);  // base64 of 5000 bytes
}

TEST_F(ClientTest, CallerContentTypeAndAcceptAreSentAsGiven) {
  Request r = get("/echo");
  r.method = "POST";
  r.headers = {{"Accept", "*/*"}, {"content-type", "application/x-www-form-urlencoded"}};
  r.body = "a=b";
  Outcome out = send(r);
  ASSERT_TRUE(out);
  HeaderList got = received_headers(json::parse(out->body));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], (Header{"Accept", "*/*"}));
  EXPECT_EQ(got[2], (Header{"content-type", "application/x-www-form-urlencoded"}));
  EXPECT_EQ(got[3], (Header{"Content-Length", "3"}));
}

TEST_F(ClientTest, MethodsAndStatuses) {
  Request head = get("/echo");
  head.method = "HEAD";
  Outcome h = send(head);
  ASSERT_TRUE(h) << h.error().error.chain_text();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());

  for (int status : {201, 204, 404, 500, 599}) {
    Outcome out = send(get("/status/" + std::to_string(status)));
    ASSERT_TRUE(out) << status;
    EXPECT_EQ(out->status, status);
  }
}

TEST_F(ClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  Outcome plain = send(get("/redirect"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header_text("location"), "/echo");
  EXPECT_EQ(peer_.requests().size(), 1u);

  Request follow = get("/redirect");
  follow.redirects = RedirectPolicy::limited(3);
  Outcome followed = send(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, peer_.url("http", "/echo"));
  EXPECT_EQ(followed->header_values("x-dup").size(), 2u);  // only the final reply's headers
}

TEST_F(ClientTest, TotalTimeOutIsASendFailure) {
  Request r = get("/slow?token=secret");
  r.timeout = 300ms;
  Outcome out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  EXPECT_TRUE(out.error().timed_out);
  EXPECT_EQ(out.error().error.chain_text(),
            "error sending request for url (" + peer_.url("http", "/slow") + "): operation timed out");
}

TEST_F(ClientTest, ZeroTimeOutsExpireAtOnceAndSendNothing) {
  for (auto [connect, total] : {std::pair{0ms, 10000ms}, std::pair{10000ms, 0ms}}) {
    Request r = get("/echo");
    r.connect_timeout = connect;
    r.timeout = total;
    Outcome out = send(r);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().timed_out);
    EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  }
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ClientTest, BodyFailuresAreToldApartFromSendFailures) {
  Request stall = get("/stall-body");
  stall.timeout = 500ms;
  Outcome stalled = send(stall);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Failure::Kind::kBody);
  EXPECT_TRUE(stalled.error().timed_out);
  EXPECT_EQ(stalled.error().error.chain_text(), "error reading response body: operation timed out");

  Outcome cut = send(get("/short-body"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Failure::Kind::kBody);
  EXPECT_FALSE(cut.error().timed_out);
}

TEST_F(ClientTest, ControlBytesInHeadersAreRefusedBeforeSending) {
  for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "a\rb", "nul\x01", "del\x7f"}) {
    Request r = get("/echo");
    r.headers = {{"Authorization", value}};
    Outcome out = send(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Failure::Kind::kRequest);
    EXPECT_EQ(out.error().error.chain_text(), "builder error: invalid HTTP header value of header Authorization");
  }
  Request bad_name = get("/echo");
  bad_name.headers = {{"X Bad", "v"}};
  EXPECT_FALSE(send(bad_name));
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ClientTest, ErrorTextsLoseQueryAndUserInfo) {
  Request r;
  r.url = "http://user:hunter2@127.0.0.1:1/path?token=s3cr3t#frag";
  r.proxy = ProxySetting::none();
  Outcome out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  const std::string text = out.error().error.chain_text();
  EXPECT_EQ(text.rfind("error sending request for url (http://127.0.0.1:1/path): ", 0), 0u) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("user"), std::string::npos);
}

TEST_F(ClientTest, OnlyHttpAndHttpsAndValidUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/x", "builder error: URL scheme is not allowed"},
      {"file:///etc/passwd", "builder error: URL scheme is not allowed"},
      {"/relative", "builder error: relative URL without a base"},
      {"http://127.0.0.1:8080token", "builder error: invalid port number"},
  };
  for (const auto& [url, text] : cases) {
    Request r;
    r.url = url;
    Outcome out = send(r);
    ASSERT_FALSE(out) << url;
    EXPECT_EQ(out.error().kind, Failure::Kind::kRequest);
    EXPECT_EQ(out.error().error.chain_text(), text);
  }
}

TEST_F(ClientTest, StopTokenCancels) {
  std::stop_source before;
  before.request_stop();
  Request r = get("/echo");
  r.stop = before.get_token();
  Outcome early = send(r);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().canceled);
  EXPECT_TRUE(peer_.requests().empty());

  std::stop_source during;
  Request slow = get("/slow");
  slow.stop = during.get_token();
  std::jthread canceller([&] {
    auto give_up = std::chrono::steady_clock::now() + 3s;
    while (peer_.requests().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    during.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome late = send(slow);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(ClientTest, ProxySettingIsExplicit) {
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv no_proxy("no_proxy", "");
  Request direct = get("/echo");
  direct.proxy = ProxySetting::none();
  EXPECT_TRUE(send(direct));

  Request env = get("/echo");
  env.proxy = ProxySetting::from_environment();
  Outcome via_env = send(env);
  ASSERT_FALSE(via_env);
  EXPECT_EQ(via_env.error().kind, Failure::Kind::kSend);

  Request given = get("/echo");
  given.proxy = ProxySetting::proxy("http://127.0.0.1:1");
  EXPECT_FALSE(send(given));
}

TEST_F(ClientTest, RepliesStayBoundedWhateverThePeerSends) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"chunked-endless", "error reading response body: the body is larger than the limit of 4194304 bytes"},
      {"length-200mb", "error reading response body: the body is larger than the limit of 4194304 bytes"},
      {"header-line-8mib", "error reading response head: the reply head is larger than 65536 bytes"},
      {"headers-endless", "error reading response head: the reply head is larger than 65536 bytes"},
  };
  const long before = peak_rss_mib();
  for (const Case& c : cases) {
    Request r = get(std::string("/hostile/") + c.mode);
    auto start = std::chrono::steady_clock::now();
    Outcome out = send(r);
    ASSERT_FALSE(out) << c.mode;
    EXPECT_EQ(out.error().kind, Failure::Kind::kBody) << c.mode;
    EXPECT_FALSE(out.error().timed_out) << c.mode;
    EXPECT_EQ(out.error().error.chain_text(), c.text) << c.mode;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.mode;
  }
  // The limit is the body bound plus buffers, not what the peer sends (gigabytes, unbounded).
  EXPECT_LT(peak_rss_mib() - before, 64) << "peak RSS grew from " << before << " MiB";

  Request small = get("/hostile/chunked-endless");
  small.max_body_bytes = 1000;
  Outcome limited = send(small);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().error.chain_text(),
            "error reading response body: the body is larger than the limit of 1000 bytes");
}

TEST_F(ClientTest, SilentAndDrippingPeersEndAtTheTotalTimeOut) {
  for (const char* mode : {"silent", "drip"}) {
    Request r = get(std::string("/hostile/") + mode);
    r.timeout = 1500ms;
    auto start = std::chrono::steady_clock::now();
    Outcome out = send(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out) << mode;
    EXPECT_TRUE(out.error().timed_out) << mode;
    // The drip never completes a head in time: no reply arrived, so it is a send failure.
    EXPECT_EQ(out.error().kind, Failure::Kind::kSend) << mode;
    EXPECT_EQ(out.error().error.chain_text(),
              "error sending request for url (" + peer_.url("http", std::string("/hostile/") + mode) +
                  "): operation timed out")
        << mode;
    EXPECT_GE(took, 1400ms) << mode;
    EXPECT_LT(took, 5s) << mode;
  }
}

TEST_F(ClientTest, InterimRepliesAreSkipped) {
  Outcome out = send(get("/interim"));
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "final");
  EXPECT_EQ(out->header_text("x-final"), "1");
  EXPECT_EQ(out->header("x-interim"), nullptr);
}

// Endless framing ends at the head limit; a reply that never began is a send failure.
TEST_F(ClientTest, HostileFramingAndRepliesThatNeverBegan) {
  const std::string framing =
      "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes";
  const std::string never_began = "): connection closed before the reply head arrived";
  const std::string reset = never_began + ": Connection reset by peer (os error 104)";
  struct Case {
    const char* mode;
    Failure::Kind kind;
    std::string text;  // after "error sending request for url (URL" for a send failure
  } cases[] = {
      {"chunk-extension-endless", Failure::Kind::kBody, framing},
      {"chunk-size-endless", Failure::Kind::kBody, framing},
      {"trailers-endless", Failure::Kind::kBody, framing},
      {"continue-endless", Failure::Kind::kBody,
       "error reading response head: the reply head is larger than 65536 bytes"},
      {"close-at-once", Failure::Kind::kSend, never_began},
      {"close-after-continue", Failure::Kind::kSend, never_began},
      {"reset-at-once", Failure::Kind::kSend, reset},
      {"reset-after-continue", Failure::Kind::kSend, reset},
  };
  for (const Case& c : cases) {
    Request r = get(std::string("/hostile/") + c.mode);
    r.method = "POST";
    r.body = "a=b";
    r.timeout = 2s;
    ResourceWatch watch;
    Outcome out = send(r);
    ASSERT_FALSE(out) << c.mode;
    EXPECT_EQ(out.error().kind, c.kind) << c.mode;
    EXPECT_FALSE(out.error().timed_out) << c.mode;
    const std::string want =
        c.kind == Failure::Kind::kSend ? "error sending request for url (" + r.url + c.text : c.text;
    EXPECT_EQ(out.error().error.chain_text(), want) << c.mode;
    EXPECT_LT(watch.elapsed(), 3s) << c.mode;
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.mode;
  }
}

TEST_F(ClientTest, AReplyNoMemoryCanHoldFailsTheCallWithoutAThrow) {
  ScriptedProxy origin("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx");
  Request r;
  r.url = origin.url() + "/big";
  r.proxy = ProxySetting::none();
  r.max_body_bytes = std::numeric_limits<size_t>::max();
  ResourceWatch watch;
  Outcome out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Kind::kBody);
  EXPECT_EQ(out.error().error.chain_text(), "error reading response body: out of memory");
  EXPECT_LT(watch.elapsed(), 1s);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

TEST_F(ClientTest, TheClientOwnsTheRequestFraming) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> body;
    std::string text;
  } refused[] = {
      {{{"Transfer-Encoding", "chunked"}}, "a=b",
       "builder error: header Transfer-Encoding is not allowed: the client frames the body"},
      {{{"transfer-encoding", "identity"}}, std::nullopt,
       "builder error: header Transfer-Encoding is not allowed: the client frames the body"},
      {{{"Content-Length", "3"}, {"content-length", "3"}}, "a=b",
       "builder error: header Content-Length is given more than once"},
      {{{"Content-Length", "0"}}, "a=b", "builder error: header Content-Length says 0 but the body has 3 bytes"},
      {{{"Content-Length", "5"}}, std::nullopt, "builder error: header Content-Length says 5 but the body has 0 bytes"},
      {{{"Content-Length", "3, 3"}}, "a=b",
       "builder error: header Content-Length is not a number (the body has 3 bytes)"},
  };
  for (const Case& c : refused) {
    Request r = get("/echo");
    r.method = "POST";
    r.headers = c.headers;
    r.body = c.body;
    Outcome out = send(r);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, Failure::Kind::kRequest) << c.text;
    EXPECT_EQ(out.error().error.chain_text(), c.text);
  }
  EXPECT_TRUE(peer_.requests().empty());

  // A length that agrees with the body stays as written (it may be signed), and no second one is added.
  const std::pair<Header, std::optional<std::string>> kept[] = {{{"content-length", "3"}, "a=b"},
                                                                {{"Content-Length", "0"}, std::nullopt}};
  for (const auto& [header, body] : kept) {
    Request r = get("/echo");
    r.method = "POST";
    r.headers = {header};
    r.body = body;
    Outcome out = send(r);
    ASSERT_TRUE(out) << out.error().error.chain_text();
    EXPECT_EQ(received_headers(json::parse(out->body)),
              (HeaderList{{"Host", "127.0.0.1:" + std::to_string(peer_.port())}, header}));
  }
}

TEST_F(ClientTest, PlainHttpThroughAProxyIsSentInAbsoluteFormWithItsCredentials) {
  ScriptedProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
  Request r;
  r.url = "http://origin.test:8080/path?q=1";
  r.proxy = ProxySetting::proxy(proxy.url_with("us%65r:p%40ss"));
  Outcome out = send(r);
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->body, "ok");
  EXPECT_EQ(proxy.received(),
            "GET http://origin.test:8080/path?q=1 HTTP/1.1\r\nHost: origin.test:8080\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");  // user:p@ss
}

TEST_F(ClientTest, ProxyFromTheEnvironmentFollowsTheSystemRules) {
  ScriptedProxy proxy("HTTP/1.1 204 No Content\r\n\r\n", true);
  ScopedEnv upper("HTTP_PROXY", proxy.url());
  ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
  ScopedEnv no_proxy("NO_PROXY", "elsewhere.test");
  Request r;
  r.url = "http://origin.test/x";
  r.proxy = ProxySetting::from_environment();
  Outcome out = send(r);
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(proxy.received().rfind("GET http://origin.test/x HTTP/1.1\r\n", 0), 0u) << proxy.received();

  ScopedEnv bypass("NO_PROXY", "127.0.0.1");
  EXPECT_TRUE(send(get("/echo")));  // the peer itself, not through the refusing lower-case proxy
}

TEST_F(ClientTest, ProxyFailuresAreSendFailuresWithTheTunnelsText) {
  const std::string secret_user = "agent:hunter2";
  struct Case {
    std::string name;
    std::string reply;
    bool close_after;
    std::string text;  // after "error sending request for url (https://origin.test:8443/token): "
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", true,
       "CONNECT handshake to origin.test:8443 failed: non-success status from HTTP CONNECT request: 407 Proxy "
       "Authentication Required"},
      {"garbage", "\x01\x02 not http at all\r\n\r\n", true,
       "CONNECT handshake to origin.test:8443 failed: unable to send HTTP CONNECT request: invalid HTTP status line"},
      {"closed", "", true,
       "CONNECT handshake to origin.test:8443 failed: unable to send HTTP CONNECT request: connection closed before "
       "message completed"},
      {"silent", "", false,
       "CONNECT handshake to origin.test:8443 failed: unable to send HTTP CONNECT request: timed out"},
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       "TLS handshake through upstream HTTP proxy failed: "},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy(c.reply, c.close_after);
    Request r;
    r.method = "POST";
    r.url = "https://origin.test:8443/token?secret=1";
    r.body = "a=b";
    r.connect_timeout = 700ms;
    r.proxy = ProxySetting::proxy(proxy.url_with(secret_user));
    Outcome out = send(r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, Failure::Kind::kSend) << c.name;
    const std::string text = out.error().error.chain_text();
    const std::string prefix = "error sending request for url (https://origin.test:8443/token): ";
    EXPECT_EQ(text.substr(0, prefix.size() + c.text.size()), prefix + c.text) << c.name << ": " << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << c.name;
    EXPECT_EQ(out.error().timed_out, c.name == "silent") << c.name;
    // The CONNECT carried the proxy's credentials and nothing of the request itself.
    EXPECT_EQ(proxy.received(),
              "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n"
              "Proxy-Authorization: Basic YWdlbnQ6aHVudGVyMg==\r\n\r\n")
        << c.name;
  }
}

TEST_F(ClientTest, PlainHttpDoesNotNeedTheRoots) {
  ScopedEnv roots("SSL_CERT_FILE", "/nonexistent/roots.pem");
  EXPECT_TRUE(send(get("/echo")));
  // Roots are read when a hop needs TLS, not because redirects may be followed.
  Request follow = get("/redirect");
  follow.redirects = RedirectPolicy::limited(1);
  Outcome followed = send(follow);
  ASSERT_TRUE(followed) << followed.error().error.chain_text();
  EXPECT_EQ(followed->status, 200);
}

TEST_F(ClientTest, BodyTextFollowsTheCharset) {
  Outcome out = send(get("/charset/ISO-8859-1"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text(), "caf\xC3\xA9");
  Outcome utf8 = send(get("/charset/no-such-label"));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->text(), "caf\xEF\xBF\xBD");
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::make()); }
  static void TearDownTestSuite() { delete pki_; }
  static TestPki* pki_;
};
TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, TrustedPeerAnswers) {
  Peer peer({"--tls", pki_->good_cert, pki_->good_key});
  Request r;
  r.url = peer.url("https", "/echo");
  r.proxy = ProxySetting::none();
  r.extra_root_pems = {pki_->ca_pem};
  Outcome out = send(r);
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->status, 200);
}

TEST_F(TlsTest, RootsComeFromSslCertFile) {
  Peer peer({"--tls", pki_->good_cert, pki_->good_key});
  ScopedEnv roots("SSL_CERT_FILE", pki_->dir + "/ca.pem");
  Request r;
  r.url = peer.url("https", "/echo");
  r.proxy = ProxySetting::none();
  Outcome out = send(r);
  ASSERT_TRUE(out) << out.error().error.chain_text();

  ScopedEnv missing("SSL_CERT_FILE", pki_->dir + "/absent.pem");
  Outcome none = send(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.chain_text(),
            "error sending request for url (" + peer.url("https", "/echo") +
                "): cannot open the root certificate bundle " + pki_->dir + "/absent.pem");
}

TEST_F(TlsTest, RootFoundAmongTheSystemBundleWithoutParsingItAll) {
  std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(system_bundle)), {});
  if (bundle.empty()) GTEST_SKIP() << "no system bundle";
  std::ofstream(pki_->dir + "/bundle.pem", std::ios::binary) << bundle << pki_->ca_pem;
  Peer peer({"--tls", pki_->good_cert, pki_->good_key});
  ScopedEnv roots("SSL_CERT_FILE", pki_->dir + "/bundle.pem");
  Request r;
  r.url = peer.url("https", "/echo");
  r.proxy = ProxySetting::none();
  std::clock_t start = std::clock();
  Outcome out = send(r);
  double ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(out) << out.error().error.chain_text();
  EXPECT_EQ(out->status, 200);
  RecordProperty("send_cpu_ms", std::to_string(ms));
#ifndef KORVEL_TEST_ASAN
  // The send costs about 9 ms here; parsing every root of the bundle first made it about 40 ms.
  // The bound sits between the two, with room for a loaded machine.
  EXPECT_LT(ms, 22.0);
#endif
}

TEST_F(TlsTest, HttpsAndSocksProxiesAreReachedWithoutTheirCredentials) {
  Peer peer({"--tls", pki_->good_cert, pki_->good_key});
  const std::string target = "127.0.0.1:" + std::to_string(peer.port());
  for (const char* scheme : {"https", "socks5"}) {
    for (bool from_environment : {false, true}) {
      const std::string name = std::string(scheme) + (from_environment ? " from the environment" : " given");
      ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", false,
                          static_cast<std::uint16_t>(peer.port()));
      const std::string setting = std::string(scheme) + "://agent:hunter2@" + proxy.url().substr(7);
      ScopedEnv https_proxy("HTTPS_PROXY", from_environment ? setting : "");
      ScopedEnv no_proxy("NO_PROXY", "");
      Request r;
      r.url = "https://" + target + "/echo";
      r.proxy = from_environment ? ProxySetting::from_environment() : ProxySetting::proxy(setting);
      r.extra_root_pems = {pki_->ca_pem};
      ResourceWatch watch;
      Outcome out = send(r);
      ASSERT_TRUE(out) << name << ": " << out.error().error.chain_text();
      EXPECT_EQ(out->status, 200) << name;
      EXPECT_EQ(proxy.received(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n") << name;
      EXPECT_LT(watch.elapsed(), 5s) << name;

      // Plain http goes to such a proxy in absolute form, also without them.
      ScriptedProxy plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
      const std::string plain_setting = std::string(scheme) + "://agent:hunter2@" + plain.url().substr(7);
      ScopedEnv http_proxy("HTTP_PROXY", from_environment ? plain_setting : "");
      Request h;
      h.url = "http://origin.test:8080/p";
      h.proxy = from_environment ? ProxySetting::from_environment() : ProxySetting::proxy(plain_setting);
      Outcome via = send(h);
      ASSERT_TRUE(via) << name << ": " << via.error().error.chain_text();
      EXPECT_EQ(via->body, "ok") << name;
      EXPECT_EQ(plain.received(), "GET http://origin.test:8080/p HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n") << name;
    }
  }
}

TEST_F(TlsTest, UnknownCaIsRefused) {
  Peer peer({"--tls", pki_->good_cert, pki_->good_key});
  Request r;
  r.url = peer.url("https", "/echo");
  r.proxy = ProxySetting::none();
  r.extra_root_pems = {pki_->foreign_ca_pem};
  Outcome out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  EXPECT_NE(out.error().error.chain_text().find("certificate"), std::string::npos) << out.error().error.chain_text();
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(TlsTest, WrongHostNameIsRefused) {
  Peer peer({"--tls", pki_->wrong_cert, pki_->wrong_key});
  Request r;
  r.url = peer.url("https", "/echo");
  r.proxy = ProxySetting::none();
  r.extra_root_pems = {pki_->ca_pem};
  Outcome out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  EXPECT_NE(out.error().error.chain_text().find("127.0.0.1"), std::string::npos) << out.error().error.chain_text();
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClientLog, ARequestThroughAProxyLogsUnderTheHttpClientTargetNotTheControlPlanes) {
  using net::testing::GrantingProxy;
  auto request = [](const GrantingProxy& proxy) {
    Request r;
    r.url = "https://origin.korvel.test:8443/token";
    r.proxy = ProxySetting::proxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    r.connect_timeout = 2s;
    return send(r);
  };
  {
    GrantingProxy proxy;
    log::ScopedCapture capture(log::LevelFilter::Trace);
    ASSERT_FALSE(request(proxy).has_value());
    EXPECT_EQ(capture.sink().messages("korvel_support::http_client"),
              (std::vector<std::string>{"connected to upstream HTTP proxy at: 127.0.0.1:" + std::to_string(proxy.port()),
                                        "CONNECT tunnel established to origin.korvel.test:8443"}));
    EXPECT_TRUE(capture.sink().messages("korvel_controlplane::connection").empty());
  }
  // The program holds that target at warn: at debug level the request logs nothing.
  GrantingProxy proxy;
  log::ScopedCapture capture(log::LevelFilter::Debug, log::program_config(log::LevelFilter::Debug).held_back);
  ASSERT_FALSE(request(proxy).has_value());
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace korvel::http
