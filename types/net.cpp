/*
 * Reads descriptions of values to collect from an HTTP response, checks them, and then extracts
 * those values as text. JSON is first read into HttpCollectRequestUnchecked, whose fields are
 * valid one by one; http_collect_request_try_from then checks them together and picks the identity
 * or the non-identity form. An ordered chain starts with a non-identity request that reads the
 * response, and each identity request after it reads the text produced by the step before.
 * Collected values are written out as JSON with the location and path recovered by the reverse
 * conversion.
 */
#include "types/net.hpp"

#include <array>

#include "support/debug/debug.hpp"
#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"
#include "types/aws.hpp"

namespace korvel::types {

// Splits at dots and refuses empty pieces, so "", ".a", "a." and "a..b" all fail. For "a.b" the
// first round takes "a" and sets at to 2, and the second finds no dot and takes "b". There is no
// escape, so a key that contains a dot cannot be addressed.
Result<HttpPath> http_path_try_from(std::string text) {
  HttpPath path;
  std::size_t at = 0;
  for (;;) {
    // After a trailing dot, at equals the text's length. find then returns npos and substr yields
    // an empty piece without throwing, which the next check turns into the error.
    std::size_t dot = text.find('.', at);
    std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (piece.empty())
      return fail("HttpPaths must not contain empty segments, but the provided path is '" + text + "'");
    path.segments.push_back(std::move(piece));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return path;
}

// Reverses http_path_try_from as long as no segment contains a dot itself.
std::string http_path_display(const HttpPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.segments.size(); ++i) {
    if (i) out.push_back('.');
    out += path.segments[i];
  }
  return out;
}

Result<KeyValuePair> key_value_pair_try_from(std::map<std::string, std::string> map) {
  if (map.size() != 1)
    return fail("Key value object must have exactly one key-value pair, but it has " + std::to_string(map.size()));
  // Keys of a std::map are const, so the key is copied while the value can be moved out.
  auto& [k, v] = *map.begin();
  return KeyValuePair{k, std::move(v)};
}

// Short names for error messages. The JSON form uses the longer names from collect_location_json,
// and the two sets are not interchangeable.
std::string_view collect_location_display(CollectLocation l) {
  switch (l) {
    case CollectLocation::Header: return "header";
    case CollectLocation::Body: return "body";
    case CollectLocation::Identity: return "identity";
  }
  // Reached only by a value outside the enumeration, since the switch covers the named ones.
  return "";
}

// These strings have to stay equal to kLocations, or written data would no longer be readable by
// deserialize_collect_location.
std::string_view collect_location_json(CollectLocation l) {
  switch (l) {
    case CollectLocation::Header: return "http.header";
    case CollectLocation::Body: return "http.body";
    case CollectLocation::Identity: return "http.identity";
  }
  return "";
}

std::string_view data_format_display(DataFormat f) {
  switch (f) {
    case DataFormat::Text: return "text";
    case DataFormat::Json: return "json";
    case DataFormat::AwsSignatureV4AccessKeyId: return "aws.signature.v4.accessKeyId";
  }
  return "";
}

// Checks the combination of type, format and path, which the field readers cannot do. A header
// goes with text or the AWS signature format, a body or identity with json. The results no longer
// store the format, since their kind implies it.
Result<HttpCollectRequest> http_collect_request_try_from(HttpCollectRequestUnchecked u) {
  using K = NonIdentityHttpCollectRequest::Kind;
  // A path read from JSON has at least one segment, so this catches requests built in code.
  if (u.path.segments.empty()) return fail("Non-empty path to data required for valid HTTP collect requests");
  switch (u.type) {
    case CollectLocation::Header: {
      // A header name is one segment. A name such as "x.y" has been split into two by now and is
      // refused.
      if (u.path.segments.size() > 1)
        return fail("Expected a single segment for HTTP " + std::string(collect_location_display(u.type)) +
                    " collect request, but provided path was " + http_path_display(u.path));
      // With json excluded here, two formats remain, and the choice of kind below relies on that:
      // whatever is not text is taken as the AWS format.
      if (u.format == DataFormat::Json)
        return fail("Header collect requests must have a text or aws sigv4 format, but provided format was " +
                    std::string(data_format_display(u.format)));
      NonIdentityHttpCollectRequest r;
      r.kind = u.format == DataFormat::Text ? K::HeaderAsText : K::HeaderAsAWSSignatureV4AccessKeyId;
      // There is exactly one segment at this point, so joining the path returns the bare header
      // name.
      r.header_name = http_path_display(u.path);
      return HttpCollectRequest{std::move(r)};
    }
    case CollectLocation::Body: {
      if (u.format != DataFormat::Json)
        return fail("Body collect requests must have a json format, but provided format was " +
                    std::string(data_format_display(u.format)));
      NonIdentityHttpCollectRequest r;
      r.kind = K::BodyAsJson;
      r.path = std::move(u.path);
      return HttpCollectRequest{std::move(r)};
    }
    case CollectLocation::Identity:
      if (u.format != DataFormat::Json)
        return fail("Identity collect requests must have a json format, but provided format was " +
                    std::string(data_format_display(u.format)));
      return HttpCollectRequest{IdentityHttpCollectRequest{std::move(u.path)}};
  }
  return fail("Non-empty path to data required for valid HTTP collect requests");
}

// Narrows a checked request to the identity form by copying it out. Alternative 0 of the variant
// is the identity one and alternative 1 the other, so the order in the variant's declaration
// matters here. On a mismatch the message shows the whole request.
Result<IdentityHttpCollectRequest> identity_collect_request_try_from(const HttpCollectRequest& request) {
  if (request.is_identity()) return std::get<0>(request.request);
  return fail("Expected an identity HTTP collect request, found " + http_collect_request_display(request));
}

Result<NonIdentityHttpCollectRequest> non_identity_collect_request_try_from(const HttpCollectRequest& request) {
  if (!request.is_identity()) return std::get<1>(request.request);
  return fail("Expected a non-identity HTTP collect request, found " + http_collect_request_display(request));
}

// Reverse of http_collect_request_try_from: the format comes back from the kind, and a header name
// becomes a path of one segment. A new kind needs a case in both functions to survive the round
// trip.
HttpCollectRequestUnchecked http_collect_request_to_unchecked(const HttpCollectRequest& request) {
  using K = NonIdentityHttpCollectRequest::Kind;
  if (request.is_identity())
    return HttpCollectRequestUnchecked{CollectLocation::Identity, DataFormat::Json, std::get<0>(request.request).path};
  const auto& r = std::get<1>(request.request);
  switch (r.kind) {
    case K::HeaderAsText: return {CollectLocation::Header, DataFormat::Text, HttpPath{{r.header_name}}};
    case K::BodyAsJson: return {CollectLocation::Body, DataFormat::Json, r.path};
    case K::HeaderAsAWSSignatureV4AccessKeyId:
      return {CollectLocation::Header, DataFormat::AwsSignatureV4AccessKeyId, HttpPath{{r.header_name}}};
  }
  return {};
}

// Goes through the unchecked form to get location and path in one uniform shape for every kind of
// request. An absent value is kept as such and later becomes JSON null.
CollectedHttpData collected_http_data_new(const HttpCollectRequest& request, std::optional<std::string> value) {
  auto u = http_collect_request_to_unchecked(request);
  return CollectedHttpData{u.type, std::move(u.path), std::move(value)};
}

namespace {

debug::Node path_node(const HttpPath& path) {
  std::vector<debug::Node> segments;
  for (const auto& s : path.segments) segments.push_back(debug::str(s));
  return debug::Node::record("HttpPath", {{"segments", debug::Node::list(std::move(segments))}});
}

// Shared by both display functions, so a non-identity request looks the same on its own and
// wrapped inside the general request.
debug::Node non_identity_node(const NonIdentityHttpCollectRequest& r) {
  using K = NonIdentityHttpCollectRequest::Kind;
  switch (r.kind) {
    case K::HeaderAsText: return debug::Node::tuple("HeaderAsText", {debug::str(r.header_name)});
    case K::BodyAsJson: return debug::Node::tuple("BodyAsJson", {path_node(r.path)});
    case K::HeaderAsAWSSignatureV4AccessKeyId:
      return debug::Node::tuple("HeaderAsAWSSignatureV4AccessKeyId", {debug::str(r.header_name)});
  }
  return debug::Node::raw("");
}

}  // namespace

// The output nests the variant's name, then the kind, then its data, for example NonIdentity
// around BodyAsJson around HttpPath. IdentityAsJson is written by hand here because the identity
// request has no kind field to derive it from.
std::string http_collect_request_display(const HttpCollectRequest& request) {
  if (request.is_identity())
    return debug::Node::tuple("Identity",
                              {debug::Node::tuple("IdentityAsJson", {path_node(std::get<0>(request.request).path)})})
        .pretty();
  return debug::Node::tuple("NonIdentity", {non_identity_node(std::get<1>(request.request))}).pretty();
}

std::string non_identity_collect_request_display(const NonIdentityHttpCollectRequest& request) {
  return non_identity_node(request).pretty();
}

nlohmann::json collected_http_data_to_json(const CollectedHttpData& data) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = std::string(collect_location_json(data.location));
  j["path"] = http_path_display(data.path);
  // The key is written even without a value, so a reader can tell that a request was made and
  // found nothing.
  j["value"] = data.value ? nlohmann::json(*data.value) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json collected_http_data_list_to_json(const std::vector<CollectedHttpData>& data) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json a = nlohmann::json::array();
  for (const auto& d : data) a.push_back(collected_http_data_to_json(d));
  return a;
}

