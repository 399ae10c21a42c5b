// The X509 side of support/os/root_store.hpp, here because this library links OpenSSL.
#include <gtest/gtest.h>

#include "support/http/testing/test_peer.hpp"
#include "support/os/root_store.hpp"

namespace korvel::os {
namespace {

TEST(RootStoreX509, ParsesEveryCertificate) {
  http::testing::TestPki pki = http::testing::TestPki::make();
  Result<std::vector<X509Ptr>> two = parse_pem_certificates(pki.ca_pem + pki.foreign_ca_pem);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(parse_pem_certificates("no pem").error().message(), "no PEM certificate found");
  EXPECT_EQ(parse_pem_certificates("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n").error().message(),
            "malformed PEM certificate");
}

TEST(RootStoreX509, SystemBundleLoads) {
  Result<std::vector<X509Ptr>> roots = root_store_certificates();
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_GT(roots->size(), 10u);
}

}  // namespace
}  // namespace korvel::os
