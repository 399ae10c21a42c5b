#pragma once
// The network-adapter list, shaped like the IP Helper's adapter records.
//
// The Linux layer builds it from getifaddrs: one adapter per interface in first-seen order, the
// hardware address from its packet entry, loopback interfaces typed as software loopback.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::os {

inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kAdapterFlagLoopback = 4;  // the loopback bit of the adapter flags

struct AdapterAddress {
  enum class Family { Ipv4, Ipv6 };
  Family family = Family::Ipv4;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint32_t scope_id = 0;
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

struct Adapter {
  std::string adapter_name;  // bytes as the list gives them
  std::uint32_t if_type = kIfTypeOther;
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> physical_address{};  // zero-filled beyond its length
  std::uint32_t physical_address_length = 0;
  std::vector<AdapterAddress> unicast;  // in list order
};

class AdapterList {
 public:
  virtual ~AdapterList() = default;
  [[nodiscard]] virtual Result<std::vector<Adapter>> list() const = 0;
};

std::shared_ptr<AdapterList> linux_adapter_list();

class FakeAdapterList : public AdapterList {
 public:
  Result<std::vector<Adapter>> answer = std::vector<Adapter>{};
  [[nodiscard]] Result<std::vector<Adapter>> list() const override { return answer; }
};

}  // namespace korvel::os
