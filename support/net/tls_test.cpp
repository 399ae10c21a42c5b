/*
 * Tests how trust anchors are loaded from PEM text, and how the TLS client behaves in real
 * handshakes. The anchor tests feed in a test CA, short bundles written to temporary directories,
 * and the system bundle. The handshake tests start a server, connect over the loopback and check
 * the client's result, and some also read the JSON line the peer wrote about the connection. That
 * line appears only after a connection was tried, so the peer's log is read last. Extra
 * certificates come from a shell script that runs on first use.
 */
#include "support/net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"

namespace korvel::net {
namespace {

namespace testing = ::korvel::grpc::testing;

// A file that cannot be opened gives an empty string, the same as an empty file. The bundle test
// uses this to skip itself, and TlsPeer uses it to wait for a log that is not there yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(TrustAnchors, PemSectionsAndBrokenCertificates) {
  std::string ca = slurp(testing::test_ca_dir() + "/ca.pem");
  std::string other = slurp(testing::test_ca_dir() + "/otherca.pem");
  std::string key = slurp(testing::test_ca_dir() + "/ca.key");
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Four PEM sections go in and two anchors come out: the private key and the broken certificate
  // are passed over without failing the load. Index 1 is therefore the last section, not the
  // second one.
  auto anchors = TrustAnchors::from_pem_text(key + ca + broken + other);
  ASSERT_EQ(anchors->size(), 2u);
  ASSERT_NE(anchors->certificate(0), nullptr);
  ASSERT_NE(anchors->certificate(1), nullptr);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(anchors->certificate(1)), name, sizeof name);
  EXPECT_STREQ(name, "/CN=otherca test root");

  std::string dir = korvel::testing::make_temp_dir("korvel-anchors");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(dir + "/two.pem") << broken << other << ca;
  auto first = TrustAnchors::first_of_pem_file(dir + "/two.pem");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->size(), 0u);  // the first certificate section does not parse
  // The key in front is skipped because it is no certificate, otherca becomes the one anchor, and
  // the ca section after it is not taken. In two.pem the first certificate section was broken, and
  // the search did not move on to a later one.
  std::ofstream(dir + "/good.pem") << key << other << ca;
  auto good = TrustAnchors::first_of_pem_file(dir + "/good.pem");
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ((*good)->size(), 1u);
  X509_NAME_oneline(X509_get_subject_name((*good)->certificate(0)), name, sizeof name);
  EXPECT_STREQ(name, "/CN=otherca test root");
  EXPECT_FALSE(TrustAnchors::first_of_pem_file(dir + "/missing.pem").has_value());
}

TEST(TrustAnchors, SystemBundleLoadsCheaply) {
  std::string pem = slurp(kSystemBundle);
  if (pem.empty()) GTEST_SKIP() << "no system bundle";
  size_t sections = 0;
  // The ++at steps past the start of the last match, so the next search finds the following header
  // instead of the same one again.
  for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++sections;
  // std::clock counts the CPU time of this process, so time spent waiting while other processes
  // run does not add to the measurement.
  std::clock_t start = std::clock();
  auto anchors = TrustAnchors::from_pem_text(pem);
  double ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_EQ(anchors->size(), sections);
  // The time is recorded in sanitizer builds too, where the limit below is compiled out.
  RecordProperty("load_cpu_ms", std::to_string(ms));
#ifndef KORVEL_TEST_ASAN
  // Parsing every root costs about 45 ms of CPU; keeping DER costs about 2.5 ms. The bound sits between
  // the two with room for a loaded machine (ctest runs many tests at once).
  EXPECT_LT(ms, 25.0);
#endif
}

