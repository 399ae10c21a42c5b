// A real gRPC unary call over the transport, against a python3-grpcio server.
#include <gtest/gtest.h>

#include "support/grpc/http2_connection.hpp"
#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"

namespace korvel::grpc {
namespace {

using net::DirectConnector;
using net::TlsConfig;
using net::TrustAnchors;
using net::ProxyConnector;

// Builds the expected wire form by hand, apart from the transport under test. Byte 0 stays zero
// for an uncompressed message and bytes 1 to 4 hold the big-endian length, so "hello" gets the
// prefix 0 0 0 0 5 and an empty message is five zero bytes.
std::string frame(std::string_view message) {
  std::string out(5, '\0');
  auto n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

// Returns the first exact, case-sensitive match. The marker for a missing header keeps it distinct
// from one that is present but empty.
std::string header(const Headers& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// Each test gets its own server process and its own TLS connection to it.
class GrpcUnaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = testing::test_ca_dir();
    // The server must be up first, because its port is needed for both the connection and the
    // authority.
    server_ = testing::start_tls_peer("support/grpc/testdata/grpc_server.py");
    auto anchors = TrustAnchors::from_pem_file(d + "/ca.pem");
    ASSERT_TRUE(anchors.has_value());
    auto tls = TlsConfig::create(*anchors);
    ASSERT_TRUE(tls.has_value());
    auto port = static_cast<std::uint16_t>(server_->port());
    auto stream = DirectConnector("localhost", port, *tls).connect(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
    auto conn = Http2Connection::start(std::move(*stream), {"localhost:" + std::to_string(port), "https", nullptr});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = *conn;
  }

  // The path selects the server method, and `message` is sent as raw bytes in one frame. The local
  // wait for the reply head is 30 seconds, matching the "30S" sent to the server in
  // `grpc-timeout`. gRPC requires `te: trailers`, since the status normally arrives in the
  // trailers.
  Http2Request request(std::string path, std::string message) {
    Http2Request r;
    r.path = std::move(path);
    r.headers = {{"grpc-timeout", "30S"}, {"authorization", "Bearer the-token"},
                 {"te", "trailers"}, {"content-type", "application/grpc"}};
    r.body = frame(message);
    r.head_timeout = std::chrono::seconds(30);
    return r;
  }

  std::unique_ptr<testing::PeerProcess> server_;
  // Declared after `server_`, so the fixture lets go of the connection before the server process.
  std::shared_ptr<Http2Connection> conn_;
};

TEST_F(GrpcUnaryTest, UnaryCallReturnsTheFramedReplyAndTrailers) {
  auto reply = conn_->unary(request("/test.Echo/Unary", "hello"));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(header(reply->headers, "content-type"), "application/grpc");
  // The server hands the received authorization value back in this header, which shows that
  // request headers arrive unchanged.
  EXPECT_EQ(header(reply->headers, "x-seen-authorization"), "Bearer the-token");
  // The transport leaves the gRPC prefix in the body, so the comparison is with a framed message:
  // 0 0 0 0 10, then the ten bytes of "echo:hello".
  EXPECT_EQ(reply->body, frame("echo:hello"));
  ASSERT_TRUE(reply->trailers.has_value());
  EXPECT_EQ(header(*reply->trailers, "grpc-status"), "0");
  EXPECT_EQ(header(*reply->trailers, "x-done"), "yes");
}

// A gRPC failure is still a successful exchange for `unary`: it returns a reply, and the caller
// has to look for the status in the headers.
TEST_F(GrpcUnaryTest, FailedCallCarriesItsStatus) {
  auto reply = conn_->unary(request("/test.Echo/Fail", ""));
  ASSERT_TRUE(reply.has_value());
  // grpcio answers a failure before any message as a head with the status in it.
  EXPECT_FALSE(reply->trailers.has_value());
  EXPECT_TRUE(reply->body.empty());
  // Code 5 is NOT_FOUND in gRPC.
  EXPECT_EQ(header(reply->headers, "grpc-status"), "5");
  EXPECT_EQ(header(reply->headers, "grpc-message"), "no such thing");
}

// Makes a second connection to the fixture's server, this time through a local proxy, and leaves
// `conn_` idle. TLS runs inside the tunnel and ends at the gRPC server, so the same CA file and
// the name "localhost" apply as in the direct case, while the proxy itself is reached by IP
// address.
TEST_F(GrpcUnaryTest, UnaryCallThroughTheTinyproxyTunnel) {
  auto proxy = testing::start_tinyproxy(server_->port());
  auto anchors = TrustAnchors::from_pem_file(testing::test_ca_dir() + "/ca.pem");
  auto tls = TlsConfig::create(*anchors);
  auto port = static_cast<std::uint16_t>(server_->port());
  ProxyConnector connector("127.0.0.1", static_cast<std::uint16_t>(proxy.port), "localhost", port, *tls);
  auto stream = connector.connect(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The proxied path names its endpoint "http://host:port", as the channel does.
  auto conn = Http2Connection::start(std::move(*stream), {"localhost:" + std::to_string(port), "http", nullptr});
  ASSERT_TRUE(conn.has_value());
  auto reply = (*conn)->unary(request("/test.Echo/Unary", "tunnelled"));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  // The server's echo of this test's own text shows that the call went through the tunnel in both
  // directions.
  EXPECT_EQ(reply->body, frame("echo:tunnelled"));
  ASSERT_TRUE(reply->trailers.has_value());
  EXPECT_EQ(header(*reply->trailers, "grpc-status"), "0");
}

}  // namespace
}  // namespace korvel::grpc
