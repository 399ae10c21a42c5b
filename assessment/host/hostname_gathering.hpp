#pragma once
// The computer name, from the registry's active computer name.

#include <memory>
#include <string>

#include "support/error/error.hpp"
#include "support/os/registry.hpp"

namespace korvel::assessment::host {

class HostnameGathering {
 public:
  virtual ~HostnameGathering() = default;
  [[nodiscard]] virtual Result<std::string> get() const = 0;
};

class HostnameGatherer : public HostnameGathering {
 public:
  explicit HostnameGatherer(std::shared_ptr<const os::Registry> registry) : registry_(std::move(registry)) {}
  [[nodiscard]] Result<std::string> get() const override;

 private:
  std::shared_ptr<const os::Registry> registry_;
};

// ComputerName must be a REG_SZ: "couldn't get the computer name from the registry" otherwise.
[[nodiscard]] Result<std::string> read_computer_name_value(const os::Registry& registry);

// MachineGuid as text (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ joined by line breaks), trimmed;
// every failure is the operating-system error's text.
[[nodiscard]] Result<std::string> read_machine_guid(const os::Registry& registry);

}  // namespace korvel::assessment::host
