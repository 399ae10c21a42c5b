#pragma once
// The BIOS serial number, through the WMI layer (on Linux /sys/class/dmi/id/product_serial).

#include <memory>
#include <string>

#include "support/error/error.hpp"
#include "support/os/wmi.hpp"

namespace korvel::assessment::host {

class SerialNumberGathering {
 public:
  virtual ~SerialNumberGathering() = default;
  [[nodiscard]] virtual Result<std::string> get() const = 0;
};

class SerialNumberGatherer : public SerialNumberGathering {
 public:
  SerialNumberGatherer(std::shared_ptr<const os::Wmi> wmi, std::shared_ptr<os::ComRuntime> com)
      : wmi_(std::move(wmi)), com_(std::move(com)) {}
  [[nodiscard]] Result<std::string> get() const override;

 private:
  std::shared_ptr<const os::Wmi> wmi_;
  std::shared_ptr<os::ComRuntime> com_;
};

// COM for this thread, the Win32_BIOS rows, every row converted, the first row's SerialNumber.
[[nodiscard]] Result<std::string> query_bios_serial_number(const os::Wmi& wmi, os::ComRuntime& com);

// The text property `name` of every row, or the conversion error; no row gives "No results returned".
[[nodiscard]]
Result<std::string> first_text_property(const std::vector<os::WmiRow>& rows, std::string_view class_name,
                                        std::string_view name);

}  // namespace korvel::assessment::host
