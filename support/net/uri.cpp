/*
 * Splits a request URI into scheme, authority, host, port and path, and reports the first problem
 * as a short error text. parse_uri checks the characters of the whole text first, then cuts off
 * the scheme and the path and hands the middle to parse_authority, which fills the same Uri.
 * Percent escapes are not decoded.
 */
#include "support/net/uri.hpp"

#include <cctype>

namespace korvel::net {
namespace {

// Control characters, space, DEL and bytes outside ASCII are refused, so such characters must
// arrive percent-encoded.
bool uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
}

Result<void> parse_authority(std::string_view a, Uri& out) {
  if (a.empty()) return fail("invalid authority");
  // The last '@' ends the user info, so "a@b@h" gives the host "h", and credentials do not reach
  // out.authority.
  size_t at = a.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? a : a.substr(at + 1);
  out.authority = std::string(hostport);
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid authority");
    // For "[::1]:80" the bracket closes at index 4: the host is "[::1]" and the rest is ":80".
    // Anything after the bracket other than a colon and a port is an error.
    out.host = std::string(hostport.substr(0, close + 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid authority");
      port_text = rest.substr(1);
      if (port_text.empty()) return fail("invalid port");
    }
  } else {
    size_t colon = hostport.find(':');
    out.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      // A second colon means an IPv6 address without brackets: "::1" leaves ":1" as port text and
      // is refused here.
      if (port_text.empty() || port_text.find(':') != std::string_view::npos) return fail("invalid port");
    }
    for (char c : out.host) {
      if (c == '[' || c == ']') return fail("invalid authority");
    }
  }
  if (out.host.empty()) return fail("invalid authority");
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return fail("invalid port");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value at 65535 or less before the next multiplication,
      // so a long run of digits cannot overflow: the largest value reached is 655359.
      if (port > 65535) return fail("invalid port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

}  // namespace

Result<Uri> parse_uri(std::string_view text) {
  if (text.empty()) return fail("empty string");
  for (unsigned char c : text) {
    if (!uri_char(c)) return fail("invalid uri character");
  }
  Uri out;
  if (text.front() == '/') {
    out.path_and_query = std::string(text);
    return out;
  }
  size_t sep = text.find("://");
  std::string_view rest = text;
  if (sep != std::string_view::npos) {
    std::string_view scheme = text.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return fail("invalid scheme");
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
      out.scheme += static_cast<char>(std::tolower(c));
    }
    rest = text.substr(sep + 3);
  }
  size_t end = rest.find_first_of("/?#");
  if (auto a = parse_authority(rest.substr(0, end), out); !a) return fail(std::move(a).error());
  if (end != std::string_view::npos) {
    if (sep == std::string_view::npos) return fail("invalid authority");  // "host/path" is no URI
    out.path_and_query = std::string(rest.substr(end));
    // The fragment is cut off because it is not sent to a server: "/x?y#z" has its '#' at 4 and
    // becomes "/x?y".
    if (size_t hash = out.path_and_query.find('#'); hash != std::string::npos) out.path_and_query.resize(hash);
  }
  return out;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace korvel::net
