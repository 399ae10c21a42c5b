#pragma once
// Edge-function definitions: credential functions (an HTTP request and response queries) and
// encode functions (Base64 of a template), with the request parts a credential function sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"
#include "support/json/reader.hpp"
#include "types/filter.hpp"
#include "types/net.hpp"

namespace korvel::types {

// --- request parts ----------------------------------------------------------------------------------

enum class HttpMethod { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH };

// "GET", ..., "PATCH"
std::string_view http_method_name(HttpMethod m);
// The exact upper-case name; an unlisted one fails with the reader's unknown-variant message.
[[nodiscard]] Result<HttpMethod> http_method_from_str(std::string_view name);

struct HttpBodyTemplate {
  enum class Kind { Json, UnicodeText };
  Kind kind = Kind::Json;
  nlohmann::json json;  // Json: any JSON value, null included
  std::string text;     // UnicodeText
  friend bool operator==(const HttpBodyTemplate&, const HttpBodyTemplate&) = default;
};

struct HttpRequestFunctionParts {
  HttpMethod method = HttpMethod::GET;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  bool tls = false;
  std::uint64_t timeout_connect = 0;  // seconds
  std::uint64_t timeout = 0;          // seconds
  std::vector<KeyValuePair> headers;
  std::vector<KeyValuePair> query_params;
  std::optional<HttpBodyTemplate> body_template;  // key "template"
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters;
  friend bool operator==(const HttpRequestFunctionParts&, const HttpRequestFunctionParts&) = default;
};

[[nodiscard]] json::Read<HttpMethod> deserialize_http_method(json::Deserializer& d);
[[nodiscard]] json::Read<HttpBodyTemplate> deserialize_http_body_template(json::Deserializer& d);
[[nodiscard]] json::Read<HttpRequestFunctionParts> deserialize_http_request_function_parts(json::Deserializer& d);

// --- credential function ------------------------------------------------------------------------------

struct ResponseQueryUnchecked {
  std::string field_template;
  std::optional<OrderedRequestChain> value_collect;
  std::optional<OrderedRequestChain> value_collect_multi;
  std::optional<OrderedRequestChain> cache_with;
  std::optional<std::uint64_t> cache_duration;
};

struct ResponseQueryCache {
  enum class Kind { CacheWith, CacheDuration };
  Kind kind = Kind::CacheDuration;
  OrderedRequestChain cache_with;
  std::uint64_t cache_duration = 0;  // seconds
  friend bool operator==(const ResponseQueryCache&, const ResponseQueryCache&) = default;
};

struct ResponseQuery {
  OrderedRequestChain value_collect;
  ResponseQueryCache cache;
  std::string field_template;
  friend bool operator==(const ResponseQuery&, const ResponseQuery&) = default;
};

[[nodiscard]] Result<ResponseQuery> response_query_try_from(ResponseQueryUnchecked unchecked);

struct CredentialFunction {
  HttpRequestFunctionParts http_request;
  std::vector<ResponseQuery> response_query;
  friend bool operator==(const CredentialFunction&, const CredentialFunction&) = default;
};

// "credential function to {host}:{port}"
std::string credential_function_display(const CredentialFunction& f);
[[nodiscard]] json::Read<ResponseQuery> deserialize_response_query(json::Deserializer& d);
[[nodiscard]] json::Read<CredentialFunction> deserialize_credential_function(json::Deserializer& d);

// --- encode function and edge functions ---------------------------------------------------------------

enum class Encoding { Base64 };

// "Base64"
std::string_view encoding_display(Encoding e);
// Standard Base64 with padding of the text's bytes.
std::string encode(Encoding e, std::string_view text);

struct EncodeFunction {
  Encoding encoding = Encoding::Base64;
  std::string input;           // a template; may hold credential references
  std::string field_template;  // the output's name as a reference, such as $PROXY_OUT
  std::uint64_t cache_duration = 0;  // seconds
  friend bool operator==(const EncodeFunction&, const EncodeFunction&) = default;
};

// "encode function to encode {input} as {encoding}, cache as {fieldTemplate} for {cacheDuration}s"
std::string encode_function_display(const EncodeFunction& f);

struct EdgeFunction {
  std::variant<CredentialFunction, EncodeFunction> function;
  bool is_credential() const { return function.index() == 0; }
  const CredentialFunction& credential() const { return std::get<0>(function); }
  const EncodeFunction& encode() const { return std::get<1>(function); }
  friend bool operator==(const EdgeFunction&, const EdgeFunction&) = default;
};

// The text form of the held function.
std::string edge_function_display(const EdgeFunction& f);

[[nodiscard]] json::Read<EncodeFunction> deserialize_encode_function(json::Deserializer& d);
// One element of a directive's edge-function list, at the reader's position.
[[nodiscard]] json::Read<EdgeFunction> deserialize_edge_function(json::Deserializer& d);

}  // namespace korvel::types
