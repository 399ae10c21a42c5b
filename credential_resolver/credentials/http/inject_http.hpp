#pragma once
// Resolving HTTP injection settings: headers, then the signature, then query parameters, then the
// body filters; the first failure ends it.

#include "credential_resolver/credentials/credentials.hpp"
#include "types/filter.hpp"

namespace korvel::credential_resolver {

[[nodiscard]]
Result<void> resolve_http_inject_filters(types::AgentProxyDirectiveFiltersInjectHTTP& filters,
                                         const ResolutionInputs& inputs, const caching::CollectedData& collected_data);

}  // namespace korvel::credential_resolver
