/*
 * Checks an HTTP CONNECT client from its request text up to whole TLS connections made through a
 * proxy. The handshake tests go through handshake_with, which plays the proxy on a second thread
 * over a socket pair and joins it before anything is compared. The TunnelTest cases share one
 * HTTP/2 server and one tinyproxy that live as long as the suite; the proxy is started with the
 * server's port, so the server must come first. Failures are compared by their full text, whose
 * opening words tell which stage gave up: TCP connect, CONNECT, server name or TLS.
 */
#include "support/net/connector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "support/grpc/http2_connection.hpp"
#include "support/grpc/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::net {
namespace {

namespace testing = ::korvel::grpc::testing;
using grpc::Http2Connection;
using grpc::Http2Request;

using testing::config_for;
using testing::soon;

// The target appears twice, in the request line and in the Host field that HTTP/1.1 requires. The
// blank line ends the head, and no body follows.
TEST(ConnectRequest, IsTheRequestLineAndOneHostField) {
  EXPECT_EQ(connect_request("cp.example.test:443"), "CONNECT cp.example.test:443 HTTP/1.1\r\nHost: cp.example.test:443\r\n\r\n");
}

// A scripted proxy on one end of a socket pair: reads the request head, answers with `reply`
// written in pieces a moment apart, then closes or, with `hold_open`, waits for the client to.
struct Scripted {
  // Each element is one write followed by a 50 ms pause, so the boundaries mark where the client's
  // reads are likely to split. With no elements the proxy closes as soon as it has read the
  // request.
  std::vector<std::string> reply;
  // Keeps end of file away from the client, so a malformed head must be rejected from its bytes
  // alone.
  bool hold_open = false;
};

// connect_handshake against `proxy`, run on the other end of a socket pair; how it ended and how long
// it took.
struct Handshake {
  Result<std::string> result;
  std::chrono::milliseconds took;
};
// The script needs its own thread because connect_handshake holds this one until it has an answer.
// Capturing `proxy` by reference is sound because the thread is joined before this function
// returns.
Handshake handshake_with(const std::function<void(Fd)>& proxy) {
  int sv[2];
  // Throws because the ASSERT macros of gtest work only in functions that return void.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) throw std::runtime_error("socketpair");
  // The raw descriptor becomes an Fd on the peer thread, so this end closes when the script
  // returns, which is how a proxy without `hold_open` hangs up.
  std::thread peer([&proxy, fd = sv[1]] { proxy(Fd(fd)); });
  Fd client(sv[0]);
  const auto start = std::chrono::steady_clock::now();
  auto result = connect_handshake(client.get(), "cp.test:443", soon());
  // Taken before the close and the join, so pauses the script still has to sit out do not count
  // against the client.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Must come before the join: a script waiting for end of file, or one writing without end, would
  // otherwise keep running until its own deadline.
  client = Fd();  // a peer that holds the connection open ends here
  peer.join();
  return {std::move(result), took};
}

// Success here means a status from 200 to 299, also in an HTTP/1.0 reply: 204 and 299 pass, 199
// and 599 do not. The phrase in the error is not simply copied from the reply, since "Early" and
// "Nope" are absent from the expected texts. Bytes after the blank line belong to the tunnel and
// must come back as the result, because they have already been read from the socket.
TEST(ConnectHandshake, RepliesOfTheProxy) {
  struct Case {
    std::string name;
    Scripted proxy;
    std::string want;  // leftover bytes on success, else the error text
    bool ok;
  } cases[] = {
      {"200", {{"HTTP/1.1 200 Connection established\r\n\r\n"}}, "", true},
      {"204 with extra fields and early tunnel bytes",
       {{"HTTP/1.1 204 No Content\r\nX-A: 1\r\nVia: p\r\n\r\n\x16\x03\x03tls"}}, "\x16\x03\x03tls", true},
      {"HTTP/1.0 299", {{"HTTP/1.0 299 Odd\r\n\r\n"}}, "", true},
      {"a head in pieces",
       {{"HTTP/1.1 200 Conn", "ection established\r\nVia: p\r", "\n\r", "\n\x16tls"}, true}, "\x16tls", true},
      {"407",
       {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"}},
       "non-success status from HTTP CONNECT request: 407 Proxy Authentication Required", false},
      {"403", {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
       "non-success status from HTTP CONNECT request: 403 Forbidden", false},
      {"199", {{"HTTP/1.1 199 Early\r\n\r\n"}}, "non-success status from HTTP CONNECT request: 199", false},
      {"599", {{"HTTP/1.1 599 Nope\r\n\r\n"}}, "non-success status from HTTP CONNECT request: 599", false},
      {"not HTTP", {{"SSH-2.0-x\r\n\r\n"}}, "unable to send HTTP CONNECT request: invalid HTTP status line", false},
      {"not HTTP, and no line end", {{"SSH-2.0-x"}, true}, "unable to send HTTP CONNECT request: invalid HTTP status line",
       false},
      {"close before answering", {{}},
       "unable to send HTTP CONNECT request: connection closed before message completed", false},
      // The malformed heads below fail as soon as they arrive: the proxy keeps the connection open.
      {"bare LF", {{"HTTP/1.1 200 OK\n\n"}, true}, "unable to send HTTP CONNECT request: invalid HTTP status line",
       false},
      {"bare LF, the status line in pieces", {{"HTTP/1.1 20", "0 OK\n", "\n"}, true},
       "unable to send HTTP CONNECT request: invalid HTTP status line", false},
      {"bare LF after a field", {{"HTTP/1.1 200 OK\r\nVia: p\n\n"}, true},
       "unable to send HTTP CONNECT request: invalid reply head: bad value", false},
      {"CR without LF", {{"HTTP/1.1 200 OK\r\nVia: p\rX"}, true},
       "unable to send HTTP CONNECT request: invalid reply head: bad line ending", false},
      {"no reason phrase and no blank before it", {{"HTTP/1.1 200\r\n\r\n"}, true},
       "unable to send HTTP CONNECT request: invalid HTTP status line", false},
      {"a field without a colon", {{"HTTP/1.1 200 OK\r\nVia p\r\n\r\n"}, true},
       "unable to send HTTP CONNECT request: invalid reply head: bad field", false},
  };
  for (const auto& c : cases) {
    // Written on the peer thread and read here without a lock; the join inside handshake_with
    // orders the two.
    std::string received;
    auto [r, took] = handshake_with([&](Fd mine) {
      // The request may arrive in several reads, so the proxy collects until the blank line before
      // it answers. A failed or empty read ends the script early, and the comparison of `received`
      // below then shows what was missing.
      while (received.find("\r\n\r\n") == std::string::npos) {
        auto got = read_some(mine.get(), soon());
        if (!got || got->empty()) return;
        received += *got;
      }
      for (const std::string& piece : c.proxy.reply) {
        if (!write_all(mine.get(), piece, soon())) return;
        // The pause lets the client read one piece before the next arrives. In the case of a head
        // in pieces even the final CR LF CR LF is cut twice, so the parser has to carry its state
        // across reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Reads until the client closes its end, which handshake_with does once the handshake has
      // returned.
      while (c.proxy.hold_open) {
        auto got = read_some(mine.get(), soon());
        if (!got || got->empty()) return;
      }
    });
    EXPECT_EQ(received, "CONNECT cp.test:443 HTTP/1.1\r\nHost: cp.test:443\r\n\r\n") << c.name;
    // An ASSERT, because the next check dereferences either the value or the error according to
    // `c.ok`.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.name;
    // Allows 50 ms for each piece plus 500 ms: four pieces give 700 ms, none gives 500 ms. A
    // client that kept waiting for more of a malformed head would overrun this.
    EXPECT_LT(took, std::chrono::milliseconds(50 * c.proxy.reply.size() + 500)) << c.name;
  }
}

// The peer sends a valid status line and then fields without end, so only a limit on the size of
// the head can stop the client before its deadline.
TEST(ConnectHandshake, AnEndlessHeadEndsAtItsLimit) {
  korvel::testing::ResourceWatch watch;
  auto [r, took] = handshake_with([](Fd mine) {
    std::string line = "HTTP/1.1 200 OK\r\n";
    for (;;) {
      if (!write_all(mine.get(), line, soon())) return;  // until the client closes
      // From the second pass on, each write is a field of 1009 bytes: 7 for the name, colon and
      // blank, 1000 of padding and 2 for CR LF. The blank line that would end the head never
      // comes.
      line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    }
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unable to send HTTP CONNECT request: message head is too large");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

// No peer thread is needed: the space in the host fails while the request is being built, so
// nothing waits on the other end.
TEST(ConnectHandshake, TargetThatIsNoRequestTargetIsRefusedBeforeSending) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  auto r = connect_handshake(a.get(), "bad host:443", soon());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not build HTTP CONNECT request: invalid uri character");
  char c;
  // With `a` still open, -1 from a non-blocking read means that no byte is queued; a closed peer
  // would give 0 instead.
  EXPECT_EQ(::recv(b.get(), &c, 1, MSG_DONTWAIT), -1);  // nothing was sent
}

// The fixture's tests use the same two processes, so a test must not stop them or leave them in a
// changed state.
class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes from the smart pointer to the static pointer, and TearDownTestSuite deletes
    // it.
    server_ = testing::start_h2_server().release();
    proxy_ = new testing::Tinyproxy(testing::start_tinyproxy(server_->port()));
  }
  static void TearDownTestSuite() {
    // The proxy goes first, in reverse order of the start, so it does not outlive the server it
    // forwards to.
    delete proxy_;
    delete server_;
  }
  static testing::PeerProcess* server_;
  static testing::Tinyproxy* proxy_;
};
testing::PeerProcess* TunnelTest::server_ = nullptr;
testing::Tinyproxy* TunnelTest::proxy_ = nullptr;

// The stream comes back only after TCP, CONNECT and TLS have succeeded. The echoed body then
// proves that bytes pass in both directions.
TEST_F(TunnelTest, CallsRunThroughTheTinyproxyTunnel) {
  auto port = static_cast<std::uint16_t>(server_->port());
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "localhost", port, config_for());
  auto stream = connector.connect(soon());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The connection is addressed to the server behind the tunnel; the proxy's address plays no part
  // from here on.
  auto conn = Http2Connection::start(std::move(*stream), {"localhost:" + std::to_string(port), "https", nullptr});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Http2Request req;
  req.path = "/echo";
  req.body = "through the tunnel";
  auto reply = (*conn)->unary(std::move(req));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->body, "through the tunnel");
}

// The configuration differs from the passing test only in its argument, so the tunnel opens as
// before and certificate verification is what fails. The prefix of the error tells this apart from
// a refusal by the proxy.
TEST_F(TunnelTest, ForeignCertificateFailsAfterTheTunnel) {
  auto port = static_cast<std::uint16_t>(server_->port());
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "localhost", port,
                           config_for("otherca"));
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(),
            "TLS handshake through upstream HTTP proxy failed: invalid peer certificate: unable to get local issuer "
            "certificate");
}

