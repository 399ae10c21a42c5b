#pragma once
// The directive request: the connection the agent asks a directive for, sent as compact JSON in
// GetPolicy and GetCredentials.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::directive {

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted decimal or IPv6 text (no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted decimal; for V6 the RFC 5952 form (an IPv4-mapped address as ::ffff:a.b.c.d).
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
};

struct DirectiveRequestNetwork {
  std::uint16_t proxy_port = 0;
  IpAddress source_ip;
  std::uint16_t source_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::string transport_protocol;
  friend bool operator==(const DirectiveRequestNetwork&, const DirectiveRequestNetwork&) = default;
};

struct DirectiveRequest {
  DirectiveRequestNetwork network;
  std::string version;  // "1.0.0"
  friend bool operator==(const DirectiveRequest&, const DirectiveRequest&) = default;
};

DirectiveRequest directive_request_new(SocketAddress source, std::string target_host, std::uint16_t target_port,
                                       std::string transport_protocol, std::uint16_t proxy_port);
// {"network":{"proxyPort":..,"sourceIP":..,"sourcePort":..,"targetHost":..,"targetPort":..,
// "transportProtocol":..},"version":"1.0.0"}; text that is not UTF-8 is written with U+FFFD.
std::string directive_request_to_json(const DirectiveRequest& r);
inline std::string directive_request_display(const DirectiveRequest& r) { return directive_request_to_json(r); }

}  // namespace korvel::directive
