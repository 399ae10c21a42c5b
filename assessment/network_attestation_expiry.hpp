#pragma once
// The expiry of a network attested document, and the wall-clock instants read from remote documents.

#include <cstdint>
#include <string_view>

#include "assessment/korvel_edge/net_identity_document.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment {

// The "expiresAt" RFC 3339 date-time of the Base64 JSON `document`, in UTC.
[[nodiscard]]
Result<runtime::Clock::WallTime> net_identity_document_expires_at(const AttestedNetIdentityDocument& document);

// An RFC 3339 date-time with offset ("Z" or +hh:mm), fractions allowed; the instant saturates at
// the clock's range.
[[nodiscard]] Result<runtime::Clock::WallTime> parse_rfc3339(std::string_view text);

// 1970-01-01T00:00:00Z plus `seconds`, saturated at the clock's range.
runtime::Clock::WallTime epoch_plus_seconds(std::int64_t seconds);

}  // namespace korvel::assessment
