/*
 * Runs parse_uri over a table of good and bad texts and then checks bare_host on a bracketed and a
 * plain host.
 */
#include "support/net/uri.hpp"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

TEST(ParseUri, Table) {
  // A row with an error text expects failure with exactly that message, and its other fields are
  // not looked at. A row with an empty error expects success and has each part compared.
  struct Case {
    std::string text;
    std::string scheme, authority, host;
    int port;  // -1: none
    std::string path;
    std::string error;
  } cases[] = {
      {"https://acme.ec.korvel.cloud", "https", "acme.ec.korvel.cloud", "acme.ec.korvel.cloud", -1, "", ""},
      {"HTTPS://h:8443/x?y#z", "https", "h:8443", "h", 8443, "/x?y", ""},
      {"http://user:pw@proxy:3128", "http", "proxy:3128", "proxy", 3128, "", ""},
      {"http://[::1]:80/", "http", "[::1]:80", "[::1]", 80, "/", ""},
      {"proxy.local:3128", "", "proxy.local:3128", "proxy.local", 3128, "", ""},
      {"/only/path", "", "", "", -1, "/only/path", ""},
      {"", "", "", "", -1, "", "empty string"},
      {"https://a b", "", "", "", -1, "", "invalid uri character"},
      {"https://h:99999", "", "", "", -1, "", "invalid port"},
      {"https://h:x", "", "", "", -1, "", "invalid port"},
      {"https://", "", "", "", -1, "", "invalid authority"},
      {"1x://h", "", "", "", -1, "", "invalid scheme"},
      {"https://[::1", "", "", "", -1, "", "invalid authority"},
  };
  for (const auto& c : cases) {
    auto u = parse_uri(c.text);
    if (!c.error.empty()) {
      // The ASSERT checks end the whole test at the first row with the wrong outcome, since
      // reading a missing value or error would make no sense. The EXPECT checks let later rows
      // run.
      ASSERT_FALSE(u.has_value()) << c.text;
      EXPECT_EQ(u.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    // A missing port maps to -1, which no parsed port can equal, so "no port" stays distinct from
    // port 0.
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.text;
    EXPECT_EQ(u->path_and_query, c.path) << c.text;
  }
  EXPECT_EQ(bare_host("[::1]"), "::1");
  EXPECT_EQ(bare_host("h"), "h");
}

}  // namespace
}  // namespace korvel::net
