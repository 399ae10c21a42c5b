/*
 * Turns bytes into hex text and back. The two encoders differ only in the digit table they pass to
 * one shared loop; decoding takes either case and gives up at the first pair that is not hex.
 */
#include "support/text/hex.hpp"

namespace korvel::text {
namespace {

std::string encode(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the digit table; 0xAF must give 10 and
  // then 15.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::string_view bytes) { return encode(bytes, "0123456789abcdef"); }
std::string hex_upper(std::string_view bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

}  // namespace korvel::text
