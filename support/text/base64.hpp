#pragma once
// Base64 (RFC 4648): the standard alphabet with '=' padding, and the URL-safe alphabet without padding.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_nopad(std::string_view bytes);

// Strict decoders: any byte outside the alphabet, wrong padding or non-zero unused bits gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode_nopad(std::string_view text);

}  // namespace korvel::text
