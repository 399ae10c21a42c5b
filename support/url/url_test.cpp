#include "support/url/url.hpp"

#include <gtest/gtest.h>

namespace korvel::url {
namespace {

struct ParseCase {
  std::string input;
  std::string base;  // "" for none
  std::string href;  // expected serialization, or the error text when `error`
  bool error = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.input; }

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, MatchesTheStandard) {
  const ParseCase& c = GetParam();
  std::optional<Url> base;
  if (!c.base.empty()) {
    Result<Url> b = Url::parse(c.base);
    ASSERT_TRUE(b) << c.base << ": " << b.error().message();
    base = *b;
  }
  Result<Url> url = Url::parse(c.input, base ? &*base : nullptr);
  if (c.error) {
    ASSERT_FALSE(url) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error().message(), c.href) << c.input;
  } else {
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        // scheme, host case, default path, default ports
        ParseCase{"HTTP://EXAMPLE.com", "", "http://example.com/"},
        ParseCase{"https://example.com:443/a", "", "https://example.com/a"},
        ParseCase{"http://example.com:80", "", "http://example.com/"},
        ParseCase{"http://example.com:0443/", "", "http://example.com:443/"},
        ParseCase{"https://example.com:80/", "", "https://example.com:80/"},
        ParseCase{"http://10.0.0.5:8080", "", "http://10.0.0.5:8080/"},
        ParseCase{"http://example.com:/x", "", "http://example.com/x"},
        ParseCase{"  http://example.com/\t a\nb  ", "", "http://example.com/%20ab"},
        ParseCase{"http:\\\\example.com\\a\\b", "", "http://example.com/a/b"},
        ParseCase{"http:example.com/", "", "http://example.com/"},
        ParseCase{"http:///example.com/", "", "http://example.com/"},
        // user info
        ParseCase{"http://user:pa ss@example.com/", "", "http://user:pa%20ss@example.com/"},
        ParseCase{"http://a@b@example.com/", "", "http://a%40b@example.com/"},
        ParseCase{"http://:@example.com/", "", "http://example.com/"},
        ParseCase{"http://a;b=c[d]^e|f:p:q@h/", "", "http://a%3Bb%3Dc%5Bd%5D%5Ee%7Cf:p%3Aq@h/"},
        ParseCase{"http://\xC3\xA9!$&'()*+,-._~@h/", "", "http://%C3%A9!$&'()*+,-._~@h/"},
        // IPv4 number forms
        ParseCase{"http://0x7f.1/", "", "http://127.0.0.1/"},
        ParseCase{"http://2130706433/", "", "http://127.0.0.1/"},
        ParseCase{"http://0177.0.0.1/", "", "http://127.0.0.1/"},
        ParseCase{"http://127.1/", "", "http://127.0.0.1/"},
        ParseCase{"http://127.0.0.1./", "", "http://127.0.0.1/"},
        ParseCase{"http://0x/", "", "http://0.0.0.0/"},
        ParseCase{"http://1.2.3.4.5/", "", "invalid IPv4 address", true},
        ParseCase{"http://256.0.0.1/", "", "invalid IPv4 address", true},
        ParseCase{"http://4294967296/", "", "invalid IPv4 address", true},
        ParseCase{"http://1.2.3.09/", "", "invalid IPv4 address", true},
        ParseCase{"http://foo.09/", "", "invalid IPv4 address", true},
        ParseCase{"http://1.2.3.4x/", "", "http://1.2.3.4x/"},
        // IPv6
        ParseCase{"http://[0:0:0:0:0:0:0:1]:8080/", "", "http://[::1]:8080/"},
        ParseCase{"http://[2001:DB8:0:0:1:0:0:1]/", "", "http://[2001:db8::1:0:0:1]/"},
        ParseCase{"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
        ParseCase{"http://[1:0:1:0:1:0:1:0]/", "", "http://[1:0:1:0:1:0:1:0]/"},
        ParseCase{"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
        ParseCase{"http://[::]/", "", "http://[::]/"},
        ParseCase{"http://[::1/", "", "invalid IPv6 address", true},
        ParseCase{"http://[::1]x/", "", "invalid IPv6 address", true},
        ParseCase{"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address", true},
        ParseCase{"http://[1::2::3]/", "", "invalid IPv6 address", true},
        ParseCase{"http://[::1.2.3.256]/", "", "invalid IPv6 address", true},
        // domains: IDNA, percent-decoding, forbidden code points
        ParseCase{"http://B\xC3\xBC" "cher.example/", "", "http://xn--bcher-kva.example/"},
        ParseCase{"http://xn--bcher-kva.example/", "", "http://xn--bcher-kva.example/"},
        ParseCase{"http://ex%41mple.com/", "", "http://example.com/"},
        ParseCase{"http://\xEF\xBC\xA1.com/", "", "http://a.com/"},
        ParseCase{"http://xn--a.example/", "", "invalid international domain name", true},
        ParseCase{"http://\xE2\x80\x8D.example/", "", "invalid international domain name", true},
        ParseCase{"http://-x-.example/", "", "http://-x-.example/"},
        ParseCase{"http://a<b/", "", "invalid domain character", true},
        ParseCase{"http://a%25b/", "", "invalid domain character", true},
        ParseCase{"http://a^b/", "", "invalid domain character", true},
        ParseCase{"http://a_b-.c/", "", "http://a_b-.c/"},
        // empty host, port errors, relative
        ParseCase{"http://", "", "empty host", true},
        ParseCase{"http:///", "", "empty host", true},
        ParseCase{"http://user@/x", "", "empty host", true},
        ParseCase{"http://:80/", "", "empty host", true},
        ParseCase{"http://example.com:65536/", "", "invalid port number", true},
        ParseCase{"http://example.com:8080token", "", "invalid port number", true},
        ParseCase{"http://example.com:-1/", "", "invalid port number", true},
        ParseCase{"http://example.com:99999999999999999999/", "", "invalid port number", true},
        ParseCase{"/token", "", "relative URL without a base", true},
        ParseCase{"", "", "relative URL without a base", true},
        ParseCase{"example.com", "", "relative URL without a base", true},
        ParseCase{"x", "mailto:a@b", "relative URL with a cannot-be-a-base base", true},
        // paths
        ParseCase{"http://h/a/./b/../c", "", "http://h/a/c"},
        ParseCase{"http://h/a/%2e%2E/c/.%2e", "", "http://h/"},
        ParseCase{"http://h/../../x", "", "http://h/x"},
        ParseCase{"http://h/a/..", "", "http://h/"},
        ParseCase{"http://h/a/.", "", "http://h/a/"},
        ParseCase{"http://h/\"<>`{}|^ \xC3\xA9", "", "http://h/%22%3C%3E%60%7B%7D|^%20%C3%A9"},
        ParseCase{"http://h/%zz%41", "", "http://h/%zz%41"},
        // query and fragment
        ParseCase{"http://h/p?a=1&b='x y'#f g", "", "http://h/p?a=1&b=%27x%20y%27#f%20g"},
        ParseCase{"foo://h/p?'", "", "foo://h/p?'"},
        ParseCase{"http://h?", "", "http://h/?"},
        ParseCase{"http://h#", "", "http://h/#"},
        ParseCase{"http://h/#a#b`", "", "http://h/#a#b%60"},
        // relative references
        ParseCase{"/x?y", "http://h:81/a/b?q#f", "http://h:81/x?y"},
        ParseCase{"c", "http://h/a/b", "http://h/a/c"},
        ParseCase{"../c", "http://h/a/b/d", "http://h/a/c"},
        ParseCase{"?z", "http://h/a?q", "http://h/a?z"},
        ParseCase{"#z", "http://h/a?q#f", "http://h/a?q#z"},
        ParseCase{"//other/x", "http://h/a", "http://other/x"},
        ParseCase{"https:x", "http://h/a", "https://x/"},
        ParseCase{"http:x", "http://h/a/b", "http://h/a/x"},
        ParseCase{"#z", "mailto:a@b", "mailto:a@b#z"},
        // other schemes
        ParseCase{"mailto:Joe@Example.COM", "", "mailto:Joe@Example.COM"},
        ParseCase{"foo://Ex%41mple:99/p", "", "foo://Ex%41mple:99/p"},
        ParseCase{"foo://a b/", "", "invalid domain character", true},
        ParseCase{"foo:/.//p", "", "foo:/.//p"},
        ParseCase{"data:text/plain,a b\x01" "c\x01", "", "data:text/plain,a b%01c"}));

TEST(Url, Components) {
  Result<Url> url = Url::parse("https://u:p@[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host_text(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->redacted(), "https://[::1]:8443/a/b");

  Result<Url> plain = Url::parse("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Domain>(*plain->host()));
}

TEST(Url, PathSetter) {
  struct Case {
    std::string url;
    std::string path;
    std::string href;
  };
  const Case cases[] = {
      {"http://h/old?q#f", "/new/path", "http://h/new/path?q#f"},
      {"http://h/old", "no-slash", "http://h/no-slash"},
      {"http://h/old", "", "http://h/"},
      {"http://h/old", "/a/../b/./c", "http://h/b/c"},
      {"http://h/old", "/a?b#c d", "http://h/a%3Fb%23c%20d"},
      {"http://h/old", "\\x\\y", "http://h/x/y"},
      {"mailto:x", "/y", "mailto:x"},
  };
  for (const Case& c : cases) {
    Result<Url> url = Url::parse(c.url);
    ASSERT_TRUE(url);
    url->set_path(c.path);
    EXPECT_EQ(url->href(), c.href) << c.path;
  }
}

TEST(Url, QueryPairsAreAppendedFormEncoded) {
  Result<Url> url = Url::parse("http://h/token?grant=1");
  ASSERT_TRUE(url);
  url->append_query_pair("a", "b");
  url->append_query_pair("q", "x &y");
  url->append_query_pair("a", "\xC3\xA9*-._~");
  EXPECT_EQ(url->href(), "http://h/token?grant=1&a=b&q=x+%26y&a=%C3%A9*-._%7E");

  Result<Url> bare = Url::parse("http://h/t");
  ASSERT_TRUE(bare);
  bare->append_query_pair("k", "v");
  EXPECT_EQ(bare->href(), "http://h/t?k=v");

  Result<Url> empty = Url::parse("http://h/t?");
  ASSERT_TRUE(empty);
  empty->append_query_pair("k", "");
  EXPECT_EQ(empty->href(), "http://h/t?k=");
}

TEST(Url, QueryAndFragmentSetters) {
  Result<Url> url = Url::parse("http://h/p?old#f");
  ASSERT_TRUE(url);
  url->set_query("?a b'");
  EXPECT_EQ(url->href(), "http://h/p?a%20b%27#f");
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "http://h/p");
}

TEST(Url, RedactedTextsDropSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.example:8443/path?token=secret#frag", "https://host.example:8443/path"},
      {"http://host/path", "http://host/path"},
      {"http://user:pw@host:99999/x?secret", "http://host:99999/x"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_text(in), out) << in;
}

TEST(Host, ParsesAndPrints) {
  Result<Host> v4 = parse_host("0xC0.0250.1", true);
  ASSERT_TRUE(v4);
  EXPECT_EQ(host_to_text(*v4), "192.168.0.1");
  Result<Host> opaque = parse_host("A%20b", false);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(host_to_text(*opaque), "A%20b");
  EXPECT_EQ(parse_host("", true).error().message(), "empty host");
}

}  // namespace
}  // namespace korvel::url
