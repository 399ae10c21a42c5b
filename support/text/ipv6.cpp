/*
 * Converts between IPv6 text and eight 16-bit pieces. The parser goes once from left to right,
 * storing pieces as if "::" took one place and remembering where it stood, then moves the pieces
 * after it to the end of the address. The writer first finds the zero run to shorten and then
 * prints around it; the 16-byte form is packed into pieces and goes through the same writer.
 */
#include "support/text/ipv6.hpp"

#include <fmt/format.h>

#include "support/text/hex.hpp"

namespace korvel::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Ipv6Pieces> parse_ipv6(std::string_view in) {
  Ipv6Pieces address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end this gives NUL, which a NUL in the text would also give, so the loops compare p
  // with the size as well.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const bool has_more = !in.empty();
  if (has_more && at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (p < in.size()) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_digit_value(at(p)) >= 0) {
      value = value * 0x10 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (p < in.size() && at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal part, so step back and read them again
      // in base 10.
      p -= static_cast<std::size_t>(length);
      // The dotted part fills two pieces, so it has to start at piece 6 or earlier.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (p < in.size() && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A part that is already 0 may not go on, which refuses leading zeros such as "01".
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: "1.2" gives 1 * 0x100 + 2 = 0x102.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces from compress on belong at the end. "1::2" leaves compress at 2 and piece_index
    // at 3, so one swap takes the 2 from place 2 to place 7 and leaves a zero behind.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_to_text(const Ipv6Pieces& pieces) {
  int best_start = -1;
  int best_len = 1;  // a single zero piece is never compressed
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its own ':' is already written, so one more completes the "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::string ipv6_bytes_to_text(const std::array<std::uint8_t, 16>& bytes) {
  Ipv6Pieces pieces{};
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return ipv6_to_text(pieces);
}

}  // namespace korvel::text
