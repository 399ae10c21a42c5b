/*
 * Gets the BIOS serial number by preparing COM for the thread, querying WMI and taking a text
 * field from the rows. first_text_property is not tied to the BIOS class; the class name it is
 * given serves only its error texts.
 */
#include "assessment/host/serial_number_gathering.hpp"

#include <fmt/format.h>

#include "assessment/windows_com.hpp"

namespace korvel::assessment::host {

Result<std::string> first_text_property(const std::vector<os::WmiRow>& rows, std::string_view class_name,
                                        std::string_view name) {
  std::vector<std::string> values;
  for (const os::WmiRow& row : rows) {
    auto it = row.find(name);
    // Each row is converted before the first is picked, so a bad second row fails the call even
    // when the first is good.
    if (it == row.end()) return fail(fmt::format("Conversion error: {} row without field `{}`", class_name, name));
    const auto* text = std::get_if<std::string>(&it->second);
    if (text == nullptr) return fail(fmt::format("Conversion error: field `{}` of {} is not text", name, class_name));
    values.push_back(*text);
  }
  if (values.empty()) return fail("No results returned");
  return values.front();
}

Result<std::string> query_bios_serial_number(const os::Wmi& wmi, os::ComRuntime& com) {
  if (auto com_ready = windows_com_for_thread(com); !com_ready) return fail(std::move(com_ready).error());
  auto rows = wmi.bios();
  if (!rows) return fail(std::move(rows).error());
  return first_text_property(*rows, "Win32_BIOS", "SerialNumber");
}

Result<std::string> SerialNumberGatherer::get() const { return query_bios_serial_number(*wmi_, *com_); }

}  // namespace korvel::assessment::host