// --- JSON forms -----------------------------------------------------------------------------------

namespace {
// The position in this table is cast straight to CollectLocation, and kFormats is used the same
// way for DataFormat. The order must follow the enumerators, or a valid name would silently select
// another value.
constexpr std::string_view kLocations[] = {"http.header", "http.body", "http.identity"};
constexpr std::string_view kFormats[] = {"text", "json", "aws.signature.v4.accessKeyId"};
constexpr std::string_view kUncheckedName = "struct HttpCollectRequestUnchecked";

// Carries a plain Result into the reader's result type. Just the message text crosses over on
// failure.
template <typename T>
json::Read<T> lift(Result<T> r) {
  if (!r) return json::read_fail(r.error().message());
  return std::move(*r);
}

// The rows fill the fields of u as the record is read, so u must stay alive and in place until
// reading has finished.
std::array<json::Row, 3> unchecked_rows(HttpCollectRequestUnchecked& u) {
  return {json::required("type", u.type, deserialize_collect_location),
          json::required("format", u.format, deserialize_data_format),
          json::required("path", u.path, deserialize_http_path)};
}

// Two checks in a row: the fields must form a valid request, and it must be of the non-identity
// form. A type of "http.identity" with format json passes the first and fails the second.
json::Read<NonIdentityHttpCollectRequest> non_identity_from(HttpCollectRequestUnchecked u) {
  auto r = http_collect_request_try_from(std::move(u));
  if (!r) return json::read_fail(r.error().message());
  return lift(non_identity_collect_request_try_from(*r));
}

json::Read<IdentityHttpCollectRequest> identity_from(HttpCollectRequestUnchecked u) {
  auto r = http_collect_request_try_from(std::move(u));
  if (!r) return json::read_fail(r.error().message());
  return lift(identity_collect_request_try_from(*r));
}
}  // namespace

