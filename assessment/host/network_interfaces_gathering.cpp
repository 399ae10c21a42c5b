/*
 * Converts the operating system's adapter list into NetworkInterface records. get() lists the
 * adapters, drops the loopback ones and converts the rest in listing order.
 */
#include "assessment/host/network_interfaces_gathering.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace korvel::assessment::host {

// The result points into `adapters`, which must outlive it and not be resized meanwhile.
std::vector<const os::Adapter*> collect_non_loopback_interfaces(const std::vector<os::Adapter>& adapters) {
  std::vector<const os::Adapter*> kept;
  for (const os::Adapter& a : adapters) {
    if (a.if_type == os::kIfTypeSoftwareLoopback || (a.flags & os::kAdapterFlagLoopback) != 0) continue;
    kept.push_back(&a);
  }
  return kept;
}

NetworkInterface network_interface_from_adapter(const os::Adapter& adapter) {
  NetworkInterface ni;
  ni.name = text::utf8_lossy_per_byte(adapter.adapter_name);
  const auto& m = adapter.physical_address;
  // Six bytes are formatted whatever they hold, so an all-zero address becomes "00:00:00:00:00:00"
  // rather than an absent one.
  ni.mac_address = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
  for (const os::AdapterAddress& addr : adapter.unicast) {
    if (addr.family == os::AdapterAddress::Family::Ipv4) {
      Ipv4Address v4;
      // An IPv4 address occupies the first four bytes of the buffer that IPv6 fills completely.
      std::copy_n(addr.bytes.begin(), 4, v4.octets.begin());
      ni.ipv4_addresses.push_back(v4);
    } else {
      Ipv6Address v6;
      v6.octets = addr.bytes;
      ni.ipv6_addresses.push_back(v6);
    }
  }
  return ni;
}

Result<std::vector<NetworkInterface>> NetworkInterfacesGatherer::get() const {
  std::vector<NetworkInterface> out;
  auto adapters = adapters_->list();
  if (!adapters) return out;
  for (const os::Adapter* a : collect_non_loopback_interfaces(*adapters)) out.push_back(network_interface_from_adapter(*a));
  return out;
}

}  // namespace korvel::assessment::host
