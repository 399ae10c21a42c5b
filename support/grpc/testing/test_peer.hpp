#pragma once
// Test helpers: the test CA, the h2 peer, loopback ports and tinyproxy; for the grpc, net and controlplane tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/net/testing/loopback.hpp"
#include "support/net/tls.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/testing/scripted_http_peer.hpp"
#include "support/testing/testing.hpp"

namespace korvel::grpc::testing {

using korvel::testing::PeerProcess;

// A directory with the test CAs and certificates of support/grpc/testdata/make_test_ca.sh: ca.pem,
// server.pem/key (localhost, 127.0.0.1, ::1), wrongname.pem/key (other.test),
// otherca.pem, foreign.pem/key (signed by otherca).
inline const std::string& test_ca_dir() {
  static const std::string dir = [] {
    std::string d = korvel::testing::make_temp_dir("korvel-grpc-ca");
    std::string cmd = "/bin/sh " + korvel::testing::source_dir() + "/support/grpc/testdata/make_test_ca.sh " + d;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    return d;
  }();
  return dir;
}

// What a hostile case cost, one line on stderr: the figures behind its memory and time checks.
inline void print_cost(const std::string& what, const korvel::testing::ResourceWatch& watch) {
  std::fprintf(stderr, "%s: peak RSS +%.1f MiB, %.3f s\n", what.c_str(), watch.peak_growth_mib(),
               watch.elapsed_seconds());
}

// A client configuration that trusts the test CA `ca` (ca or otherca) alone.
inline std::shared_ptr<const net::TlsConfig> config_for(const std::string& ca = "ca") {
  auto anchors = net::TrustAnchors::from_pem_file(test_ca_dir() + "/" + ca + ".pem");
  EXPECT_TRUE(anchors.has_value());
  auto config = net::TlsConfig::create(*anchors);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return *config;
}

// A deadline `ms` from now.
inline net::Deadline soon(int ms = 5000) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

// The test CA's certificate, PEM.
inline std::string test_ca_pem() {
  std::ifstream in(test_ca_dir() + "/ca.pem");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Options for a ScriptedHttpPeer serving the test CA's certificate `cert` over HTTPS.
inline korvel::testing::ScriptedHttpPeer::Options test_ca_tls(const std::string& cert = "server") {
  korvel::testing::ScriptedHttpPeer::Options options;
  options.tls_cert = test_ca_dir() + "/" + cert + ".pem";
  options.tls_key = test_ca_dir() + "/" + cert + ".key";
  return options;
}

// The python peer `script` (below the source tree), serving the test CA's certificate `cert`.
inline std::unique_ptr<PeerProcess> start_tls_peer(const std::string& script, const std::string& cert = "server",
                                                   std::vector<std::string> args = {}) {
  const std::string& d = test_ca_dir();
  args.insert(args.begin(), {"--cert", d + "/" + cert + ".pem", "--key", d + "/" + cert + ".key"});
  return korvel::testing::start_python_peer(script, args);
}

// A suite whose tests share one python peer, `Script` below the source tree with the test CA's
// server certificate: started before the suite's first test, stopped after its last.
template <const char* Script>
class PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = start_tls_peer(Script).release(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static int peer_port() { return peer_->port(); }

  static inline PeerProcess* peer_ = nullptr;
};

// The peer that attacks the HTTP/2 limits: HPACK amplification, oversized blocks, floods.
inline constexpr char kHostileH2Peer[] = "support/grpc/testdata/h2_hostile_server.py";
// Its amplified header blocks (114 KB on the wire, ~460 MB of fields decoded) and the texts a
// call fails with.
inline const std::pair<std::string, std::string> kAmplifiedBlocks[] = {
    {"/bomb/head/114000", "the reply's header list is larger than the limit of 32768 bytes"},
    {"/bomb/trailers/114000", "the reply's trailers are larger than the limit of 32768 bytes"},
};

// The h2 test server (support/grpc/testdata/h2_server.py) with the given certificate name.
inline std::unique_ptr<PeerProcess> start_h2_server(const std::string& cert = "server", const std::string& alpn = "h2",
                                                    const std::string& host = "127.0.0.1") {
  return start_tls_peer("support/grpc/testdata/h2_server.py", cert, {"--alpn", alpn, "--host", host});
}

}  // namespace korvel::grpc::testing

namespace korvel::grpc::testing {

// A loopback port nobody listens on right now.
inline int free_port() { return net::testing::Listener(AF_INET).port(); }

// Waits until something accepts connections on 127.0.0.1:`port`.
inline void wait_listening(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
    if (rc == 0) return;
    ::usleep(20000);
  }
  throw std::runtime_error("peer did not start listening");
}

// tinyproxy on 127.0.0.1 with its own config in a temp dir, allowing CONNECT to
// `connect_port`; with `basic_auth` it demands credentials (and answers 407).
struct Tinyproxy {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
};
inline Tinyproxy start_tinyproxy(int connect_port, bool basic_auth = false) {
  std::string dir = korvel::testing::make_temp_dir("korvel-tinyproxy");
  Tinyproxy t;
  t.port = free_port();
  std::string conf = "Port " + std::to_string(t.port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n" +
                     "Allow 127.0.0.1\nConnectPort " + std::to_string(connect_port) + "\nLogLevel Critical\n" +
                     (basic_auth ? "BasicAuth user secret\n" : "");
  std::string path = dir + "/tinyproxy.conf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write the tinyproxy config");
  std::fputs(conf.c_str(), f);
  std::fclose(f);
  t.process = PeerProcess::start({"/usr/bin/tinyproxy", "-d", "-c", path}, false);
  wait_listening(t.port);
  return t;
}

}  // namespace korvel::grpc::testing