// The syntax is checked while the field is read, so the later combination check can take the
// segments as non-empty.
json::Read<HttpPath> deserialize_http_path(json::Deserializer& d) {
  auto s = d.string("a string");
  if (!s) return json::read_fail(std::move(s).error());
  return lift(http_path_try_from(std::move(*s)));
}

json::Read<KeyValuePair> deserialize_key_value_pair(json::Deserializer& d) {
  auto m = json::read_string_map(d);
  if (!m) return json::read_fail(std::move(m).error());
  return lift(key_value_pair_try_from(std::move(*m)));
}

json::Read<std::vector<KeyValuePair>> deserialize_key_value_pairs(json::Deserializer& d) {
  return json::read_vec<KeyValuePair>(d, deserialize_key_value_pair);
}

json::Read<CollectLocation> deserialize_collect_location(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kLocations);
  if (!i) return json::read_fail(std::move(i).error());
  return static_cast<CollectLocation>(*i);
}

json::Read<DataFormat> deserialize_data_format(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kFormats);
  if (!i) return json::read_fail(std::move(i).error());
  return static_cast<DataFormat>(*i);
}

// Checks the fields singly. Callers have to run the result through non_identity_from or
// identity_from before using it.
json::Read<HttpCollectRequestUnchecked> deserialize_http_collect_request_unchecked(json::Deserializer& d) {
  HttpCollectRequestUnchecked u;
  auto r = json::read_record(d, kUncheckedName, unchecked_rows(u));
  if (!r) return json::read_fail(std::move(r).error());
  return u;
}

