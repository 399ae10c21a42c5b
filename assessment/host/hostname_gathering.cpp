/*
 * Reads two strings that identify a Windows host, the computer name and the machine GUID, from a
 * registry object passed in by reference. The name accepts a single value type and leaves decoding
 * to the shared helper. The GUID accepts three string types and is decoded, joined and trimmed
 * here.
 */
#include "assessment/host/hostname_gathering.hpp"

#include "assessment/host/registry_values.hpp"
#include "support/os/wide.hpp"
#include "support/os/windows_error.hpp"

namespace korvel::assessment::host {
namespace {

// Plain ASCII comparison: the locale has no influence, and bytes of multi-byte UTF-8 characters
// don't match.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::string> read_computer_name_value(const os::Registry& registry) {
  auto value = read_registry_value(registry, os::kComputerNameKey, os::kComputerNameValue);
  if (!value) return fail(std::move(value).error());
  if (value->type != os::kRegSz) return fail("couldn't get the computer name from the registry");
  return decode_reg_sz(*value);
}

Result<std::string> HostnameGatherer::get() const { return read_computer_name_value(*registry_); }

Result<std::string> read_machine_guid(const os::Registry& registry) {
  auto value = registry.read_local_machine(os::kCryptographyKey, os::kMachineGuidValue, os::kKeyRead);
  if (!value) return fail(os::windows_error_text(value.error().code));
  if (value->type != os::kRegSz && value->type != os::kRegExpandSz && value->type != os::kRegMultiSz) {
    return fail(os::windows_error_text(os::kErrorBadFileType));
  }
  std::u16string units = os::utf16_from_le_bytes(value->data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // Trailing NULs are already gone, so just the separators between strings turn into line breaks:
  // "a\0b\0\0" becomes "a\nb".
  if (value->type == os::kRegMultiSz) {
    for (char16_t& u : units) {
      if (u == u'\0') u = u'\n';
    }
  }
  std::string text = os::utf16_to_utf8(units);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // A value of nothing but whitespace leaves begin == end and yields an empty string as a success.
  return text.substr(begin, end - begin);
}

}  // namespace korvel::assessment::host