// Port 1 is not the port the proxy was started with, so the proxy answers 403 itself and TLS is
// never begun.
TEST_F(TunnelTest, PortTheProxyDoesNotAllowIsRefused) {
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "localhost", 1, config_for());
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(),
            "CONNECT handshake to localhost:1 failed: non-success status from HTTP CONNECT request: 403 Forbidden");
}

TEST(Tunnel, ProxyDemandingCredentialsFailsWith407AndNoSecondTry) {
  // This test needs its own proxy, since the shared one grants tunnels without credentials.
  // Nothing has to listen on 443, because the 407 comes in place of a tunnel.
  auto proxy = testing::start_tinyproxy(443, true);
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy.port), "localhost", 443, config_for());
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(),
            "CONNECT handshake to localhost:443 failed: non-success status from HTTP CONNECT request: 407 Proxy "
            "Authentication Required");
}

// Relies on nothing listening on port 1 of the loopback address. The error names the proxy and not
// the target, since the TCP connection goes to the proxy; 111 is ECONNREFUSED on Linux.
TEST(Tunnel, UnreachableProxy) {
  ProxyConnector connector("127.0.0.1", 1, "localhost", 443, config_for());
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "TCP connect to 127.0.0.1:1 failed: Connection refused (os error 111)");
}

// Brackets around an IPv6 literal and a single trailing dot are removed from the text, so
// "localhost." becomes "localhost", while "host.." still has an empty label and fails. The last
// case has a label of 64 bytes, one over the DNS limit of 63.
TEST(ServerName, Table) {
  auto name = make_server_name("bad_name!");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "invalid dns name");
  struct Case {
    std::string host;
    bool ok;
    bool ip;
    std::string text;  // as presented and checked
  } cases[] = {{"localhost", true, false, "localhost"},
               {"127.0.0.1", true, true, "127.0.0.1"},
               {"[::1]", true, true, "::1"},
               {"::1", true, true, "::1"},
               {"a.b-c.test.", true, false, "a.b-c.test"},
               {"localhost.", true, false, "localhost"},
               {"host..", false, false, ""},
               {".", false, false, ""},
               {"", false, false, ""},
               {"a..b", false, false, ""},
               {"sp ace", false, false, ""},
               {std::string(64, 'a') + ".test", false, false, ""}};
  for (const auto& c : cases) {
    auto n = make_server_name(c.host);
    ASSERT_EQ(n.has_value(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(n->is_ip, c.ip) << c.host;
      EXPECT_EQ(n->text, c.text) << c.host;
    }
  }
}

}  // namespace
}  // namespace korvel::net