json::Read<NonIdentityHttpCollectRequest> deserialize_non_identity_collect_request(json::Deserializer& d) {
  auto u = deserialize_http_collect_request_unchecked(d);
  if (!u) return json::read_fail(std::move(u).error());
  return non_identity_from(std::move(*u));
}

json::Read<IdentityHttpCollectRequest> deserialize_identity_collect_request(json::Deserializer& d) {
  auto u = deserialize_http_collect_request_unchecked(d);
  if (!u) return json::read_fail(std::move(u).error());
  return identity_from(std::move(*u));
}

// Accepts one request object, which becomes the base with no refinements, or a non-empty list. In
// a list the first element must be non-identity, because it reads the response, and the later ones
// must be identity, because they read the previous result.
json::Read<OrderedRequestChain> deserialize_ordered_request_chain(json::Deserializer& d) {
  OrderedRequestChain chain;
  // Both callbacks write into chain by reference. It is returned only on success, so a partly
  // filled chain does not get out.
  auto r = d.compound(
      "either a single HttpCollectRequest or a list of HttpCollectRequests",
      [&](json::SeqAccess& s) -> json::Read<void> {
        auto more = s.next();
        if (!more) return json::read_fail(std::move(more).error());
        // An empty list has no base request, and collecting cannot start without one.
        if (!*more) return json::read_fail("Lists of HttpCollectRequest must be non-empty");
        auto base = deserialize_non_identity_collect_request(s.element());
        if (!base) return json::read_fail("Failed to deserialize base request: " + base.error().message());
        chain.base = std::move(*base);
        for (;;) {
          auto again = s.next();
          if (!again) return json::read_fail(std::move(again).error());
          if (!*again) return {};
          auto refinement = deserialize_identity_collect_request(s.element());
          if (!refinement)
            return json::read_fail("Failed to deserialize refinement request: " + refinement.error().message());
          // List order is kept, since it is the order in which refinements are applied.
          chain.refinements.push_back(std::move(*refinement));
        }
      },
      [&](json::MapAccess& m) -> json::Read<void> {
        HttpCollectRequestUnchecked u;
        // compound has already opened the object, so the record is read from the map access at
        // hand instead of through deserialize_http_collect_request_unchecked, which needs a
        // deserializer.
        auto rec = json::visit_record_map(m, unchecked_rows(u));
        if (!rec) return rec;
        auto base = non_identity_from(std::move(u));
        if (!base) return json::read_fail(std::move(base).error());
        chain.base = std::move(*base);
        return {};
      });
  if (!r) return json::read_fail(std::move(r).error());
  return chain;
}

