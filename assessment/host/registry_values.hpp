#pragma once
// Registry reads with the texts of their failures, and the decoding of string values.

#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/os/registry.hpp"

namespace korvel::assessment::host {

// Opens HKEY_LOCAL_MACHINE\`key_path` for reading and reads `value_name`; failures carry the
// registry's texts ("Provided path not found: \"SYSTEM\\\\...\"", "Data not found for value with name 'X'", ...).
[[nodiscard]]
Result<os::RegistryValue> read_registry_value(const os::Registry& registry, std::string_view key_path,
                                              std::string_view value_name);

// The display text of a failed read.
std::string registry_failure_text(const os::RegistryFailure& failure, std::string_view key_path,
                                  std::string_view value_name);

// A REG_SZ's text up to its first NUL, unpaired surrogates as U+FFFD.
[[nodiscard]] Result<std::string> decode_reg_sz(const os::RegistryValue& value);

// `text` in double quotes with each backslash and quote escaped.
std::string quoted_registry_path(std::string_view text);

}  // namespace korvel::assessment::host
