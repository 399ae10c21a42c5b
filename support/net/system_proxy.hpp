#pragma once
// The system's proxy settings: the proxy environment variables and, on Windows, the user's
// Internet Settings (whose Linux stand-in reports none). Read once. Credentials written into a
// setting are kept apart from the address: the control-plane tunnel never sends them, the HTTP
// client presents those of an http:// setting (or one without a scheme) to the proxy as Basic
// credentials, and neither logs or shows them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/net/uri.hpp"

namespace korvel::net {

struct ProxyAddress {
  std::string scheme;  // http, https, socks4, socks4a, socks5, socks5h
  std::string host;
  std::optional<std::uint16_t> port;
  // "scheme://host[:port]".
  std::string text() const;
  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

// The values of the Internet Settings key that proxy discovery reads.
struct InternetSettings {
  bool proxy_enable = false;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
};

// Linux has no such key: always none.
std::optional<InternetSettings> read_internet_settings();

class SystemProxyResolver {
 public:
  // From an environment snapshot and the Internet Settings.
  static SystemProxyResolver from_environment(const std::map<std::string, std::string>& env,
                                              const std::optional<InternetSettings>& settings);
  // From the live process environment and the system's settings.
  static SystemProxyResolver from_system();

  // The proxy for a URL, or none (bypassed, another scheme, nothing configured).
  std::optional<ProxyAddress> proxy_for(const Uri& uri) const;
  // The "Basic ..." Proxy-Authorization value for the proxy that `proxy_for` gives, when its
  // setting held a user name. A secret.
  std::optional<std::string> proxy_authorization_for(const Uri& uri) const;

  const std::optional<ProxyAddress>& http_proxy() const { return http_; }
  const std::optional<ProxyAddress>& https_proxy() const { return https_; }

 private:
  struct Network {
    unsigned char addr[16];
    int family;  // 4 or 6
    int prefix;
  };
  void add_bypass_entry(const std::string& entry);
  bool bypassed(const std::string& host) const;

  std::optional<ProxyAddress> http_;
  std::optional<ProxyAddress> https_;
  std::optional<std::string> http_authorization_;
  std::optional<std::string> https_authorization_;
  bool bypass_all_ = false;  // "*"
  std::vector<Network> networks_;
  std::vector<std::string> domains_;  // lower case
};

// A proxy setting as an address: no scheme means http; other schemes and values without a
// host give none; user name and password are dropped.
std::optional<ProxyAddress> parse_proxy_value(const std::string& value);

// The "Basic ..." value for the user name and password of a proxy setting (percent-decoded), or
// none when the setting names no user or is not an http proxy (https and socks settings are
// reached as plain HTTP proxies, so their credentials stay unsent).
std::optional<std::string> proxy_basic_authorization(const std::string& value);

}  // namespace korvel::net
