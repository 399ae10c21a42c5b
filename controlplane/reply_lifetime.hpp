#pragma once
// The lifetime of a control-plane reply, from its "cache-control" metadata.

#include <cstdint>
#include <optional>

#include "support/grpc/metadata.hpp"

namespace korvel::controlplane {

// Seconds from the "max-age=" of the first "cache-control" value (also inside "s-max-age="), read
// as an unsigned 32-bit decimal with an optional "+"; none when absent or unreadable.
std::optional<std::uint32_t> ttl_from_cache_control(const grpc::Metadata& metadata);

}  // namespace korvel::controlplane
