/*
 * Serves registry reads in two ways: from live Linux sources for a few fixed keys, and from maps
 * that a test fills in. Both report a failure as the step that failed plus a Windows error code,
 * so callers can tell a missing key from a missing value. Text from Linux goes through
 * `reg_sz_data`, which gives it the byte form a Windows reader expects to decode.
 */
#include "support/os/registry.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "support/os/wide.hpp"
#include "support/os/windows_error.hpp"

namespace korvel::os {
namespace {

// Collapses errno values into the few Windows codes used here; whatever is not listed becomes
// kErrorInvalidData, so a failure never maps to a success code.
std::uint32_t windows_code_of_errno(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return kErrorInvalidData;
  }
}

// Holds no state and reads its source anew on each call, so one instance can serve all callers.
// The access mask is ignored, and key and value names must match exactly, including case.
class LinuxRegistry : public Registry {
 public:
  tl::expected<RegistryValue, RegistryFailure> read_local_machine(std::string_view key_path,
                                                                  std::string_view value_name,
                                                                  std::uint32_t) const override {
    using Step = RegistryFailure::Step;
    if (key_path == kComputerNameKey) {
      if (value_name != kComputerNameValue) return tl::unexpected(RegistryFailure{Step::QueryValue, kErrorFileNotFound});
      char name[HOST_NAME_MAX + 1] = {};
      if (::gethostname(name, sizeof name - 1) != 0) {
        return tl::unexpected(RegistryFailure{Step::QueryValue, windows_code_of_errno(errno)});
      }
      return RegistryValue{kRegSz, reg_sz_data(name)};
    }
    if (key_path == kCryptographyKey) {
      if (value_name != kMachineGuidValue) return tl::unexpected(RegistryFailure{Step::QueryValue, kErrorFileNotFound});
      std::ifstream in("/etc/machine-id", std::ios::binary);
      // The key counts as present even when the file behind it is not, so this fails at QueryValue
      // and not at OpenKey.
      if (!in) return tl::unexpected(RegistryFailure{Step::QueryValue, windows_code_of_errno(errno)});
      std::ostringstream body;
      body << in.rdbuf();
      if (in.bad()) return tl::unexpected(RegistryFailure{Step::QueryValue, kErrorInvalidData});
      // The file's text is passed on unchanged, so a line feed at its end becomes part of the
      // value, ahead of the terminator.
      return RegistryValue{kRegSz, reg_sz_data(body.str())};
    }
    // Nothing else of the registry has a Linux counterpart (the sensor agent among them).
    return tl::unexpected(RegistryFailure{Step::OpenKey, kErrorFileNotFound});
  }
};

}  // namespace

std::string reg_sz_data(std::string_view utf8_text) {
  std::u16string wide = utf8_to_utf16(utf8_text);
  // Added before the conversion to bytes, so the terminator is a full two-byte unit: "A" gives 41
  // 00 00 00.
  wide.push_back(u'\0');
  return utf16_to_le_bytes(wide);
}

std::shared_ptr<Registry> linux_registry() {
  static const auto registry = std::make_shared<LinuxRegistry>();
  return registry;
}

// The order of the checks decides which setting wins. A forced open failure hides a key's values,
// and a forced query failure hides a stored value but takes effect only if the key exists; without
// the key the read fails at OpenKey.
tl::expected<RegistryValue, RegistryFailure> FakeRegistry::read_local_machine(std::string_view key_path,
                                                                              std::string_view value_name,
                                                                              std::uint32_t access) const {
  using Step = RegistryFailure::Step;
  // Recorded before any check, so `last_access` also reflects reads that fail.
  last_access_ = access;
  if (auto f = open_failures_.find(key_path); f != open_failures_.end()) {
    return tl::unexpected(RegistryFailure{Step::OpenKey, f->second});
  }
  auto key = keys_.find(key_path);
  if (key == keys_.end()) return tl::unexpected(RegistryFailure{Step::OpenKey, kErrorFileNotFound});
  // This map is keyed by a pair of owned strings and has no transparent comparison, so the views
  // are copied for the lookup.
  if (auto f = query_failures_.find({std::string(key_path), std::string(value_name)}); f != query_failures_.end()) {
    return tl::unexpected(RegistryFailure{Step::QueryValue, f->second});
  }
  auto value = key->second.find(value_name);
  if (value == key->second.end()) return tl::unexpected(RegistryFailure{Step::QueryValue, kErrorFileNotFound});
  return value->second;
}

}  // namespace korvel::os
