#pragma once
// The lifetime text a credential function's `cacheWith` chain collects: an unsigned decimal number
// of seconds, with the messages of the number reader.

#include <cstdint>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::edge_functions {

// An optional "+", then one or more digits and nothing else, at most 18446744073709551615.
[[nodiscard]] Result<uint64_t> parse_cache_seconds(std::string_view text);

}  // namespace korvel::edge_functions
