#pragma once
// IPv6 address text: the URL Standard's parser and the RFC 5952 canonical form
// (lower-case hex, the first longest run of two or more zero pieces as "::", never dotted).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// Parses an address without brackets ("::1", "1:2::3", "::ffff:1.2.3.4"); nullopt when invalid.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view text);

std::string ipv6_to_text(const Ipv6Pieces& pieces);
// From the 16 bytes in network order.
std::string ipv6_bytes_to_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace korvel::text
