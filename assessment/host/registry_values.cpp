/*
 * Reads a registry value, turns a failed read into display text, and decodes string values from
 * their raw bytes. read_registry_value checks its arguments, does the read and hands a failure to
 * registry_failure_text, which quotes the key path when the opening step failed. decode_reg_sz is
 * a separate step for a value already read.
 */
#include "assessment/host/registry_values.hpp"

#include <fmt/format.h>

#include "support/os/wide.hpp"

namespace korvel::assessment::host {

std::string quoted_registry_path(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The path SYSTEM\X comes out as "SYSTEM\\X", with the outer quotes part of the result.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string registry_failure_text(const os::RegistryFailure& failure, std::string_view key_path,
                                  std::string_view value_name) {
  // The step decides what a code means: 2 is a missing path while opening the key, but a missing
  // value afterwards.
  if (failure.step == os::RegistryFailure::Step::OpenKey) {
    switch (failure.code) {
      case 2: case 3: case 15: case 53: case 67:
        return "Provided path not found: " + quoted_registry_path(key_path);
      case 5: case 10013:
        return "Permission denied for given path: " + quoted_registry_path(key_path);
      default:
        return "An unknown IO error occurred for given path: " + quoted_registry_path(key_path);
    }
  }
  switch (failure.code) {
    case 2:
      return fmt::format("Data not found for value with name '{}'", value_name);
    case 5: case 10013:
      return fmt::format("Permission denied for given value name: '{}'", value_name);
    default:
      return fmt::format("An unknown IO error occurred for given value name: '{}'", value_name);
  }
}

Result<os::RegistryValue> read_registry_value(const os::Registry& registry, std::string_view key_path,
                                              std::string_view value_name) {
  // A string_view can hold an embedded NUL, so both names are checked before the registry is
  // asked; the path's error wins if both are bad.
  if (key_path.find('\0') != std::string_view::npos) return fail("Invalid null found in provided path");
  if (value_name.find('\0') != std::string_view::npos) return fail("Invalid null found in string");
  auto value = registry.read_local_machine(key_path, value_name, os::kKeyRead);
  if (!value) return fail(registry_failure_text(value.error(), key_path, value_name));
  return std::move(*value);
}

Result<std::string> decode_reg_sz(const os::RegistryValue& value) {
  if (value.data.size() % 2 != 0) return fail(fmt::format("Invalid buffer size for UTF-16 string: {}", value.data.size()));
  std::u16string units = os::utf16_from_le_bytes(value.data);
  // Text ends at the first NUL and the rest is dropped. Empty data passes the even-size check and
  // fails here.
  auto nul = units.find(u'\0');
  if (nul == std::u16string::npos) return fail("Missing null terminator in string");
  units.resize(nul);
  return os::utf16_to_utf8(units);
}

}  // namespace korvel::assessment::host
