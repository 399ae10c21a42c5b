/*
 * Converts text between UTF-8 and UTF-16, and packs UTF-16 code units into little-endian bytes and
 * back. Malformed text is replaced with U+FFFD rather than reported, so callers get no error
 * result to check.
 */
#include "support/os/wide.hpp"

#include <cstdint>

#include "support/text/utf8.hpp"

namespace korvel::os {

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text::next_code_point(text, i, text::Utf8Replacement::kPerByte);
    if (c >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its top ten bits give 0xD83D and its low ten bits 0xDE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    // The bound is tested before text[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16_to_le_bytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  }
  return out;
}

std::u16string utf16_from_le_bytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the uint8_t casts a byte of 0x80 or above would sign-extend where char is signed and
    // overwrite the other half.
    out.push_back(char16_t(std::uint8_t(bytes[i]) | (std::uint16_t(std::uint8_t(bytes[i + 1])) << 8)));
  }
  return out;
}

}  // namespace korvel::os
