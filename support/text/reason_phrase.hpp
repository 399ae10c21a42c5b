#pragma once
// Standard reason phrases of HTTP status codes (IANA registry).

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::text {

// The phrase of a registered code ("Not Found" for 404), or nullopt.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

}  // namespace korvel::text