namespace korvel::net {
namespace {

// The other tunnel tests name the target "localhost"; this one gives a literal, for which
// make_server_name sets `is_ip`, and the TLS handshake must succeed with that form too.
TEST_F(TunnelTest, IpTargetGetsAnIpServerName) {
  auto port = static_cast<std::uint16_t>(server_->port());
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "127.0.0.1", port, config_for());
  auto stream = connector.connect(soon());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
}

TEST_F(TunnelTest, EveryAddressOfTheProxyNameIsTried) {
  // "localhost" may give ::1 first, where nothing listens; 127.0.0.1 then answers.
  auto port = static_cast<std::uint16_t>(server_->port());
  ProxyConnector connector("localhost", static_cast<std::uint16_t>(proxy_->port), "localhost", port, config_for());
  auto stream = connector.connect(soon());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
}

// Unlike "bad host:443", this target contains no blank and gets past the building of the request.
// It is refused when the TLS server name is made, so the error carries no CONNECT prefix.
TEST(Tunnel, TargetThatIsNoServerNameFailsAfterTheTunnel) {
  net::testing::GrantingProxy proxy;
  ProxyConnector connector("127.0.0.1", proxy.port(), "bad_name!", 443, config_for());
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "invalid server name: invalid dns name");
}

TEST_F(TunnelTest, DebugLinesGoToTheCallersTarget) {
  const auto port = static_cast<std::uint16_t>(server_->port());
  const std::string target = "localhost:" + std::to_string(port);
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_->port);
  // One line for each stage, in the order the stages complete. Comparing whole vectors also
  // catches a missing, repeated or extra line.
  const std::vector<std::string> lines = {"connected to upstream HTTP proxy at: " + proxy,
                                          "CONNECT tunnel established to " + target,
                                          "TLS handshake to " + target + " complete"};
  {
    // The inner scope ends this capture before the second one starts, so the lines of the two
    // connections are not mixed.
    log::ScopedCapture capture;
    // The last argument names the log target. The second connection leaves it out and so shows the
    // default one.
    auto stream = ProxyConnector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "localhost", port,
                                 config_for(), {"h2"}, std::nullopt, "korvel_support::http_client")
                      .connect(soon());
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(capture.sink().messages("korvel_support::http_client"), lines);
    EXPECT_TRUE(capture.sink().messages("korvel_controlplane::connection").empty());
  }
  log::ScopedCapture capture;
  auto stream =
      ProxyConnector("127.0.0.1", static_cast<std::uint16_t>(proxy_->port), "localhost", port, config_for()).connect(soon());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(capture.sink().messages("korvel_controlplane::connection"), lines);
}

// The error has the CONNECT prefix and not the TCP one: connecting to the listener succeeded, and
// the deadline ran out while waiting for the reply.
TEST(Tunnel, SilentProxyEndsAtTheDeadline) {
  net::testing::Listener listener(AF_INET);
  ProxyConnector connector("127.0.0.1", listener.port(), "cp.test", 443, config_for());
  auto stream = connector.connect(soon(200));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "CONNECT handshake to cp.test:443 failed: unable to send HTTP CONNECT request: timed out");
}

}  // namespace
}  // namespace korvel::net
