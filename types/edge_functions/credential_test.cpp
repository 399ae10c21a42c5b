/*
 * Checks how JSON texts are read into edge functions, mostly through tables that pair an input
 * with either the display text or the exact error message. Small helpers wrap a fragment into a
 * complete edge function, so a test on request parts or on a response query states just that
 * fragment, while the reader still runs from the outer tag inward. Since the display of a
 * credential function shows only host and port, the remaining fields are checked on the objects
 * that were read.
 */
#include "types/edge_functions/credential.hpp"

#include <gtest/gtest.h>

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::types {
namespace {

// Folds success and failure into one string, which lets a table mix accepted and refused inputs.
std::string read_edge(std::string_view text) {
  auto r = json::from_text<EdgeFunction>(text, deserialize_edge_function);
  return r ? edge_function_display(*r) : r.error().message();
}

// A credential edge function around the given request parts and response queries.
std::string credential_with(const std::string& parts, const std::string& queries = "[]") {
  // Plain text joining, so a fragment may be wrong on purpose. With the default queries the
  // response list is empty and the outcome depends on the parts alone.
  return R"({"type": "credential", "data": {"httpRequest": )" + parts + R"(, "responseQuery": )" + queries + "}}";
}

// Leaves out queryParams, template and httpInjectFilters, so that parts_with can add them without
// creating a duplicate key.
const std::string kParts =
    R"({"method": "POST", "host": "10.0.0.5", "port": 8443, "path": "/token", "tls": true, "timeoutConnect": 5, "timeout": 30, "headers": [{"Accept": "application/json"}]})";

// Cuts off the closing brace and reopens the object for more keys. A key that kParts already has
// becomes a duplicate: adding method with the value get reports the duplicate field, not the
// unknown variant, because the second key is refused before its value is looked at.
std::string parts_with(const std::string& extra) {
  std::string p = kParts;
  p.pop_back();
  return p + ", " + extra + "}";
}

const char* kEncode =
    R"({"type": "encode", "encodeArgs": {"encoding": "base64", "input": "$A:$B", "fieldTemplate": "$PROXY_OUT", "cacheDuration": 300}})";

TEST(EdgeFunction, EncodeFunction) {
  const std::string text = "encode function to encode $A:$B as Base64, cache as $PROXY_OUT for 300s";
  auto r = json::from_text<EdgeFunction>(kEncode, deserialize_edge_function);
  ASSERT_TRUE(r) << r.error().text();
  // Has to hold before encode() is called, since std::get throws when the variant holds the other
  // alternative.
  ASSERT_FALSE(r->is_credential());
  EXPECT_EQ(r->encode(), (EncodeFunction{Encoding::Base64, "$A:$B", "$PROXY_OUT", 300}));
  // Compared twice, directly and through the edge function, which passes on the text of the
  // alternative it holds.
  EXPECT_EQ(encode_function_display(r->encode()), text);
  EXPECT_EQ(edge_function_display(*r), text);
  // The accepted forms come first: keys out of order with unknown ones ignored, arrays in field
  // order, and the encoding as a string or as a one-key map around null or an empty map. The
  // refused ones show the order of checks. Two empty encodeArgs objects report the missing
  // encoding, because the first value fails before the second key is seen; after a complete first
  // value, the second key is reported as a duplicate.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"encodeArgs": {"extra": [1], "cacheDuration": 300, "fieldTemplate": "$PROXY_OUT", "input": "$A:$B", "encoding": "base64"}, "type": "encode", "data": 5})",
       text},
      {R"(["encode", {"encoding": "base64", "input": "$A:$B", "fieldTemplate": "$PROXY_OUT", "cacheDuration": 300}])", text},
      {R"(["encode", ["base64", "$A:$B", "$PROXY_OUT", 300]])", text},
      {R"({"type": "encode", "encodeArgs": {"encoding": {"base64": null}, "input": "", "fieldTemplate": "$P", "cacheDuration": 0}})",
       "encode function to encode  as Base64, cache as $P for 0s"},
      {R"({"type": "encode", "encodeArgs": {"encoding": {"base64": {}}, "input": "x", "fieldTemplate": "$P", "cacheDuration": 18446744073709551615}})",
       "encode function to encode x as Base64, cache as $P for 18446744073709551615s"},
      {R"({"type": "Encode"})", "unknown variant `Encode`, expected `credential` or `encode`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": "encode", "type": "encode"})", "duplicate field `type`"},
      {R"({"encodeArgs": {}})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"("encode")", "invalid type: string \"encode\", expected internally tagged enum EdgeFunction"},
      {R"(null)", "invalid type: null, expected internally tagged enum EdgeFunction"},
      {R"({"type": "credential", "encodeArgs": {}})", "missing field `data`"},
      {R"({"type": "encode", "data": {}})", "missing field `encodeArgs`"},
      {R"({"type": "encode", "encodeArgs": ["base64", "a", "$P", 1], "encodeArgs": {}})", "duplicate field `encodeArgs`"},
      {R"({"type": "encode", "encodeArgs": {}, "encodeArgs": {}})", "missing field `encoding`"},
      {R"(["encode"])", "invalid length 0, expected struct variant EdgeFunction::Encode with 1 element"},
      {R"(["credential"])", "invalid length 0, expected struct variant EdgeFunction::Credential with 1 element"},
      {R"(["encode", ["base64", "a", "$P", 1], {}])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type": "encode", "encodeArgs": 5})", "invalid type: integer `5`, expected struct EncodeFunction"},
      {R"({"type": "encode", "encodeArgs": {"encoding": "Base64"}})", "unknown variant `Base64`, expected `base64`"},
      {R"({"type": "encode", "encodeArgs": {"encoding": 5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"type": "encode", "encodeArgs": {"encoding": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"type": "encode", "encodeArgs": {"encoding": {"base64": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"type": "encode", "encodeArgs": {"encoding": "base64", "fieldTemplate": "$P"}})", "missing field `input`"},
      {R"({"type": "encode", "encodeArgs": {"input": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type": "encode", "encodeArgs": {"input": "a", "input": "b"}})", "duplicate field `input`"},
      {R"({"type": "encode", "encodeArgs": ["base64", "a", "$P"]})",
       "invalid length 3, expected struct EncodeFunction with 4 elements"},
      {R"({"type": "encode", "encodeArgs": ["base64", "a", "$P", 1, 2]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type": "encode", "encodeArgs": {"cacheDuration": "300"}})", "invalid type: string \"300\", expected u64"},
      {R"({"type": "encode", "encodeArgs": {"cacheDuration": 300.5}})", "invalid type: floating point `300.5`, expected u64"},
      {R"({"type": "encode", "encodeArgs": {"cacheDuration": 3e2}})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"type": "encode", "encodeArgs": {"cacheDuration": 18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type": "encode", "encodeArgs": {"cacheDuration": -1}})", "invalid value: integer `-1`, expected u64"},
  };
  // The last rows mark the limits of u64. 18446744073709551615 is accepted above, while one more
  // is read as a floating point number and refused by type, as is 3e2 although it equals 300. The
  // integer -1 has an acceptable type but lies out of range, so the message says invalid value
  // instead. The input is printed with each mismatch, and the loop goes on to the next row.
  for (const auto& [in, expected] : cases) EXPECT_EQ(read_edge(in), expected) << in;
}

