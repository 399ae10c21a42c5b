#pragma once
// UTF-16 text as the Windows facilities hand it over, and its conversion to UTF-8.

#include <string>
#include <string_view>

namespace korvel::os {

// Each byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Little-endian bytes of UTF-16 code units, as registry string data is stored.
std::string utf16_to_le_bytes(std::u16string_view text);
// The code units of little-endian bytes; an odd trailing byte is ignored.
std::u16string utf16_from_le_bytes(std::string_view bytes);

}  // namespace korvel::os
