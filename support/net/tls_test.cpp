#include "support/net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"

namespace korvel::net {
namespace {

namespace testing = ::korvel::grpc::testing;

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
  auto anchors = TrustAnchors::from_pem_text(key + ca + broken + other);
  ASSERT_EQ(anchors->size(), 2u);
  ASSERT_NE(anchors->certificate(0), nullptr);
  ASSERT_NE(anchors->certificate(1), nullptr);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(anchors->certificate(1)), name, sizeof name);
  EXPECT_STREQ(name, "/CN=otherca test root");

  std::string dir = korvel::testing::make_temp_dir("korvel-anchors");
  std::ofstream(dir + "/two.pem") << broken << other << ca;
  auto first = TrustAnchors::first_of_pem_file(dir + "/two.pem");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->size(), 0u);  // the first certificate section does not parse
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
  for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++sections;
  std::clock_t start = std::clock();
  auto anchors = TrustAnchors::from_pem_text(pem);
  double ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_EQ(anchors->size(), sections);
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
  EXPECT_EQ(first->get(), again->get());

  auto a = TlsConfig::shared(*first);
  auto b = TlsConfig::shared(*again);
  auto extra = TlsConfig::shared(*first, {slurp(testing::test_ca_dir() + "/otherca.pem")});
  ASSERT_TRUE(a && b && extra);
  EXPECT_EQ((*a)->ctx(), (*b)->ctx());
  EXPECT_NE((*a)->ctx(), (*extra)->ctx());

  // A changed file is read again.
  std::ofstream(bundle, std::ios::app) << slurp(testing::test_ca_dir() + "/otherca.pem");
  auto changed = system_trust_anchors();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ((*changed)->size(), 2u);

  korvel::testing::ScopedEnv missing("SSL_CERT_FILE", dir + "/absent.pem");
  auto none = system_trust_anchors();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "cannot open the root certificate bundle " + dir + "/absent.pem");
}

TEST(TrustAnchors, ChainFindsItsRootAmongManyWithoutParsingThemAll) {
  auto server = testing::start_h2_server();
  std::string pem = slurp(kSystemBundle) + slurp(testing::test_ca_dir() + "/ca.pem");
  auto anchors = TrustAnchors::from_pem_text(pem);
  auto tls = TlsConfig::create(anchors);
  ASSERT_TRUE(tls.has_value());
  auto stream = DirectConnector("localhost", static_cast<std::uint16_t>(server->port()), *tls)
                    .connect(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
  EXPECT_EQ((*stream).tls->alpn_selected(), "h2");
  EXPECT_EQ(anchors->parsed_count(), 1u);
}

}  // namespace
}  // namespace korvel::net
