#pragma once
// WMI queries: rows of named properties from a namespace, and the per-thread COM set-up they need.
//
// The Linux layer answers the two queries the host facts make: the BIOS serial number
// (/sys/class/dmi/id/product_serial) and the computer's domain (the Kerberos default realm).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "support/error/error.hpp"

namespace korvel::os {

using WmiValue = std::variant<std::monostate, std::string, std::int64_t, bool>;  // monostate: VT_NULL
using WmiRow = std::map<std::string, WmiValue, std::less<>>;

// The text of a failed COM call: "HRESULT Call failed with: 0x" and the code in upper-case hex.
std::string hresult_failure_text(std::int32_t hresult);

class Wmi {
 public:
  virtual ~Wmi() = default;
  // Runs `wql` in `wmi_namespace` ("ROOT\CIMV2") and returns every row.
  virtual Result<std::vector<WmiRow>> query(std::string_view wmi_namespace, std::string_view wql) const = 0;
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
inline constexpr std::int32_t kWbemEInvalidQuery = std::int32_t(0x80041017u);
inline constexpr std::int32_t kWbemEInvalidNamespace = std::int32_t(0x8004100Eu);

std::shared_ptr<Wmi> linux_wmi();
// Linux has no COM: both calls succeed.
std::shared_ptr<ComRuntime> linux_com_runtime();

// Linux sources, exposed for tests of this layer.
inline constexpr std::string_view kProductSerialPath = "/sys/class/dmi/id/product_serial";
Result<std::vector<WmiRow>> wmi_serial_number_rows(const std::string& serial_path);

// Answers are registered per (namespace, query) text.
class FakeWmi : public Wmi {
 public:
  void set_rows(std::string ns, std::string wql, std::vector<WmiRow> rows) {
    answers_[{std::move(ns), std::move(wql)}] = std::move(rows);
  }
  void set_failure(std::string ns, std::string wql, Error error) {
    answers_[{std::move(ns), std::move(wql)}] = tl::unexpected(std::move(error));
  }
  Result<std::vector<WmiRow>> query(std::string_view wmi_namespace, std::string_view wql) const override;
  int queries() const { return queries_; }

 private:
  std::map<std::pair<std::string, std::string>, Result<std::vector<WmiRow>>> answers_;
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
