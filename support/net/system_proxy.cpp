/*
 * Chooses the proxy for a URI from environment variables, with optional system settings filling
 * the gaps. Construction does the parsing: each scheme gets an address and the Basic credentials
 * from the same setting, and the no-proxy list is split into networks, domain names and a
 * match-all flag. Queries then only read that state, testing the bypass rules before the scheme.
 */
#include "support/net/system_proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "support/text/base64.hpp"
#include "support/text/form_urlencoded.hpp"
#include "support/text/utf8.hpp"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace korvel::net {
namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  // Both positions are inclusive, hence the + 1: for " a b" they are 1 and 3, which gives three
  // characters.
  return std::string(s.substr(b, e - b + 1));
}

// The upper-case name first; the lower-case one only when that is unset or no valid text.
std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const std::string& upper,
                                  const std::string& lower) {
  if (auto it = env.find(upper); it != env.end() && text::is_valid_utf8(it->second)) return it->second;
  if (auto it = env.find(lower); it != env.end() && text::is_valid_utf8(it->second)) return it->second;
  return std::nullopt;
}

// out needs room for 16 bytes, the size of an IPv6 address; IPv4 fills only the first four.
// inet_pton wants all four decimal parts, so "127.1" is not an address here.
bool parse_ip(const std::string& text, unsigned char* out, int& family) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    family = 6;
    return true;
  }
  return false;
}

// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes stay as they
// are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool prefix_matches(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Needed for more than speed: at 128 bits whole is 16, and a[16] would lie past the address.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::string ProxyAddress::text() const {
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : std::string());
}

// With no settings to report, from_system works from the environment alone.
std::optional<InternetSettings> read_internet_settings() { return std::nullopt; }

std::optional<ProxyAddress> parse_proxy_value(const std::string& value) {
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto uri = parse_uri(text);
  if (!uri || uri->host.empty()) return std::nullopt;
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || uri->scheme == s;
  if (!known) return std::nullopt;
  // User info is left out of the address, so text() does not show a password;
  // proxy_basic_authorization reads it from the raw value instead.
  return ProxyAddress{uri->scheme, uri->host, uri->port};
}

std::optional<std::string> proxy_basic_authorization(const std::string& value) {
  // We speak neither TLS nor SOCKS to a proxy: an https or socks setting is reached as a plain HTTP
  // proxy, and its credentials, meant for a protected channel, would go out in clear text.
  std::optional<ProxyAddress> address = parse_proxy_value(value);
  if (!address || address->scheme != "http") return std::nullopt;
  std::string_view rest = value;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Cuts at the end of the authority, so an '@' in a path or query is not taken for the end of the
  // credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view info = rest.substr(0, at);
  // Split at the first colon and before decoding, so a password may contain colons and an encoded
  // %3A in the user name does not split it. Without a colon the password is empty, but the result
  // still has the "user:" form.
  size_t colon = info.find(':');
  std::string user = text::percent_decode(info.substr(0, colon));
  std::string password = colon == std::string_view::npos ? std::string() : text::percent_decode(info.substr(colon + 1));
  return "Basic " + text::base64_encode(user + ":" + password);
}