TEST(TrustAnchors, SystemRootsAreReadOnceAndEachTrustSettingHasOneContext) {
  std::string dir = korvel::testing::make_temp_dir("korvel-system-roots");
  const std::string bundle = dir + "/bundle.pem";
  std::ofstream(bundle) << slurp(testing::test_ca_dir() + "/ca.pem");
  korvel::testing::ScopedEnv env("SSL_CERT_FILE", bundle);
  auto first = system_trust_anchors();
  auto again = system_trust_anchors();
  ASSERT_TRUE(first.has_value() && again.has_value());
  // Equal pointers show that the second call handed back the same anchors object instead of
  // loading the bundle again.
  EXPECT_EQ(first->get(), again->get());

  auto a = TlsConfig::shared(*first);
  auto b = TlsConfig::shared(*again);
  // One more PEM root makes this a different trust setting, so it must not share the context of a
  // and b, or connections using those would trust otherca as well.
  auto extra = TlsConfig::shared(*first, {slurp(testing::test_ca_dir() + "/otherca.pem")});
  ASSERT_TRUE(a && b && extra);
  EXPECT_EQ((*a)->ctx(), (*b)->ctx());
  EXPECT_NE((*a)->ctx(), (*extra)->ctx());

  // A changed file is read again.
  std::ofstream(bundle, std::ios::app) << slurp(testing::test_ca_dir() + "/otherca.pem");
  // The bundle now holds ca and otherca, hence a size of 2 and a new object. The old anchors stay
  // usable through first, which still holds them.
  auto changed = system_trust_anchors();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ((*changed)->size(), 2u);

  // Anchors loaded earlier must not hide a bundle that cannot be opened: the call has to fail and
  // name the path.
  korvel::testing::ScopedEnv missing("SSL_CERT_FILE", dir + "/absent.pem");
  auto none = system_trust_anchors();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "cannot open the root certificate bundle " + dir + "/absent.pem");
}