TEST(EdgeFunction, EncodeIsStandardBase64) {
  EXPECT_EQ(encode(Encoding::Base64, ""), "");
  EXPECT_EQ(encode(Encoding::Base64, "user:pass"), "dXNlcjpwYXNz");
  // Bytes ff fe split into the six-bit groups 63, 63 and 56, which gives two slashes, a 4 and one
  // padding sign. The slash tells the standard alphabet from the URL variant, which uses an
  // underscore there, and the bytes need not be valid UTF-8.
  EXPECT_EQ(encode(Encoding::Base64, "\xff\xfe"), "//4=");
  EXPECT_EQ(encoding_display(Encoding::Base64), "Base64");
}

TEST(CredentialFunction, RequestParts) {
  auto r = json::from_text<EdgeFunction>(credential_with(kParts), deserialize_edge_function);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->is_credential());
  const auto& p = r->credential().http_request;
  EXPECT_EQ(p.method, HttpMethod::POST);
  EXPECT_EQ(p.host, "10.0.0.5");
  EXPECT_EQ(p.port, 8443);
  // Comparing an optional with a plain value is also false when the optional is empty, so no
  // separate check for presence is needed.
  EXPECT_EQ(p.path, "/token");
  EXPECT_TRUE(p.tls);
  EXPECT_EQ(p.timeout_connect, 5u);
  EXPECT_EQ(p.timeout, 30u);
  EXPECT_EQ(p.headers, (std::vector<KeyValuePair>{{"Accept", "application/json"}}));
  // The three keys that kParts lacks become an empty list and two empty optionals. That holds for
  // absent keys; an explicit null for queryParams is refused in the table below.
  EXPECT_TRUE(p.query_params.empty());
  EXPECT_FALSE(p.body_template);
  EXPECT_FALSE(p.http_inject_filters);
  EXPECT_EQ(edge_function_display(*r), "credential function to 10.0.0.5:8443");

  // Values are checked while they are read and missing fields only afterwards, so a lone port of
  // 65536 reports its range and not the absent method. Missing fields are then reported in
  // declaration order: with method, port and timeout given, host is named first. Keys are
  // case-sensitive, and a misspelled one such as TLS is ignored, which leaves tls missing. A
  // missing path is not reported, as the row that ends in timeoutConnect shows.
  const std::pair<std::string, std::string> cases[] = {
      {parts_with(R"("method": "get")"), "duplicate field `method`"},
      {R"({"method": "get"})",
       "unknown variant `get`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `DELETE`, `CONNECT`, `OPTIONS`, `TRACE`, "
       "`PATCH`"},
      {R"({"method": {"POST": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"method": {}})", "invalid value: map, expected map with a single key"},
      {R"({"method": 5})", "invalid type: integer `5`, expected string or map"},
      {R"({"Method": "GET", "method": {"POST": {}}})", "missing field `host`"},
      {R"({"method": "GET", "port": 1, "timeout": 1})", "missing field `host`"},
      {R"({"method": "GET", "host": "h", "port": 1, "tls": false, "headers": []})", "missing field `timeoutConnect`"},
      {R"({"method": "GET", "host": "h", "port": 1, "TLS": false})", "missing field `tls`"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"port": "443"})", "invalid type: string \"443\", expected u16"},
      {R"({"timeout": -5})", "invalid value: integer `-5`, expected u64"},
      {R"({"host": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"tls": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"headers": null})", "invalid type: null, expected a sequence"},
      {R"({"queryParams": null})", "invalid type: null, expected a sequence"},
      {R"({"headers": [{}]})", "Key value object must have exactly one key-value pair, but it has 0"},
      {R"({"path": "a", "path": "b"})", "duplicate field `path`"},
      {R"({"template": "x"})", "invalid type: string \"x\", expected internally tagged enum HttpBodyTemplate"},
      {R"({"template": 5})", "invalid type: integer `5`, expected internally tagged enum HttpBodyTemplate"},
      {R"({"template": {"type": "TEXT", "data": "abc"}})", "unknown variant `TEXT`, expected `json` or `text`"},
      {R"({"template": {"type": 2, "data": "abc"}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"template": {"type": true}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"template": {"type": "json"}})", "missing field `data`"},
      {R"({"template": {"data": 1}})", "missing field `type`"},
      {R"({"template": []})", "missing field `type`"},
      {R"({"template": {"type": "text", "data": {"a": 1}}})", "invalid type: map, expected a string"},
      {R"({"template": {"type": "text", "data": "a", "data": "b"}})", "duplicate field `data`"},
      {R"({"template": ["text"]})", "invalid length 0, expected struct variant HttpBodyTemplate::UnicodeText with 1 element"},
      {R"({"template": ["json"]})", "invalid length 0, expected struct variant HttpBodyTemplate::Json with 1 element"},
      {R"({"template": ["text", "a", "b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"httpInjectFilters": [[],[],null,[],{},null,1]})", "invalid length 7, expected 6 elements in sequence"},
      {R"({"httpInjectFilters": {"body": [{"action": {"delete": {}}}]}})",
       "BodyFilter requires a 'path' field to perform deletion"},
      {R"(["GET", "h", 1, null, false, 1, 1, []])",
       "invalid length 9, expected struct HttpRequestFunctionParts with 11 elements"},
      {R"(["GET", "h", 1, null, false, 1, 1, [], [], null])",
       "invalid length 10, expected struct HttpRequestFunctionParts with 11 elements"},
      {R"(["GET", "h", 1, null, false, 1, 1, [], [], null, null, 5])", "invalid length 12, expected 11 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct HttpRequestFunctionParts"},
  };
  // In array form the number in a too-short message need not be the element count. Eight elements
  // are reported as length 9, the zero-based place of template; the place before it belongs to
  // queryParams, which an object may leave out as well. Ten elements are reported as 10, the place
  // of the inject filters.
  for (const auto& [parts, expected] : cases) EXPECT_EQ(read_edge(credential_with(parts)), expected) << parts;
}

