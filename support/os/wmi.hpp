#pragma once
// The two WMI classes the host facts read, as rows of named properties, and the per-thread COM
// set-up a WMI query needs. The readers of the rows keep WMI's decoding rules, so the rows keep
// WMI's shape; on Linux each class has one source, named below.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "support/error/error.hpp"

namespace korvel::os {

using WmiValue = std::variant<std::monostate, std::string, std::int64_t, bool>;  // monostate: VT_NULL
using WmiRow = std::map<std::string, WmiValue, std::less<>>;

// The text of a failed COM call: "HRESULT Call failed with: 0x" and the code in upper-case hex.
std::string hresult_failure_text(std::int32_t hresult);

// Every row of a class in the namespace ROOT\CIMV2.
class Wmi {
 public:
  virtual ~Wmi() = default;
  // Win32_BIOS with SerialNumber. Linux: /sys/class/dmi/id/product_serial.
  [[nodiscard]] virtual Result<std::vector<WmiRow>> bios() const = 0;
  // Win32_ComputerSystem with Domain. Linux: the Kerberos default realm.
  [[nodiscard]] virtual Result<std::vector<WmiRow>> computer_system() const = 0;
};

// The COM run-time calls made once per thread before a WMI query (CoInitializeEx, then
// CoInitializeSecurity); each gives its HRESULT.
class ComRuntime {
 public:
  virtual ~ComRuntime() = default;
  virtual std::int32_t initialize_multithreaded() = 0;
  virtual std::int32_t initialize_security() = 0;
};

inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kRpcETooLate = std::int32_t(0x80010119u);
inline constexpr std::int32_t kEFail = std::int32_t(0x80004005u);

// The sources named above.
std::shared_ptr<const Wmi> linux_wmi();
// Linux has no COM: nothing to set up, so both calls succeed.
std::shared_ptr<ComRuntime> no_com_runtime();

// The Win32_BIOS row of a product_serial file, exposed for tests of this layer.
inline constexpr std::string_view kProductSerialPath = "/sys/class/dmi/id/product_serial";
[[nodiscard]] Result<std::vector<WmiRow>> product_serial_rows(const std::string& serial_path);

class FakeWmi : public Wmi {
 public:
  Result<std::vector<WmiRow>> bios_rows = std::vector<WmiRow>{};
  Result<std::vector<WmiRow>> computer_system_rows = std::vector<WmiRow>{};
  [[nodiscard]] Result<std::vector<WmiRow>> bios() const override {
    ++queries_;
    return bios_rows;
  }
  [[nodiscard]] Result<std::vector<WmiRow>> computer_system() const override {
    ++queries_;
    return computer_system_rows;
  }
  int queries() const { return queries_; }

 private:
  mutable int queries_ = 0;
};

class FakeComRuntime : public ComRuntime {
 public:
  std::int32_t init_result = kSOk;
  std::int32_t security_result = kSOk;
  int init_calls = 0;
  int security_calls = 0;
  std::int32_t initialize_multithreaded() override {
    ++init_calls;
    return init_result;
  }
  std::int32_t initialize_security() override {
    ++security_calls;
    return security_result;
  }
};

}  // namespace korvel::os
