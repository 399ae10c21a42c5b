/*
 * Fills HTTP injection settings in place, handing each filter list to its own short-lived resolver
 * that refers straight into the caller's settings. A failure therefore leaves the groups handled
 * before it already filled.
 */
#include "credential_resolver/credentials/http/inject_http.hpp"

#include "credential_resolver/credentials/http/filters.hpp"
#include "credential_resolver/credentials/http/signature.hpp"

namespace korvel::credential_resolver {

Result<void> resolve_http_inject_filters(types::AgentProxyDirectiveFiltersInjectHTTP& filters,
                                         const ResolutionInputs& inputs, const caching::CollectedData& collected_data) {
  HeaderFiltersResolver headers(filters.headers);
  if (auto r = resolve_variables(headers, inputs, collected_data); !r) return r;
  // Settings without a signature skip this step; the signature is no filter list, so it has its
  // own resolution.
  if (filters.signature) {
    if (auto r = resolve_signature_variables(filters.signature->aws, inputs, collected_data); !r) return r;
  }
  QueryParamFiltersResolver query(filters.query_parameters);
  if (auto r = resolve_variables(query, inputs, collected_data); !r) return r;
  BodyFiltersResolver body(filters.body);
  return resolve_variables(body, inputs, collected_data);
}

}  // namespace korvel::credential_resolver
