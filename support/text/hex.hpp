#pragma once
// Hexadecimal text of bytes.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
// Either case; odd length or a non-hex byte gives nullopt.
std::optional<std::string> hex_decode(std::string_view text);
// The value of one hex digit of either case, or -1.
int hex_digit_value(char c);

}  // namespace korvel::text
