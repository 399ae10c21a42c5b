#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe alphabet without padding.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvel::text {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_nopad(std::string_view bytes);

// Why a text is not canonical Base64. The first fault in this order is the one told: a symbol
// outside the alphabet (a '=' where no padding belongs is a padding fault), a length no encoding
// has, '=' fill other than the length calls for, unused bits of the last symbol that are not zero.
struct Base64Fault {
  enum class Kind { kInvalidSymbol, kInvalidLength, kInvalidPadding, kInvalidLastSymbol };
  Kind kind = Kind::kInvalidSymbol;
  unsigned char symbol = 0;  // the offending symbol, for kInvalidSymbol and kInvalidLastSymbol
  std::size_t offset = 0;    // and its offset in the text
  friend bool operator==(const Base64Fault&, const Base64Fault&) = default;
};

// "Invalid symbol 44, offset 4.", "Invalid input length", "Invalid padding",
// "Invalid last symbol 120, offset 13."
std::string describe(const Base64Fault& fault);

// Strict decoders: the bytes, or the first fault.
[[nodiscard]] tl::expected<std::string, Base64Fault> base64_decode(std::string_view text);
[[nodiscard]] tl::expected<std::string, Base64Fault> base64url_decode_nopad(std::string_view text);

}  // namespace korvel::text
