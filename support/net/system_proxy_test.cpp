/*
 * Builds resolvers from literal environment maps and Internet Settings values and checks which
 * proxy, and which credentials, they give for a URL. The rule table runs through `proxy_text`,
 * which turns the answer into one string, so a row can expect an address or a bypass in the same
 * way. The credentials table goes through both the free function and the resolver, and the last
 * test layers Internet Settings under the environment. Each resolver is built from its own inputs,
 * so rows can be added or reordered freely.
 */
#include "support/net/system_proxy.hpp"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

using Env = std::map<std::string, std::string>;

std::string proxy_text(const SystemProxyResolver& r, const std::string& url) {
  auto uri = parse_uri(url);
  EXPECT_TRUE(uri.has_value()) << url;
  auto p = r.proxy_for(*uri);
  return p ? p->text() : "direct";
}

TEST(SystemProxy, Rules) {
  struct Case {
    std::string name;
    // Everything the resolver sees of the environment. A variable set to "" is not the same as a
    // missing one: an empty HTTPS_PROXY hides https_proxy, and an empty REQUEST_METHOD still
    // switches the HTTPS_PROXY setting off.
    Env env;
    std::string url;
    std::string want;
  } cases[] = {
      {"nothing set", {}, "https://acme.ec.korvel.cloud", "direct"},
      {"https proxy", {{"HTTPS_PROXY", "http://p:3128"}}, "https://acme.ec.korvel.cloud", "http://p:3128"},
      {"lower case", {{"https_proxy", "http://low:1"}}, "https://a.test", "http://low:1"},
      {"upper wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://a.test", "http://up:1"},
      {"empty upper hides lower", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https://a.test", "direct"},
      {"invalid upper text falls back", {{"HTTPS_PROXY", "\xff\xfe"}, {"https_proxy", "http://low:1"}}, "https://a.test",
       "http://low:1"},
      {"no scheme means http", {{"HTTPS_PROXY", "p.local:8080"}}, "https://a.test", "http://p.local:8080"},
      {"no port", {{"HTTPS_PROXY", "http://p.local"}}, "https://a.test", "http://p.local"},
      {"socks5 kept", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://a.test", "socks5://s:1080"},
      {"unknown scheme ignored", {{"HTTPS_PROXY", "ftp://f:21"}}, "https://a.test", "direct"},
      {"unknown scheme falls to all", {{"HTTPS_PROXY", "ftp://f:21"}, {"ALL_PROXY", "http://all:9"}}, "https://a.test",
       "http://all:9"},
      {"credentials dropped", {{"HTTPS_PROXY", "http://user:secret@p:3128"}}, "https://a.test", "http://p:3128"},
      {"all proxy", {{"ALL_PROXY", "http://all:9"}}, "https://a.test", "http://all:9"},
      {"http proxy for http only", {{"HTTP_PROXY", "http://h:1"}}, "https://a.test", "direct"},
      {"http url", {{"HTTP_PROXY", "http://h:1"}}, "http://a.test", "http://h:1"},
      {"other scheme", {{"ALL_PROXY", "http://all:9"}}, "ftp://a.test", "direct"},
      {"CGI", {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "https://a.test", "direct"},
      {"CGI empty", {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}, "https://a.test", "direct"},
      {"no_proxy exact", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}}, "https://a.test", "direct"},
      {"no_proxy subdomain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "test"}}, "https://a.test", "direct"},
      {"no_proxy no partial label", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "est"}}, "https://a.test",
       "http://p:1"},
      {"no_proxy leading dot", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".test"}}, "https://a.test", "direct"},
      {"no_proxy leading dot self", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".a.test"}}, "https://a.test",
       "direct"},
      {"no_proxy list blanks", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.y , a.test ,z"}}, "https://a.test",
       "direct"},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://anything.example", "direct"},
      {"no_proxy lower", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "a.test"}}, "https://a.test", "direct"},
      {"no_proxy other host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "b.test"}}, "https://a.test", "http://p:1"},
      {"no_proxy ip", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3:443", "direct"},
      {"no_proxy cidr", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.9.9.9", "direct"},
      {"no_proxy cidr miss", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1",
       "http://p:1"},
      {"no_proxy ipv6", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}}, "https://[::1]:8443", "direct"},
      {"no_proxy ipv6 net", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::1]", "direct"},
      {"ip host ignores domains", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "1.2.3.4.test"}}, "https://1.2.3.4",
       "http://p:1"},
      {"no_proxy star ipv4", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://10.1.2.3:8443", "direct"},
      {"no_proxy star ipv6", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://[fd00::1]", "direct"},
      {"no_proxy star in a list", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test, * ,b.test"}}, "https://1.2.3.4",
       "direct"},
      {"no_proxy entry upper case", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "EXAMPLE.com"}}, "https://example.com",
       "direct"},
      {"no_proxy host upper case", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://API.Example.COM", "direct"},
      {"no_proxy ipv6 brackets", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[::1]"}}, "https://[::1]:8443",
       "direct"},
      {"no_proxy ipv6 brackets net", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::]/8"}}, "https://[fd12::1]",
       "direct"},
      {"no_proxy ipv6 brackets miss", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[::1]"}}, "https://[::2]",
       "http://p:1"},
      {"no_proxy bad prefix is a name", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/33"}},
       "https://10.0.0.1", "http://p:1"},
  };
  for (const auto& c : cases) {
    // No Internet Settings here, so a proxy or a bypass can come only from the row's own map.
    auto r = SystemProxyResolver::from_environment(c.env, std::nullopt);
    EXPECT_EQ(proxy_text(r, c.url), c.want) << c.name;
  }
}

