/*
 * Supplies WMI-shaped rows on Linux: the BIOS serial comes from a sysfs file and the domain from
 * the Kerberos default realm. Failures of either source are worded as a failed COM call with
 * E_FAIL, followed by the local cause. The COM set-up calls do nothing and report success.
 */
#include "support/os/wmi.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/os/kerberos_library.hpp"

namespace korvel::os {
namespace {

// From here on, each return after init_context succeeds must free the context, and strings
// obtained from the library go back to it first.
Result<std::vector<WmiRow>> default_realm_rows() {
  auto library = krb5_library();
  if (!library) return fail(fmt::format("{}: {}", hresult_failure_text(kEFail), library.error().message()));
  const Krb5Library& krb5 = **library;
  krb5_context ctx = nullptr;
  if (krb5_error_code rc = krb5.init_context(&ctx); rc != 0) {
    return fail(fmt::format("{} (Kerberos configuration)", hresult_failure_text(kEFail)));
  }
  char* realm = nullptr;
  krb5_error_code rc = krb5.get_default_realm(ctx, &realm);
  if (rc != 0) {
    const char* msg = krb5.get_error_message(ctx, rc);
    // The message is formatted into the Error before it is freed, since msg belongs to the
    // library.
    Error error(fmt::format("{}: no Kerberos default realm: {}", hresult_failure_text(kEFail), msg));
    krb5.free_error_message(ctx, msg);
    krb5.free_context(ctx);
    return fail(std::move(error));
  }
  // Copies the realm, so the row stays valid after free_default_realm.
  WmiRow row{{"Domain", std::string(realm)}};
  krb5.free_default_realm(ctx, realm);
  krb5.free_context(ctx);
  return std::vector<WmiRow>{std::move(row)};
}

class LinuxWmi : public Wmi {
 public:
  Result<std::vector<WmiRow>> bios() const override { return product_serial_rows(std::string(kProductSerialPath)); }
  Result<std::vector<WmiRow>> computer_system() const override { return default_realm_rows(); }
};

class NoComRuntime : public ComRuntime {
 public:
  std::int32_t initialize_multithreaded() override { return kSOk; }
  std::int32_t initialize_security() override { return kSOk; }
};

}  // namespace

std::string hresult_failure_text(std::int32_t hresult) {
  // The unsigned cast makes a negative HRESULT print as its bit pattern: kEFail gives 0x80004005.
  return fmt::format("HRESULT Call failed with: 0x{:08X}", std::uint32_t(hresult));
}

Result<std::vector<WmiRow>> product_serial_rows(const std::string& serial_path) {
  std::ifstream in(serial_path, std::ios::binary);
  if (!in) {
    return fail(fmt::format("{}: cannot read {}: {}", hresult_failure_text(kEFail), serial_path, std::strerror(errno)));
  }
  std::ostringstream body;
  body << in.rdbuf();
  // An empty file is not an error: it yields one row with an empty SerialNumber.
  std::string serial = body.str();
  // sysfs ends every attribute with one line feed; WMI has none.
  if (!serial.empty() && serial.back() == '\n') serial.pop_back();
  return std::vector<WmiRow>{WmiRow{{"SerialNumber", std::move(serial)}}};
}

std::shared_ptr<const Wmi> linux_wmi() {
  // Built on the first call and shared by later callers; the object holds no state.
  static const auto wmi = std::make_shared<const LinuxWmi>();
  return wmi;
}

std::shared_ptr<ComRuntime> no_com_runtime() {
  static const auto com = std::make_shared<NoComRuntime>();
  return com;
}

}  // namespace korvel::os