SystemProxyResolver SystemProxyResolver::from_environment(const std::map<std::string, std::string>& env,
                                                          const std::optional<InternetSettings>& settings) {
  SystemProxyResolver r;
  if (env.count("REQUEST_METHOD") != 0) return r;  // under a CGI server the variables are the client's
  auto all = lookup(env, "ALL_PROXY", "all_proxy");
  auto http = lookup(env, "HTTP_PROXY", "http_proxy");
  auto https = lookup(env, "HTTPS_PROXY", "https_proxy");
  auto no_proxy = lookup(env, "NO_PROXY", "no_proxy");
  if (settings && settings->proxy_enable) {
    // Settings only fill what the environment left unset, and the one server then serves both
    // schemes.
    if (!http && settings->proxy_server) http = settings->proxy_server;
    if (!https && settings->proxy_server) https = settings->proxy_server;
    if (!no_proxy && settings->proxy_override) {
      std::string joined = *settings->proxy_override;
      std::replace(joined.begin(), joined.end(), ';', ',');
      for (size_t p; (p = joined.find("*.")) != std::string::npos;) joined.erase(p, 2);
      no_proxy = joined;
    }
  }
  std::optional<ProxyAddress> all_proxy = all ? parse_proxy_value(*all) : std::nullopt;
  r.http_ = http ? parse_proxy_value(*http) : std::nullopt;
  if (r.http_) r.http_authorization_ = proxy_basic_authorization(*http);
  // Reached also when the scheme's own value was set but could not be parsed. Address and
  // credentials are replaced together, so one proxy's password is not sent to another.
  if (!r.http_ && all_proxy) {
    r.http_ = all_proxy;
    r.http_authorization_ = proxy_basic_authorization(*all);
  }
  r.https_ = https ? parse_proxy_value(*https) : std::nullopt;
  if (r.https_) r.https_authorization_ = proxy_basic_authorization(*https);
  if (!r.https_ && all_proxy) {
    r.https_ = all_proxy;
    r.https_authorization_ = proxy_basic_authorization(*all);
  }
  if (no_proxy) {
    std::string_view rest = *no_proxy;
    for (;;) {
      size_t comma = rest.find(',');
      r.add_bypass_entry(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return r;
}

SystemProxyResolver SystemProxyResolver::from_system() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so the value may contain more of them. emplace keeps the
    // first entry when a name occurs twice.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return from_environment(env, read_internet_settings());
}

void SystemProxyResolver::add_bypass_entry(const std::string& entry) {
  if (entry == "*") {
    bypass_all_ = true;
    return;
  }
  // "addr", "addr/bits", and for IPv6 also "[addr]" and "[addr]/bits".
  std::string addr = entry;
  std::string bits;
  if (size_t slash = addr.rfind('/'); slash != std::string::npos) {
    bits = addr.substr(slash + 1);
    addr.resize(slash);
  }
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  Network net{};
  if (parse_ip(addr, net.addr, net.family) && (entry.front() != '[' || net.family == 6)) {
    const int max_bits = net.family == 4 ? 32 : 128;
    net.prefix = max_bits;
    if (entry.find('/') != std::string::npos) {
      const bool digits =
          !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
      net.prefix = digits ? std::stoi(bits) : max_bits + 1;
    }
    if (net.prefix <= max_bits) {
      networks_.push_back(net);
      return;
    }
  }
  // Stores the whole entry, not the stripped addr, for whatever did not parse as a network.
  domains_.push_back(ascii_lower(entry));
}

bool SystemProxyResolver::bypassed(const std::string& host) const {
  if (bypass_all_) return true;
  unsigned char addr[16];
  int family = 0;
  if (parse_ip(host, addr, family)) {
    for (const Network& n : networks_) {
      if (n.family == family && prefix_matches(n.addr, addr, n.prefix)) return true;
    }
    // An address is matched against networks only, so a domain entry cannot match its text as a
    // suffix.
    return false;
  }
  const std::string name = ascii_lower(host);
  for (const std::string& d : domains_) {
    // A leading dot is optional for the domain itself: ".acme.test" also covers "acme.test".
    if (d == name || (!d.empty() && d.front() == '.' && std::string_view(d).substr(1) == name)) return true;
    if (name.size() >= d.size() && name.compare(name.size() - d.size(), d.size(), d) == 0) {
      if (!d.empty() && d.front() == '.') return true;
      // The match has to start at a label. With "acme.test", "api.acme.test" has a dot at index 13
      // - 9 - 1 = 3 and matches; "notacme.test" has a 't' at index 2 and does not.
      if (name.size() > d.size() && name[name.size() - d.size() - 1] == '.') return true;
    }
  }
  return false;
}

std::optional<ProxyAddress> SystemProxyResolver::proxy_for(const Uri& uri) const {
  if (bypassed(bare_host(uri.host))) return std::nullopt;
  if (uri.scheme == "http") return http_;
  if (uri.scheme == "https") return https_;
  return std::nullopt;
}

std::optional<std::string> SystemProxyResolver::proxy_authorization_for(const Uri& uri) const {
  // Asking proxy_for first means a bypassed host gets no credentials, and it leaves only http and
  // https for the choice below.
  if (!proxy_for(uri)) return std::nullopt;
  return uri.scheme == "http" ? http_authorization_ : https_authorization_;
}

}  // namespace korvel::net
