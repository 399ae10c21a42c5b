#pragma once
// HTTP paths, key-value pairs, collection requests and ordered request chains, and collecting a
// value out of an HTTP response with them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"
#include "support/http/headers.hpp"
#include "support/http/response.hpp"
#include "support/json/reader.hpp"

namespace korvel::types {

// A dotted JSON path: at least one segment, none empty, none holding '.'.
struct HttpPath {
  std::vector<std::string> segments;
  friend bool operator==(const HttpPath&, const HttpPath&) = default;
};

[[nodiscard]] Result<HttpPath> http_path_try_from(std::string text);
// The segments joined with '.'.
std::string http_path_display(const HttpPath& path);

struct KeyValuePair {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValuePair&, const KeyValuePair&) = default;
};

[[nodiscard]] Result<KeyValuePair> key_value_pair_try_from(std::map<std::string, std::string> map);

enum class CollectLocation { Header, Body, Identity };
enum class DataFormat { Text, Json, AwsSignatureV4AccessKeyId };

// "header", "body", "identity"
std::string_view collect_location_display(CollectLocation l);
// "http.header", "http.body", "http.identity"
std::string_view collect_location_json(CollectLocation l);
// "text", "json", "aws.signature.v4.accessKeyId"
std::string_view data_format_display(DataFormat f);

struct HttpCollectRequestUnchecked {
  CollectLocation type = CollectLocation::Header;
  DataFormat format = DataFormat::Text;
  HttpPath path;
  friend bool operator==(const HttpCollectRequestUnchecked&, const HttpCollectRequestUnchecked&) = default;
};

struct NonIdentityHttpCollectRequest {
  enum class Kind { HeaderAsText, BodyAsJson, HeaderAsAWSSignatureV4AccessKeyId };
  Kind kind = Kind::HeaderAsText;
  std::string header_name;  // the header alternatives
  HttpPath path;            // BodyAsJson
  friend bool operator==(const NonIdentityHttpCollectRequest&, const NonIdentityHttpCollectRequest&) = default;
};

// The single alternative IdentityAsJson.
struct IdentityHttpCollectRequest {
  HttpPath path;
  friend bool operator==(const IdentityHttpCollectRequest&, const IdentityHttpCollectRequest&) = default;
};

struct HttpCollectRequest {
  std::variant<IdentityHttpCollectRequest, NonIdentityHttpCollectRequest> request;
  bool is_identity() const { return request.index() == 0; }
  friend bool operator==(const HttpCollectRequest&, const HttpCollectRequest&) = default;
};

struct OrderedRequestChain {
  NonIdentityHttpCollectRequest base;
  std::vector<IdentityHttpCollectRequest> refinements;
  friend bool operator==(const OrderedRequestChain&, const OrderedRequestChain&) = default;
};

struct CollectedHttpData {
  CollectLocation location = CollectLocation::Header;
  HttpPath path;
  std::optional<std::string> value;
  friend bool operator==(const CollectedHttpData&, const CollectedHttpData&) = default;
};

[[nodiscard]] Result<HttpCollectRequest> http_collect_request_try_from(HttpCollectRequestUnchecked unchecked);
[[nodiscard]] Result<IdentityHttpCollectRequest> identity_collect_request_try_from(const HttpCollectRequest& request);
[[nodiscard]]
Result<NonIdentityHttpCollectRequest> non_identity_collect_request_try_from(const HttpCollectRequest& request);
HttpCollectRequestUnchecked http_collect_request_to_unchecked(const HttpCollectRequest& request);
CollectedHttpData collected_http_data_new(const HttpCollectRequest& request, std::optional<std::string> value);

// The multi-line dumps ("Identity(\n    IdentityAsJson(\n ...").
std::string http_collect_request_display(const HttpCollectRequest& request);
std::string non_identity_collect_request_display(const NonIdentityHttpCollectRequest& request);

// {"path": "a.b", "type": "http.body", "value": "v" or null}
nlohmann::json collected_http_data_to_json(const CollectedHttpData& data);
nlohmann::json collected_http_data_list_to_json(const std::vector<CollectedHttpData>& data);

// JSON forms
[[nodiscard]] json::Read<HttpPath> deserialize_http_path(json::Deserializer& d);
[[nodiscard]] json::Read<KeyValuePair> deserialize_key_value_pair(json::Deserializer& d);
[[nodiscard]] json::Read<std::vector<KeyValuePair>> deserialize_key_value_pairs(json::Deserializer& d);
[[nodiscard]] json::Read<CollectLocation> deserialize_collect_location(json::Deserializer& d);
[[nodiscard]] json::Read<DataFormat> deserialize_data_format(json::Deserializer& d);
[[nodiscard]] json::Read<HttpCollectRequestUnchecked> deserialize_http_collect_request_unchecked(json::Deserializer& d);
[[nodiscard]] json::Read<NonIdentityHttpCollectRequest> deserialize_non_identity_collect_request(json::Deserializer& d);
[[nodiscard]] json::Read<IdentityHttpCollectRequest> deserialize_identity_collect_request(json::Deserializer& d);
[[nodiscard]] json::Read<OrderedRequestChain> deserialize_ordered_request_chain(json::Deserializer& d);

// --- collecting from a response ---------------------------------------------------------------------

struct CollectableResponse {
  http::HeaderList headers;  // names compared without regard to case; repeats in arrival order
  std::string body;
};

// The headers of a reply and its body decoded as text.
inline CollectableResponse collectable_response(const http::Response& r) { return {r.headers, r.text()}; }

[[nodiscard]]
Result<std::string> collect_ordered_request_chain(const OrderedRequestChain& chain, const CollectableResponse& response);
[[nodiscard]]
Result<std::string> collect_from_response(const NonIdentityHttpCollectRequest& request,
                                          const CollectableResponse& response);
[[nodiscard]] Result<std::string> collect_json_path_from_text(const HttpPath& path, std::string_view text);
// A string's content, or the compact text of any other value; none for null or a missing member.
std::optional<std::string> json_value_at_path_text(const nlohmann::json& value, const HttpPath& path);

}  // namespace korvel::types
