#pragma once
// Reading registry values: the key under HKEY_LOCAL_MACHINE, the value's type and raw data.
//
// The readers above this layer decode the data themselves (string types are UTF-16LE bytes, as
// stored). On Linux a few values are served from their nearest Linux sources (linux_registry()).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace korvel::os {

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kKeyRead = 0x20019;

struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::string data;  // raw bytes
};

// Why a read failed: the step and the Windows error code of it.
struct RegistryFailure {
  enum class Step { OpenKey, QueryValue };
  Step step = Step::OpenKey;
  std::uint32_t code = 0;
  friend bool operator==(const RegistryFailure&, const RegistryFailure&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens HKEY_LOCAL_MACHINE\`key_path` with `access`, reads `value_name`, closes the key.
  [[nodiscard]]
  virtual tl::expected<RegistryValue, RegistryFailure> read_local_machine(std::string_view key_path,
                                                                          std::string_view value_name,
                                                                          std::uint32_t access) const = 0;
};

// Host name <- gethostname; MachineGuid <- /etc/machine-id; every other key is absent.
std::shared_ptr<Registry> linux_registry();

// Well-known keys and values.
inline constexpr std::string_view kComputerNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
inline constexpr std::string_view kComputerNameValue = "ComputerName";
inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kMachineGuidValue = "MachineGuid";

// UTF-16LE bytes of `text` followed by one NUL, as a REG_SZ is stored.
std::string reg_sz_data(std::string_view utf8_text);

// An in-memory registry for tests: keys that exist, their values, and forced failures.
class FakeRegistry : public Registry {
 public:
  void add_key(std::string key) { keys_[std::move(key)]; }
  void set_value(std::string key, std::string name, RegistryValue value) {
    keys_[std::move(key)][std::move(name)] = std::move(value);
  }
  void fail_open(std::string key, std::uint32_t code) { open_failures_[std::move(key)] = code; }
  void fail_query(std::string key, std::string name, std::uint32_t code) {
    query_failures_[{std::move(key), std::move(name)}] = code;
  }

  [[nodiscard]]
  tl::expected<RegistryValue, RegistryFailure> read_local_machine(std::string_view key_path,
                                                                  std::string_view value_name,
                                                                  std::uint32_t access) const override;

  // The access mask of the last read.
  std::uint32_t last_access() const { return last_access_; }

 private:
  std::map<std::string, std::map<std::string, RegistryValue, std::less<>>, std::less<>> keys_;
  std::map<std::string, std::uint32_t, std::less<>> open_failures_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> query_failures_;
  mutable std::uint32_t last_access_ = 0;
};

}  // namespace korvel::os
