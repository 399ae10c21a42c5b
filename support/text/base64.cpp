/*
 * Turns bytes into Base64 text and back, through one encoder and one strict decoder that take the
 * alphabet and the padding rule as arguments. Decoding checks symbols, then length, then padding,
 * before it unpacks bits, and that order decides which fault is told. Faults are returned as
 * values, which describe puts into words.
 */
#include "support/text/base64.hpp"

#include <array>
#include <cstdint>

namespace korvel::text {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four symbols for each started group of three: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop a negative char from spreading its sign bits. "foo" is 0x666F6F, split into
    // 25, 38, 61, 47: "Zm9v".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one symbol and two bits of the next, the rest being zero: "f" gives 25 and
    // 32, "Zg".
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

tl::unexpected<Base64Fault> fault(Base64Fault::Kind kind, std::string_view text = {}, std::size_t offset = 0) {
  // Faults without a place keep symbol 0 and offset 0, so they compare equal by kind.
  const unsigned char symbol = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
  return tl::unexpected(Base64Fault{kind, symbol, offset});
}

tl::expected<std::string, Base64Fault> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) table[uint8_t(alphabet[k])] = int8_t(k);

  size_t data_len = text.size();
  // Only trailing '=' is cut off; an inner one stays and is told as an invalid symbol.
  if (padded) {
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  for (size_t k = 0; k < data_len; ++k) {
    if (table[uint8_t(text[k])] >= 0) continue;
    if (!padded && text[k] == '=') return fault(Base64Fault::Kind::kInvalidPadding);
    return fault(Base64Fault::Kind::kInvalidSymbol, text, k);
  }
  // A lone last symbol holds six bits, too few for a byte.
  if (data_len % 4 == 1) return fault(Base64Fault::Kind::kInvalidLength);
  // Two data symbols need two '='. The outer modulo turns 4 into 0 for whole groups, so "====" is
  // refused.
  if (padded && text.size() - data_len != (4 - data_len % 4) % 4) return fault(Base64Fault::Kind::kInvalidPadding);

  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < data_len; ++k) {
    // Old bits shift out of the top harmlessly: at most 12 low bits are still needed.
    acc = (acc << 6) | uint32_t(table[uint8_t(text[k])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two encodings would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // In "Zh==", 'h' is 33, binary 100001; its low four bits are not zero, so the fault is at
    // offset 1.
    return fault(Base64Fault::Kind::kInvalidLastSymbol, text, data_len - 1);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::string describe(const Base64Fault& fault) {
  const std::string at = std::to_string(fault.symbol) + ", offset " + std::to_string(fault.offset) + ".";
  switch (fault.kind) {
    case Base64Fault::Kind::kInvalidSymbol: return "Invalid symbol " + at;
    case Base64Fault::Kind::kInvalidLength: return "Invalid input length";
    case Base64Fault::Kind::kInvalidPadding: return "Invalid padding";
    case Base64Fault::Kind::kInvalidLastSymbol: return "Invalid last symbol " + at;
  }
  return {};
}

tl::expected<std::string, Base64Fault> base64_decode(std::string_view text) { return decode(text, kStandard, true); }
tl::expected<std::string, Base64Fault> base64url_decode_nopad(std::string_view text) {
  return decode(text, kUrlSafe, false);
}

}  // namespace korvel::text
