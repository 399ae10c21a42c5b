#include "edge_functions/cache_time.hpp"

#include <cstdint>
#include <limits>

namespace korvel::edge_functions {

Result<uint64_t> parse_cache_seconds(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Digit by digit, so the first fault met decides the message, as the number reader does.
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const uint64_t d = uint64_t(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace korvel::edge_functions
