#pragma once
// HTTP header lines: ordered, duplicates kept, names compared without regard to ASCII case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::http {

struct Header {
  std::string name;
  std::string value;  // bytes as sent or received
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderList = std::vector<Header>;

// ASCII case-insensitive comparison of header names.
bool header_name_equal(std::string_view a, std::string_view b);

// The first header named `name`, or nullptr.
const Header* find_header(const HeaderList& headers, std::string_view name);
// Every value of `name`, in order.
std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name);
// The first value of `name` as text, only when every byte is a tab or lies in 0x20..0x7E.
std::optional<std::string> header_text(const HeaderList& headers, std::string_view name);

// A field name is a non-empty token (RFC 9110).
bool is_valid_header_name(std::string_view name);
// A value may hold tab, 0x20..0x7E and 0x80..0xFF; never CR, LF, NUL, other controls or 0x7F.
bool is_valid_header_value(std::string_view value);
// Checks both; the error names the header but never shows its value.
[[nodiscard]] Result<void> check_header(std::string_view name, std::string_view value);

}  // namespace korvel::http
