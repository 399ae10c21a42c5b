/*
 * Reads a reply's lifetime in stages: a check for printable text, a cut down to the characters
 * after the marker, then a bounded decimal parse, with nullopt from whichever stage fails.
 */
#include "controlplane/reply_lifetime.hpp"

#include <string_view>

namespace korvel::controlplane {

std::optional<std::uint32_t> ttl_from_cache_control(const grpc::Metadata& metadata) {
  const std::string* value = metadata.get("cache-control");
  if (value == nullptr) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  static constexpr std::string_view kMaxAge = "max-age=";
  const std::string_view v(*value);
  const auto first = v.find(kMaxAge);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = v.substr(first + kMaxAge.size());
  // A repeated marker also ends the number: "max-age=5max-age=7" reads as 5.
  piece = piece.substr(0, piece.find(kMaxAge));
  piece = piece.substr(0, piece.find(','));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n below 2^32, so the next n * 10 + 9 fits in 64 bits;
    // 4294967295 passes and 4294967296 gives nullopt.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace korvel::controlplane
