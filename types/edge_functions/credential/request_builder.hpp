#pragma once
// Building a credential function's HTTP request: the injection settings that variable
// resolution gives back, the header and query-parameter filters on name/value lists, and the
// request on a client of its own.

#include <optional>
#include <variant>
#include <vector>

#include "support/error/error.hpp"
#include "support/http/request_builder.hpp"
#include "types/edge_functions/credential.hpp"
#include "types/filter.hpp"
#include "types/net.hpp"

namespace korvel::types {

// The new client together with the request under construction (or the first error met building it).
struct CredentialHttpRequest {
  http::Client client;
  http::RequestBuilder request;
};

// A new client with the function's two time-outs and, on it, the function's request.
// Fails only when the client cannot be created; build errors stay in `request`.
[[nodiscard]] Result<CredentialHttpRequest> build_credential_http_request(const HttpRequestFunctionParts& parts);

// Removes every pair whose key equals the filter's name under full Unicode lower-casing, then
// appends name=value for a replace filter.
void apply_filter_to_pairs(const HeaderFilter& filter, std::vector<KeyValuePair>& pairs);
void apply_filter_to_pairs(const QueryParamFilter& filter, std::vector<KeyValuePair>& pairs);

// The protocols of injection settings, in their declaration order.
enum class InjectProtocol { kHttp, kPostgres, kRedshift, kMysql, kRedis, kSnowflake, kOracleDatabase };

// Takes resolved injection settings back to HTTP settings: absent settings give none, protocol http
// gives its settings, any other (snowflake too) fails with "Expected HTTP inject filters from
// variable resolution but got {kind} filters".
[[nodiscard]]
Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> http_inject_filters_from_resolution(
    InjectProtocol protocol, std::optional<AgentProxyDirectiveFiltersInjectHTTP> http);

// The same on the directive model's injection settings (a `protocol` enumeration in the order above
// and a `settings` variant), which this component cannot name.
template <typename Inject>
[[nodiscard]]
Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> http_inject_filters_from_resolution(
    std::optional<Inject> resolved) {
  if (!resolved) return std::optional<AgentProxyDirectiveFiltersInjectHTTP>();
  const auto protocol = static_cast<InjectProtocol>(static_cast<int>(resolved->protocol));
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http;
  if (auto* settings = std::get_if<AgentProxyDirectiveFiltersInjectHTTP>(&resolved->settings)) {
    http = std::move(*settings);
  }
  return http_inject_filters_from_resolution(protocol, std::move(http));
}

}  // namespace korvel::types