TEST(CredentialFunction, TemplatesAndArrayForm) {
  // Falls back to default parts when reading fails, because the lambda has to return a value; the
  // failure itself is already recorded by the expectation.
  auto parts = [](const std::string& extra) -> HttpRequestFunctionParts {
    auto r = json::from_text<EdgeFunction>(credential_with(parts_with(extra)), deserialize_edge_function);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->credential().http_request : HttpRequestFunctionParts{};
  };
  // The data stands before its type here, so it can be interpreted only once the type is known.
  // The unknown key x is ignored.
  auto text = parts(R"("template": {"data": "abc", "type": "text", "x": 1})");
  ASSERT_TRUE(text.body_template);
  EXPECT_EQ(text.body_template->kind, HttpBodyTemplate::Kind::UnicodeText);
  EXPECT_EQ(text.body_template->text, "abc");
  // A type may also be given as a zero-based index: 1 picks text, the second of the two variants.
  auto by_index = parts(R"("template": {"type": 1, "data": "abc"})");
  EXPECT_EQ(by_index.body_template->kind, HttpBodyTemplate::Kind::UnicodeText);
  // A null inside a json template is a body of its own, and the template is present. A null in
  // place of the whole template, tested further down, means no body at all.
  auto null_json = parts(R"("template": {"type": "json", "data": null})");
  EXPECT_EQ(null_json.body_template->kind, HttpBodyTemplate::Kind::Json);
  EXPECT_TRUE(null_json.body_template->json.is_null());
  // Array form of a template: the type first, then its content. Writing it back shows the keys
  // sorted and the number still in exponent form, and $X stays as text because reading does not
  // resolve references.
  auto doc = parts(R"("template": ["json", {"b": 1.5e20, "a": [true, "$X"]}])");
  EXPECT_EQ(json::write_compact(doc.body_template->json), R"({"a":[true,"$X"],"b":1.5e20})");
  EXPECT_FALSE(parts(R"("template": null)").body_template);
  // In a filter the key other than action is the header's name and its value the new content, so
  // Authorization and Bearer $T come from one entry.
  auto filtered = parts(R"("queryParams": [{"q": "$Q"}], "httpInjectFilters": {"headers": [{"action": "replace", "Authorization": "Bearer $T"}]})");
  EXPECT_EQ(filtered.query_params, (std::vector<KeyValuePair>{{"q", "$Q"}}));
  ASSERT_TRUE(filtered.http_inject_filters);
  EXPECT_EQ(filtered.http_inject_filters->headers[0].value, "Bearer $T");
  // A null path reads as an absent one. The array case below gives an empty string, which stays a
  // present but empty path, so the two remain distinct after reading.
  auto no_path = json::from_text<EdgeFunction>(
      credential_with(R"({"path": null, "method": "GET", "host": "h", "port": 1, "tls": false, "timeoutConnect": 1, "timeout": 1, "headers": []})"),
      deserialize_edge_function);
  ASSERT_TRUE(no_path) << no_path.error().text();
  EXPECT_EQ(no_path->credential().http_request.path, std::nullopt);

  // The elements follow the declaration order of the struct's fields. 65535 is the largest port
  // that fits u16, and zero is accepted for both time-outs.
  auto array = json::from_text<EdgeFunction>(
      credential_with(R"(["PATCH", "h", 65535, "", false, 0, 0, [], [], null, null])"), deserialize_edge_function);
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->credential().http_request.method, HttpMethod::PATCH);
  EXPECT_EQ(array->credential().http_request.port, 65535);
  EXPECT_EQ(array->credential().http_request.path, "");
  EXPECT_EQ(http_method_from_str("DELETE").value(), HttpMethod::DELETE);
  EXPECT_EQ(http_method_name(HttpMethod::OPTIONS), "OPTIONS");
}