// --- collecting from a response ---------------------------------------------------------------------

namespace {
// Allows tabs and printable ASCII, 0x20 to 0x7E. Bytes from 0x80 up are refused, so a UTF-8 value
// with an accented letter is not taken as text. An empty value passes.
bool is_text_header_value(std::string_view v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

Result<std::string> header_text(const std::string& name, const CollectableResponse& response) {
  // An invalid name skips the lookup and ends in the same "not found" message as a header that is
  // absent.
  const http::Header* h = http::is_valid_header_name(name) ? http::find_header(response.headers, name) : nullptr;
  if (!h) return fail("Header " + name + " not found in response");
  if (!is_text_header_value(h->value))
    return fail("Error converting header " + name + " to string: failed to convert header to a str");
  return h->value;
}
}  // namespace

// Feeds the text of each step into the next and stops at the first failure. With the body
// {"a":"{\"b\":1}"}, base path a yields the text {"b":1}, and a refinement with path b then yields
// 1. Without refinements the base text is the result.
Result<std::string> collect_ordered_request_chain(const OrderedRequestChain& chain, const CollectableResponse& response) {
  auto text = collect_from_response(chain.base, response);
  if (!text) return fail("Error processing first request in ordered request chain: " + text.error().message());
  for (const auto& refinement : chain.refinements) {
    // The previous result has to parse as JSON. A plain word from a header or a string field fails
    // here if a refinement follows.
    auto next = collect_json_path_from_text(refinement.path, *text);
    if (!next)
      return fail("Error collecting path " + http_path_display(refinement.path) +
                  " from JSON body: " + next.error().message());
    // The call above has finished with the old text and next owns its own string, so the old one
    // can be replaced.
    text = std::move(next);
  }
  return text;
}

Result<std::string> collect_from_response(const NonIdentityHttpCollectRequest& request,
                                          const CollectableResponse& response) {
  using K = NonIdentityHttpCollectRequest::Kind;
  switch (request.kind) {
    case K::HeaderAsText: return header_text(request.header_name, response);
    case K::HeaderAsAWSSignatureV4AccessKeyId: {
      auto v = header_text(request.header_name, response);
      if (!v) return v;
      // Errors from the extraction pass through unchanged, whereas body errors below get the path
      // added to them.
      return extract_sigv4_access_key_id(*v);
    }
    case K::BodyAsJson: {
      auto v = collect_json_path_from_text(request.path, response.body);
      if (!v)
        return fail("Error collecting path " + http_path_display(request.path) +
                    " from JSON body: " + v.error().message());
      return v;
    }
  }
  return fail("unknown collect request");
}

// Reports broken JSON and a missing path with different messages. The document is parsed anew on
// each call, so every refinement in a chain costs one parse.
Result<std::string> collect_json_path_from_text(const HttpPath& path, std::string_view text) {
  auto doc = json::parse_content(text);
  if (!doc) return fail("Couldn't parse JSON string: " + doc.error().text());
  // The converted document is a temporary, which is fine because the result is a string of its own
  // and does not point into it.
  auto found = json_value_at_path_text(doc->to_json(), path);
  if (!found) return fail("Couldn't find " + http_path_display(path) + " in JSON");
  return std::move(*found);
}

std::optional<std::string> json_value_at_path_text(const nlohmann::json& value, const HttpPath& path) {
  const nlohmann::json* cur = &value;
  for (const auto& segment : path.segments) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(segment);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  // A null counts as not found, so callers get the same error as for a missing key.
  if (cur->is_null()) return std::nullopt;
  // A string is returned without its quotes, which lets a refinement parse JSON held inside it.
  // Other values come back as compact JSON: 5 as the text 5, an object as its full text.
  if (cur->is_string()) return cur->get<std::string>();
  return json::write_compact(*cur);
}

}  // namespace korvel::types
