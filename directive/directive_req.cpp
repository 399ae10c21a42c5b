/*
 * Builds the request describing one connection and writes it as compact JSON with a fixed key
 * order. directive_request_new fills the struct and sets the version, and
 * directive_request_to_json formats it, turning the source address into text on the way. IPv4 and
 * IPv6 share one 16-byte array, so family decides how its bytes are read.
 */
#include "directive/directive_req.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/json/writer.hpp"
#include "support/text/ipv6.hpp"

namespace korvel::directive {

// The twelve unused bytes stay zero, which matters because the defaulted comparison covers the
// whole array.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  if (family == Family::V4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  // An IPv4-mapped address keeps its dotted tail (RFC 5952 section 5).
  bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  return text::ipv6_bytes_to_text(bytes);
}

DirectiveRequest directive_request_new(SocketAddress source, std::string target_host, std::uint16_t target_port,
                                       std::string transport_protocol, std::uint16_t proxy_port) {
  DirectiveRequest r;
  r.network.proxy_port = proxy_port;
  r.network.source_ip = source.ip;
  r.network.source_port = source.port;
  r.network.target_host = std::move(target_host);
  r.network.target_port = target_port;
  r.network.transport_protocol = std::move(transport_protocol);
  r.version = "1.0.0";
  return r;
}

std::string directive_request_to_json(const DirectiveRequest& r) {
  const auto& n = r.network;
  // Doubled braces are fmt's escape for literal ones. The string placeholders carry no quotes of
  // their own because quote_string supplies them.
  return fmt::format(
      R"({{"network":{{"proxyPort":{},"sourceIP":{},"sourcePort":{},"targetHost":{},"targetPort":{},"transportProtocol":{}}},"version":{}}})",
      n.proxy_port, json::quote_string(n.source_ip.to_string()), n.source_port, json::quote_string(n.target_host),
      n.target_port, json::quote_string(n.transport_protocol), json::quote_string(r.version));
}

}  // namespace korvel::directive
