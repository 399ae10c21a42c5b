#pragma once
// A network interface of the host: its adapter name, hardware address and unicast addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::assessment::host {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// Four decimal numbers joined by ".".
std::string to_string(const Ipv4Address& address);
// RFC 5952: lowercase groups without leading zeros, the first longest run of two or more zero groups
// as "::", an IPv4-mapped address as "::ffff:" and the dotted form.
std::string to_string(const Ipv6Address& address);

struct NetworkInterface {
  std::string name;
  // Six bytes as lowercase hex pairs joined by ":".
  std::optional<std::string> mac_address;
  std::vector<Ipv4Address> ipv4_addresses;
  std::vector<Ipv6Address> ipv6_addresses;
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

nlohmann::ordered_json to_json(const NetworkInterface& interface);
std::string debug_string(const NetworkInterface& interface);

}  // namespace korvel::assessment::host