// A single collect step. The table uses it both as the source of a value and as the source of a
// cache time, alone or inside a list.
const char* kChain = R"({"type": "http.body", "format": "json", "path": "token"})";

// Puts one query in a one-element list beside valid request parts, so an error in the result comes
// from the query.
std::string query(const std::string& q) { return read_edge(credential_with(kParts, "[" + q + "]")); }

TEST(CredentialFunction, ResponseQueries) {
  // The same text stands for every accepted query, as it is built from the request alone. The
  // table therefore only separates accepted from refused; how a query is stored is checked at the
  // end of the test.
  const std::string ok = "credential function to 10.0.0.5:8443";
  const std::string chain = kChain;
  // Exactly one value source and one cache source must be set, and null counts as absent. The
  // value pair is checked first: the row with all four keys set complains about value_collect, not
  // about the cache. Misspelling a key as ValueCollect gives the neither-is-set message, since
  // unknown keys are ignored. A chain may be one object or a list, but not an empty list. The
  // field template is not examined for a reference, so plain words pass.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"fieldTemplate": "$T", "valueCollect": null, "valueCollectMulti": )" + chain + R"(, "cacheDuration": 60})", ok},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "cacheWith": [)" + chain + "]}", ok},
      {R"({"fieldTemplate": "no variable", "valueCollect": )" + chain + R"(, "cacheDuration": 0})", ok},
      {R"(["$T", )" + chain + R"(, null, null, 5])", ok},
      {R"(["$T", )" + chain + R"(, null, null])", "invalid length 4, expected struct ResponseQueryUnchecked with 5 elements"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "valueCollectMulti": )" + chain +
           R"(, "cacheWith": )" + chain + R"(, "cacheDuration": 1})",
       "ResponseQuery must have exactly one of value_collect or value_collect_multi, not both"},
      {R"({"fieldTemplate": "$T", "ValueCollect": )" + chain + R"(, "cacheDuration": 1})",
       "ResponseQuery must specify either value_collect or value_collect_multi"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + "}",
       "ResponseQuery must specify either cache_with or cache_duration"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "cacheWith": )" + chain + R"(, "cacheDuration": 1})",
       "ResponseQuery must have exactly one of cache_with or cache_duration, not both"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "cacheDuration": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "cacheDuration": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"fieldTemplate": "$T", "valueCollect": )" + chain + R"(, "cacheDuration": "60"})",
       "invalid type: string \"60\", expected u64"},
      {R"({"valueCollect": )" + chain + R"(, "cacheDuration": 1})", "missing field `fieldTemplate`"},
      {R"({"fieldTemplate": "$T", "valueCollect": [], "cacheDuration": 1})", "Lists of HttpCollectRequest must be non-empty"},
      {R"({"fieldTemplate": "$T", "valueCollect": {"type": "http.body", "format": {"json": {}}, "path": "a"}, "cacheDuration": 1})",
       ok},
      {R"(5)", "invalid type: integer `5`, expected struct ResponseQueryUnchecked"},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(query(q), expected) << q;

  // Unlike queryParams, responseQuery has no default: leaving it out is an error, and null does
  // not count as an empty list.
  EXPECT_EQ(read_edge(R"({"type": "credential", "data": {"httpRequest": )" + kParts + R"(, "responseQuery": null}})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_edge(R"({"type": "credential", "data": {"httpRequest": )" + kParts + "}}"),
            "missing field `responseQuery`");
  EXPECT_EQ(read_edge(R"({"type": "credential", "data": {"responseQuery": []}})"), "missing field `httpRequest`");
  // A credential function may be an array too, the request first and the queries second, and both
  // elements are required.
  EXPECT_EQ(read_edge(R"({"type": "credential", "data": [)" + kParts + "]}"),
            "invalid length 1, expected struct CredentialFunction with 2 elements");

  // Both queries use the field name $T and both are kept, so reading does not refuse repeated
  // names. They differ in the key that gives the value and in the kind of cache, which covers both
  // kinds.
  auto two = json::from_text<EdgeFunction>(
      credential_with(kParts, R"([{"fieldTemplate": "$T", "valueCollect": )" + chain +
                                  R"(, "cacheDuration": 7}, {"fieldTemplate": "$T", "valueCollectMulti": [)" + chain +
                                  R"(, {"type": "http.identity", "format": "json", "path": "x"}], "cacheWith": {"type": "http.header", "format": "text", "path": "ttl"}}])"),
      deserialize_edge_function);
  ASSERT_TRUE(two) << two.error().text();
  const auto& qs = two->credential().response_query;
  // ASSERT stops the test here when the size is wrong, as indexing past the end of a vector is
  // undefined behaviour.
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].field_template, "$T");
  EXPECT_EQ(qs[0].cache.kind, ResponseQueryCache::Kind::CacheDuration);
  EXPECT_EQ(qs[0].cache.cache_duration, 7u);
  // valueCollectMulti is stored in value_collect as well, so the finished query no longer tells
  // which key was used. Its list of two steps becomes a base and one refinement.
  EXPECT_EQ(qs[1].value_collect.refinements.size(), 1u);
  EXPECT_EQ(qs[1].cache.kind, ResponseQueryCache::Kind::CacheWith);
  // A lone object makes a chain with that step as its base, and for http.header the path is taken
  // as the header's name.
  EXPECT_EQ(qs[1].cache.cache_with.base.header_name, "ttl");
}

}  // namespace
}  // namespace korvel::types
