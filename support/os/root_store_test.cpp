/*
 * Checks how the bundle's path is chosen and how its file is read, using small files in a
 * temporary directory. The choice depends on an environment variable shared by the whole process,
 * so the tests run inside a fixture that puts it back.
 */
#include "support/os/root_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/testing/testing.hpp"

namespace korvel::os {
namespace {

// Saves SSL_CERT_FILE before each test and restores it after. An empty optional means it was
// unset, which differs from set but empty.
class RootStoreEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(RootStoreEnv, PathFromSslCertFileOrTheSystemBundle) {
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(root_store_path(), "/etc/ssl/certs/ca-certificates.crt");
  setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(root_store_path(), "/etc/ssl/certs/ca-certificates.crt");
  setenv("SSL_CERT_FILE", "/some/where.pem", 1);
  EXPECT_EQ(root_store_path(), "/some/where.pem");
}

TEST_F(RootStoreEnv, ReadsTheBundle) {
  const std::string dir = korvel::testing::make_temp_dir("roots");
  // AAAA is no real certificate; the bundle is accepted because reading checks only for the header
  // line.
  std::ofstream(dir + "/ok.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::ofstream(dir + "/empty.pem") << "nothing here\n";
  setenv("SSL_CERT_FILE", (dir + "/ok.pem").c_str(), 1);
  Result<std::string> pem = root_store_pem();
  ASSERT_TRUE(pem);
  EXPECT_NE(pem->find("BEGIN CERTIFICATE"), std::string::npos);

  EXPECT_EQ(read_root_bundle(dir + "/empty.pem").error().message(),
            "no certificate in the root certificate bundle " + dir + "/empty.pem");
  EXPECT_EQ(read_root_bundle(dir + "/absent.pem").error().message(),
            "cannot open the root certificate bundle " + dir + "/absent.pem");
}

}  // namespace
}  // namespace korvel::os
