#pragma once
// The non-loopback network interfaces, from the adapter list.

#include <memory>
#include <vector>

#include "assessment/host/network_interfaces.hpp"
#include "support/error/error.hpp"
#include "support/os/adapters.hpp"

namespace korvel::assessment::host {

class NetworkInterfacesGathering {
 public:
  virtual ~NetworkInterfacesGathering() = default;
  [[nodiscard]] virtual Result<std::vector<NetworkInterface>> get() const = 0;
};

class NetworkInterfacesGatherer : public NetworkInterfacesGathering {
 public:
  explicit NetworkInterfacesGatherer(std::shared_ptr<const os::AdapterList> adapters) : adapters_(std::move(adapters)) {}
  // A failed listing gives an empty list.
  [[nodiscard]] Result<std::vector<NetworkInterface>> get() const override;

 private:
  std::shared_ptr<const os::AdapterList> adapters_;
};

// Leaves out software-loopback adapters and those flagged loopback.
std::vector<const os::Adapter*> collect_non_loopback_interfaces(const std::vector<os::Adapter>& adapters);
NetworkInterface network_interface_from_adapter(const os::Adapter& adapter);

}  // namespace korvel::assessment::host
