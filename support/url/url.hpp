#pragma once
// URLs parsed by the WHATWG URL Standard (special schemes http, https, ws, wss, ftp; other schemes
// with opaque hosts or paths). Failures carry the standard's error descriptions:
// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name", ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error/error.hpp"
#include "support/text/ipv6.hpp"

namespace korvel::url {

struct Domain {
  std::string name;  // ASCII, lower case (punycode for international names)
  friend bool operator==(const Domain&, const Domain&) = default;
};
struct Ipv4 {
  std::uint32_t address = 0;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
  text::Ipv6Pieces pieces{};
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};
struct OpaqueHost {
  std::string text;  // non-special schemes, percent-encoded
  friend bool operator==(const OpaqueHost&, const OpaqueHost&) = default;
};
struct EmptyHost {
  friend bool operator==(const EmptyHost&, const EmptyHost&) = default;
};
using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// Parses a host as the host parser does for a special (`is_special`) or other scheme.
[[nodiscard]] Result<Host> parse_host(std::string_view input, bool is_special);
// "example.com", "10.0.0.1", "[::1]".
std::string host_to_text(const Host& host);

class Url {
 public:
  // Parses `input`, relative to `base` when one is given.
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialization ("href").
  std::string href() const;
  // For error texts: scheme, host, port and path; no user info, query or fragment.
  std::string redacted() const;

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The host as text, "" when there is none. IPv6 in brackets.
  std::string host_text() const;
  // The port when it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b", or the opaque path.
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The pathname setter: ignored for an opaque path.
  void set_path(std::string_view path);
  // The query setter's core: absent removes the query; the text is percent-encoded as the parser does.
  void set_query(std::optional<std::string_view> query);
  // Appends key=value, form-urlencoded, after '&' (or a new '?').
  void append_query_pair(std::string_view key, std::string_view value);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Takes out user info, query and fragment of a URL text for an error message; a text that does
// not parse is cut at its first '?' or '#' and loses everything up to an '@' after "://".
std::string redact_url_text(std::string_view text);

}  // namespace korvel::url