TEST(TrustAnchors, ChainFindsItsRootAmongManyWithoutParsingThemAll) {
  auto server = testing::start_h2_server();
  // The test CA is appended behind the system roots, so the root that signed the server's
  // certificate is the last one. Without a system bundle the text holds just that CA, and the
  // checks below still apply.
  std::string pem = slurp(kSystemBundle) + slurp(testing::test_ca_dir() + "/ca.pem");
  auto anchors = TrustAnchors::from_pem_text(pem);
  auto tls = TlsConfig::create(anchors);
  ASSERT_TRUE(tls.has_value());
  auto stream = DirectConnector("localhost", static_cast<std::uint16_t>(server->port()), *tls)
                    .connect(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
  EXPECT_EQ((*stream).tls->alpn_selected(), "h2");
  // Exactly one certificate was parsed, the root this chain needed. A higher count would mean that
  // the lookup parses roots it does not use.
  EXPECT_EQ(anchors->parsed_count(), 1u);
}

// The certificates of testdata/make_tls_certs.sh, signed by the test CA: cnonly (localhost in the
// subject CN only) and rsa (an RSA key).
const std::string& more_certs_dir() {
  // The static is initialised on the first call, so the script runs once per process and later
  // calls reuse the directory. If the lambda throws, the static stays uninitialised and the next
  // call tries again.
  static const std::string dir = [] {
    std::string d = korvel::testing::make_temp_dir("korvel-net-certs");
    std::string cmd = "/bin/sh " + korvel::testing::source_dir() + "/support/net/testdata/make_tls_certs.sh " + d +
                      " " + testing::test_ca_dir();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the test certificates failed");
    return d;
  }();
  return dir;
}

// testdata/tls_peer.py with a certificate, its TLS 1.2 suites and highest version.
class TlsPeer {
 public:
  // Each peer logs into a fresh directory, so last_connection cannot pick up a line from another
  // peer. Without ciphers the option is left out and the script's own default applies.
  TlsPeer(const std::string& cert_path, const std::string& key_path, const std::string& ciphers = "",
          const std::string& max_tls = "1.3")
      : log_(korvel::testing::make_temp_dir("korvel-tls-peer") + "/connections.jsonl") {
    std::vector<std::string> args = {"--cert", cert_path, "--key", key_path, "--log", log_, "--max-tls", max_tls};
    if (!ciphers.empty()) args.insert(args.end(), {"--ciphers", ciphers});
    process_ = korvel::testing::start_python_peer("support/net/testdata/tls_peer.py", args);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(process_->port()); }
  // The peer's line on the last connection, once it wrote it.
  nlohmann::json last_connection() const {
    // Up to 200 tries with 10 ms between them wait about two seconds for the peer; after that the
    // result is a JSON null.
    for (int i = 0; i < 200; ++i) {
      std::string text = slurp(log_);
      // The search starts at size - 2 to step over the final newline. For "a\nb\n" it starts at
      // index 2, finds the newline at 1 and parses from 2, which is "b\n". With a single line
      // nothing is found, and npos + 1 wraps to 0, which takes the whole text.
      if (!text.empty()) return nlohmann::json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

 private:
  std::string log_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

using testing::config_for;
using testing::soon;

// A handshake with the peer on 127.0.0.1, presenting and checking `host` as the server name.
Result<std::unique_ptr<TlsSession>> handshake_as(const TlsPeer& peer, const std::string& host) {
  auto fd = tcp_connect("127.0.0.1", peer.port(), soon());
  if (!fd) return fail(std::move(fd).error());
  auto name = make_server_name(host);
  if (!name) return fail(std::move(name).error());
  return TlsSession::handshake(*config_for(), fd->get(), *name, {}, "", soon());
}

TEST(TlsClient, OneTrailingDotIsLeftOutOfSniAndTheNameCheck) {
  TlsPeer peer(testing::test_ca_dir() + "/server.pem", testing::test_ca_dir() + "/server.key");
  // The server's certificate has to match although the name carries a dot, and the peer must have
  // seen the name without it, as SNI requires.
  auto session = handshake_as(peer, "localhost.");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(peer.last_connection()["sni"], "localhost");
}

TEST(TlsClient, NamesAreCheckedAgainstSubjectAltNameOnly) {
  // The test CA signed this certificate, so the chain is fine and only the name check can refuse
  // it.
  TlsPeer peer(more_certs_dir() + "/cnonly.pem", more_certs_dir() + "/cnonly.key");
  auto session = handshake_as(peer, "localhost");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "invalid peer certificate: hostname mismatch");
}

// The peer is capped at TLS 1.2, since a TLS 1.3 handshake would ignore these suites and succeed
// in the cases meant to fail. The refused rows offer only RSA key exchange or CBC suites; each
// accepted row names a single suite, so its text can be compared with the negotiated cipher.
TEST(TlsClient, Tls12IsSpokenOnlyWithEcdheAndAead) {
  const std::string ec = testing::test_ca_dir() + "/server";
  const std::string rsa = more_certs_dir() + "/rsa";
  struct Case {
    std::string name;
    std::string cert;  // path without .pem/.key
    std::string ciphers;
    bool ok;
  } cases[] = {
      {"RSA key exchange only", rsa, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256", false},
      {"CBC only", ec, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA", false},
      {"CBC only, RSA certificate", rsa, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA", false},
      {"ECDHE-ECDSA with AES-GCM", ec, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA with ChaCha20-Poly1305", rsa, "ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const Case& c : cases) {
    TlsPeer peer(c.cert + ".pem", c.cert + ".key", c.ciphers, "1.2");
    auto stream = DirectConnector("127.0.0.1", peer.port(), config_for(), {}).connect(soon());
    const nlohmann::json seen = peer.last_connection();
    // The error text is read only when there is no stream, because a successful result has no
    // error to print.
    ASSERT_EQ(stream.has_value(), c.ok) << c.name << ": " << (stream ? "" : stream.error().chain_text("; "));
    EXPECT_EQ(seen["ok"], c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(seen["version"], "TLSv1.2") << c.name;
      EXPECT_EQ(seen["cipher"], c.ciphers) << c.name;
    } else {
      // OpenSSL uses this "sslv3" wording for the handshake_failure alert in later protocol
      // versions too. It shows that the peer ended the handshake for want of a shared suite, not
      // that the client rejected the certificate.
      EXPECT_EQ(stream.error().chain_text("; "), "TLS handshake failed; sslv3 alert handshake failure") << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::net
