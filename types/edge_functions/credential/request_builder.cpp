/*
 * Turns the parts of a credential function into an HTTP request on a client made just for it, and
 * edits name/value lists with injection filters. The client comes first, since the request is
 * created from it; URL, headers, query pairs and body follow in that order, and both objects are
 * handed back together. A bad URL or header does not end the build here but surfaces when the
 * caller finishes the request.
 */
#include "types/edge_functions/credential/request_builder.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include "support/json/writer.hpp"

namespace korvel::types {
namespace {

// Full Unicode lower-case mapping (root locale).
std::string unicode_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

template <typename Filter>
void apply_filter(const Filter& filter, std::vector<KeyValuePair>& pairs) {
  const std::string name = unicode_lower(filter.name);
  // Erasing before appending keeps the new pair from removing itself. With k=1, K=2, o=3 and a
  // replace filter k=new, the list becomes o=3, k=new.
  std::erase_if(pairs, [&](const KeyValuePair& p) { return unicode_lower(p.key) == name; });
  if (filter.action == InjectAction::Replace) pairs.push_back(KeyValuePair{filter.name, filter.value});
}

std::string_view protocol_kind(InjectProtocol p) {
  switch (p) {
    case InjectProtocol::kHttp: return "HTTP";
    case InjectProtocol::kPostgres: return "Postgres";
    case InjectProtocol::kRedshift: return "Redshift";
    case InjectProtocol::kMysql: return "MySQL";
    case InjectProtocol::kRedis: return "Redis";
    case InjectProtocol::kSnowflake: return "Snowflake";
    case InjectProtocol::kOracleDatabase: return "Oracle Database";
  }
  // Reached only by a value outside the enumeration, which a cast from an integer can produce.
  return "";
}

}  // namespace

Result<CredentialHttpRequest> build_credential_http_request(const HttpRequestFunctionParts& parts) {
  http::ClientOptions options;
  // Whole seconds; zero is a zero-second time-out.
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(parts.timeout_connect, 1ull << 40)));
  // The cap is applied before the conversion: 2^40 seconds times 1000 still fits a signed 64-bit
  // count, while an uncapped u64 could overflow it.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(parts.timeout, 1ull << 40)));
  Result<http::Client> client = http::Client::create(options);
  if (!client) return fail(std::move(client).error());

  // Nothing is put between port and path, so a path has to bring its own leading slash.
  const std::string url = fmt::format("{}://{}:{}{}", parts.tls ? "https" : "http", parts.host, parts.port,
                                      parts.path.value_or(""));
  http::RequestBuilder request = client->request(std::string(http_method_name(parts.method)), url);
  for (const KeyValuePair& h : parts.headers) request.header(h.key, h.value);
  for (const KeyValuePair& q : parts.query_params) request.query(q.key, q.value);
  if (parts.body_template) {
    if (parts.body_template->kind == HttpBodyTemplate::Kind::UnicodeText) {
      request.body(parts.body_template->text);
    } else {
      // Tested after the given headers are in, so a content type among them wins.
      if (!request.has_header("content-type")) request.header("Content-Type", "application/json");
      request.body(json::write_compact(parts.body_template->json));
    }
  }
  return CredentialHttpRequest{std::move(*client), std::move(request)};
}

void apply_filter_to_pairs(const HeaderFilter& filter, std::vector<KeyValuePair>& pairs) { apply_filter(filter, pairs); }
void apply_filter_to_pairs(const QueryParamFilter& filter, std::vector<KeyValuePair>& pairs) {
  apply_filter(filter, pairs);
}

Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> http_inject_filters_from_resolution(
    InjectProtocol protocol, std::optional<AgentProxyDirectiveFiltersInjectHTTP> http) {
  // HTTP without settings also falls through to the failure, with kind HTTP.
  if (protocol == InjectProtocol::kHttp && http) return http;
  return fail(fmt::format("Expected HTTP inject filters from variable resolution but got {} filters",
                          protocol_kind(protocol)));
}

}  // namespace korvel::types