// The proxy's scheme decides whether credentials are presented, not the URL's. The expected value
// is the Base64 of "user:secret": 11 bytes make three full groups and two bytes over, hence 16
// characters ending in one "=".
TEST(SystemProxy, CredentialsOnlyForAnHttpProxy) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://user:secret@p:3128", "Basic dXNlcjpzZWNyZXQ="},
      {"HTTP://user:secret@p:3128", "Basic dXNlcjpzZWNyZXQ="},
      {"user:secret@p:3128", "Basic dXNlcjpzZWNyZXQ="},
      {"http://p:3128", std::nullopt},
      {"https://user:secret@p:3128", std::nullopt},
      {"socks5://user:secret@p:1080", std::nullopt},
      {"socks5h://user:secret@p:1080", std::nullopt},
      {"socks4://user:secret@p:1080", std::nullopt},
  };
  for (const auto& [setting, want] : cases) {
    EXPECT_EQ(proxy_basic_authorization(setting), want) << setting;
    // The setting goes under both variables so that the https and the http URL below must give the
    // same answer, which also covers the resolver's separate value for each scheme.
    auto r = SystemProxyResolver::from_environment({{"HTTPS_PROXY", setting}, {"HTTP_PROXY", setting}}, std::nullopt);
    for (const char* url : {"https://a.test", "http://a.test"}) {
      EXPECT_EQ(r.proxy_authorization_for(*parse_uri(url)), want) << setting << " " << url;
    }
  }
}

TEST(SystemProxy, InternetSettingsFillWhatTheEnvironmentLeaves) {
  // Enabled, one server for both schemes, and a semicolon-separated override list, unlike the
  // commas of NO_PROXY. The "*.corp.test" entry has to cover x.corp.test.
  InternetSettings s{true, "http://win:8080", "*.corp.test;intranet"};
  auto r = SystemProxyResolver::from_environment({}, s);
  EXPECT_EQ(proxy_text(r, "https://a.test"), "http://win:8080");
  EXPECT_EQ(proxy_text(r, "http://a.test"), "http://win:8080");
  EXPECT_EQ(proxy_text(r, "https://x.corp.test"), "direct");
  EXPECT_EQ(proxy_text(r, "https://intranet"), "direct");
  // The environment sets a proxy for https only, plus a bypass list that matches none of the hosts
  // used below.
  auto env_first = SystemProxyResolver::from_environment({{"HTTPS_PROXY", "http://env:1"}, {"NO_PROXY", "q"}}, s);
  // The override list is not merged with NO_PROXY: x.corp.test, direct a moment ago, now goes
  // through the environment's proxy.
  EXPECT_EQ(proxy_text(env_first, "https://x.corp.test"), "http://env:1");
  // The fallback works per scheme: HTTP_PROXY is missing, so http URLs still take the proxy from
  // the settings.
  EXPECT_EQ(proxy_text(env_first, "http://a.test"), "http://win:8080");
  // A server can stay stored while the proxy is switched off; it must then be ignored.
  InternetSettings off{false, "http://win:8080", std::nullopt};
  EXPECT_EQ(proxy_text(SystemProxyResolver::from_environment({}, off), "https://a.test"), "direct");
  // The Linux stand-in has no such settings.
  EXPECT_FALSE(read_internet_settings().has_value());
}

}  // namespace
}  // namespace korvel::net
