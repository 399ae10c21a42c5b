/*
 * Turns addresses and interface records into text and JSON. Both the JSON and the debug form build
 * their address lists through the to_string overloads, so a change to the address format shows up
 * in both. The functions keep no state and read nothing but their argument.
 */
#include "assessment/host/network_interfaces.hpp"

#include <fmt/format.h>

#include "support/debug/debug.hpp"

namespace korvel::assessment::host {

std::string to_string(const Ipv4Address& address) {
  const auto& o = address.octets;
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string to_string(const Ipv6Address& address) {
  const auto& o = address.octets;
  std::array<unsigned, 8> groups{};
  // Octets are in network order: 0x20, 0x01 gives the group 0x2001.
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{o[2 * i]} << 8) | o[2 * i + 1];

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);

  // The first longest run of at least two zero groups.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 ends with start 1
    // and length 2, giving "1::2:0:0:3:4".
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step over the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

nlohmann::ordered_json to_json(const NetworkInterface& interface) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = interface.name;
  // A missing address stays in the object as null, so the key is present either way.
  j["macAddress"] = interface.mac_address ? nlohmann::ordered_json(*interface.mac_address) : nullptr;
  auto v4 = nlohmann::ordered_json::array();
  for (const auto& a : interface.ipv4_addresses) v4.push_back(to_string(a));
  j["ipv4Addresses"] = std::move(v4);
  auto v6 = nlohmann::ordered_json::array();
  for (const auto& a : interface.ipv6_addresses) v6.push_back(to_string(a));
  j["ipv6Addresses"] = std::move(v6);
  return j;
}

std::string debug_string(const NetworkInterface& interface) {
  return debug::Node::record(
             "NetworkInterface",
             {{"name", debug::str(interface.name)},
              {"mac_address", debug::optional_str(interface.mac_address)},
              {"ipv4_addresses",
               debug::list_of(interface.ipv4_addresses, [](const Ipv4Address& a) { return debug::Node::raw(to_string(a)); })},
              {"ipv6_addresses",
               debug::list_of(interface.ipv6_addresses, [](const Ipv6Address& a) { return debug::Node::raw(to_string(a)); })}})
      .compact();
}

}  // namespace korvel::assessment::host
