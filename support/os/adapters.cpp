/*
 * Builds the adapter list from getifaddrs, which reports one entry per interface and address, so
 * an interface can appear several times. Entries with the same name are merged into one Adapter,
 * and each adds a hardware address, a unicast address or just its flags.
 */
#include "support/os/adapters.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvel::os {
namespace {

class LinuxAdapterList : public AdapterList {
 public:
  Result<std::vector<Adapter>> list() const override {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return fail(fmt::format("getifaddrs failed: {}", std::strerror(errno)));
    std::vector<Adapter> adapters;
    // The reference points into the vector and may dangle after the next emplace_back, so it is
    // used only within one round of the loop.
    auto adapter_for = [&](const ifaddrs* ifa) -> Adapter& {
      auto it = std::find_if(adapters.begin(), adapters.end(),
                             [&](const Adapter& a) { return a.adapter_name == ifa->ifa_name; });
      if (it != adapters.end()) return *it;
      Adapter& a = adapters.emplace_back();
      a.adapter_name = ifa->ifa_name;
      return a;
    };
    for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_name == nullptr) continue;
      Adapter& a = adapter_for(ifa);
      if (ifa->ifa_flags & IFF_LOOPBACK) {
        a.if_type = kIfTypeSoftwareLoopback;
        a.flags |= kAdapterFlagLoopback;
      } else if (a.if_type != kIfTypeSoftwareLoopback) {
        a.if_type = kIfTypeEthernet;
      }
      // getifaddrs may give an entry without an address. The adapter is already in the list by
      // then, so it is reported even with no addresses.
      if (ifa->ifa_addr == nullptr) continue;
      switch (ifa->ifa_addr->sa_family) {
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
          // The length is capped at the 8 bytes that physical_address can hold, and the stored
          // length is the capped one.
          std::size_t n = std::min<std::size_t>(ll->sll_halen, a.physical_address.size());
          std::copy_n(ll->sll_addr, n, a.physical_address.begin());
          a.physical_address_length = std::uint32_t(n);
          break;
        }
        case AF_INET: {
          const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
          AdapterAddress addr;
          addr.family = AdapterAddress::Family::Ipv4;
          std::memcpy(addr.bytes.data(), &in->sin_addr, 4);
          a.unicast.push_back(addr);
          break;
        }
        case AF_INET6: {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
          AdapterAddress addr;
          addr.family = AdapterAddress::Family::Ipv6;
          std::memcpy(addr.bytes.data(), &in6->sin6_addr, 16);
          addr.scope_id = in6->sin6_scope_id;
          a.unicast.push_back(addr);
          break;
        }
        default:
          break;
      }
    }
    ::freeifaddrs(head);
    return adapters;
  }
};

}  // namespace

std::shared_ptr<AdapterList> linux_adapter_list() {
  static const auto list = std::make_shared<LinuxAdapterList>();
  return list;
}

}  // namespace korvel::os
