/*
 * Encodes bytes and key-value pairs for form bodies, and decodes percent escapes. Keys and values
 * are encoded before joining, so a '&' or '=' inside them cannot pass for a separator. The decoder
 * leaves '+' as it is, so it does not undo the encoder's spaces.
 */
#include "support/text/form_urlencoded.hpp"

#include "support/text/hex.hpp"

namespace korvel::text {

std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair adds '=', so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(key);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A cut-off or malformed escape, such as a final "%4", is copied unchanged.
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex_digit_value(bytes[i + 1]) >= 0 &&
        hex_digit_value(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(bytes[i + 1]) * 16 + hex_digit_value(bytes[i + 2])));
      // Decoded output is not scanned again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

}  // namespace korvel::text
