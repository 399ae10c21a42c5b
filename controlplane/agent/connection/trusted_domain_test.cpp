/*
 * Pins the order and contents of the trusted lists and the yes or no given for whole URLs. A table
 * of cases runs against the built-in domains alone, and a separate test adds address and domain
 * entries to check that kinds of host are not mixed. Expected lists are built either from
 * url::Domain values directly or through the host helper, which uses the same parser as the code
 * under test.
 */
#include "controlplane/agent/connection/trusted_domain.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

url::Host host(std::string_view text) {
  Result<url::Host> h = url::parse_host(text, true);
  EXPECT_TRUE(h.has_value()) << text;
  return *h;
}

TEST(TrustedDomainTest, BuiltinListIsTheTwoDomainsInOrder) {
  EXPECT_EQ(builtin_trusted_domains(), (TrustedDomains{url::Domain{"korvel.cloud"}, url::Domain{"korvel.io"}}));
}

TEST(TrustedDomainTest, ExtrasFollowTheBuiltinsWithDuplicatesKept) {
  EXPECT_EQ(with_extra_trusted_domains({}), builtin_trusted_domains());
  EXPECT_EQ(with_extra_trusted_domains({host("korvel.io"), host("10.0.0.1")}),
            (TrustedDomains{url::Domain{"korvel.cloud"}, url::Domain{"korvel.io"}, url::Domain{"korvel.io"},
                            host("10.0.0.1")}));
}

TEST(TrustedDomainTest, ParsingLowersDomainNames) {
  // The expected domain is written in lower case by hand, so the lowering must come from the
  // parser. host_matches compares names byte for byte and relies on it.
  EXPECT_EQ(parse_trusted_domains({"Example.COM", "[::1]"}), (TrustedDomains{url::Domain{"example.com"}, host("[::1]")}));
}

struct TrustCase {
  const char* url;
  bool trusted;
};

class BuiltinTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(BuiltinTrust, Decides) {
  EXPECT_EQ(is_trusted_url(builtin_trusted_domains(), GetParam().url), GetParam().trusted) << GetParam().url;
}

// The refused cases each break one rule: evilkorvel.cloud ends in an entry without a dot before
// it, korvel.cloud.evil.com has the entry at the front, ftp and wss are other schemes, and the
// bare korvel.cloud is no absolute URL. The accepted ones vary case, port, user info and path,
// which must not matter.
INSTANTIATE_TEST_SUITE_P(Cases, BuiltinTrust,
                         ::testing::Values(TrustCase{"https://korvel.cloud", true},
                                           TrustCase{"http://korvel.cloud/", true},
                                           TrustCase{"https://acme.id.korvel.cloud/path?q=1#f", true},
                                           TrustCase{"https://a.b.korvel.io:8443/x", true},
                                           TrustCase{"https://ACME.Korvel.IO", true},
                                           TrustCase{"https://user:pw@korvel.io", true},
                                           TrustCase{"https://evilkorvel.cloud", false},
                                           TrustCase{"https://korvel.cloud.evil.com", false},
                                           TrustCase{"https://korvel.com", false},
                                           TrustCase{"ftp://korvel.cloud", false},
                                           TrustCase{"wss://korvel.cloud", false},
                                           TrustCase{"korvel.cloud", false},
                                           TrustCase{"not a url", false},
                                           TrustCase{"", false},
                                           TrustCase{"https://127.0.0.1", false}));

TEST(TrustedDomainTest, AddressEntriesMatchEqualAddressesOnly) {
  TrustedDomains d = with_extra_trusted_domains({host("10.1.2.3"), host("[fd00::1]"), host("internal.test")});
  EXPECT_TRUE(is_trusted_url(d, "https://10.1.2.3"));
  EXPECT_TRUE(is_trusted_url(d, "http://10.1.2.3:9000/issuer"));
  EXPECT_FALSE(is_trusted_url(d, "https://10.1.2.4"));
  // fd00:0::1 and the entry's fd00::1 spell the same address, so this passes only when parsed
  // values are compared, not texts.
  EXPECT_TRUE(is_trusted_url(d, "https://[fd00:0::1]:443/"));
  EXPECT_FALSE(is_trusted_url(d, "https://[fd00::2]"));
  EXPECT_TRUE(is_trusted_url(d, "https://auth.internal.test"));
  // A domain entry never matches an address host, nor an address entry a domain host.
  TrustedDomains names = with_extra_trusted_domains({host("1.2.3.4.nip")});
  // The entry starts with the digits of this address but is a domain, since its last label is not
  // a number.
  EXPECT_FALSE(is_trusted_url(names, "https://1.2.3.4"));
  TrustedDomains v4 = with_extra_trusted_domains({host("10.1.2.3")});
  // Here the host is the domain, and the entry's digits inside its name must not count.
  EXPECT_FALSE(is_trusted_url(v4, "https://x.10.1.2.3.example"));
}

}  // namespace
}  // namespace korvel::controlplane
