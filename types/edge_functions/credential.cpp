/*
 * Reads edge function definitions from JSON, and prints them for display. An edge function is
 * tagged by "type": the tag is read first and picks the record that the remaining fields are read
 * into, and body templates work the same way. Records are filled field by field through
 * descriptors that name the key, the target and the reader, and a failure is passed up with the
 * partly filled object dropped. Response queries take an extra step, since their either-or fields
 * are read loosely and then checked together.
 */
#include "types/edge_functions/credential.hpp"

#include <fmt/format.h>

#include "support/json/read_helpers.hpp"
#include "support/text/base64.hpp"

namespace korvel::types {

namespace {

// Positions in this table are cast to and from HttpMethod, so the order must match its
// enumerators.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// The reader below tests for index 0, so "json" must stay first.
constexpr std::string_view kTemplateKinds[] = {"json", "text"};
// With a single entry, a successful read can only mean Base64, and deserialize_encoding ignores
// the index. A second entry would need a mapping there.
constexpr std::string_view kEncodings[] = {"base64"};
// Index 0 selects the credential function and any other index the encode function, so the order
// matters here as well.
constexpr std::string_view kEdgeKinds[] = {"credential", "encode"};

using json::defaulted;
using json::optional;
using json::required;

// Binds the chain reader into a function that takes just the deserializer, the form in which the
// field descriptors below accept a reader.
json::Read<std::optional<OrderedRequestChain>> optional_chain(json::Deserializer& d) {
  return json::read_optional<OrderedRequestChain>(d, deserialize_ordered_request_chain);
}

json::Read<Encoding> deserialize_encoding(json::Deserializer& d) {
  auto e = json::read_unit_enum(d, kEncodings);
  if (!e) return json::read_fail(std::move(e).error());
  return Encoding::Base64;
}

}  // namespace

// --- request parts ----------------------------------------------------------------------------------

std::string_view http_method_name(HttpMethod m) { return kMethods[static_cast<std::size_t>(m)]; }

// Compares with case, so "get" is refused with a message that is built from the table of known
// names.
Result<HttpMethod> http_method_from_str(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kMethods); ++i)
    if (kMethods[i] == name) return static_cast<HttpMethod>(i);
  return fail(json::unknown_variant(name, kMethods));
}

json::Read<HttpMethod> deserialize_http_method(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kMethods);
  if (!i) return json::read_fail(std::move(i).error());
  return static_cast<HttpMethod>(*i);
}

json::Read<HttpBodyTemplate> deserialize_http_body_template(json::Deserializer& d) {
  // Reads the tag and keeps the other fields in `rest`, because the kind has to be known before
  // "data" can be given a type.
  auto tagged = json::read_internally_tagged(d, "internally tagged enum HttpBodyTemplate", "type", kTemplateKinds);
  if (!tagged) return json::read_fail(std::move(tagged).error());
  HttpBodyTemplate out;
  out.kind = tagged->index == 0 ? HttpBodyTemplate::Kind::Json : HttpBodyTemplate::Kind::UnicodeText;
  const char* expected =
      tagged->index == 0 ? "struct variant HttpBodyTemplate::Json" : "struct variant HttpBodyTemplate::UnicodeText";
  // Both kinds use the key "data", but with a different target and reader:
  // {"type":"text","data":"hi"} puts "hi" in `text`, while "json" takes a JSON value into `json`.
  // The descriptor only says where to write; reading happens in the next call.
  auto data = out.kind == HttpBodyTemplate::Kind::Json ? required("data", out.json, json::read_json_value)
                                                       : required("data", out.text, json::read_string);
  auto r = json::read_tagged_record(tagged->rest, expected, {data});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<HttpRequestFunctionParts> deserialize_http_request_function_parts(json::Deserializer& d) {
  HttpRequestFunctionParts p;
  // Keys are matched in camelCase as written here. A missing "queryParams" falls back to its
  // default, whereas "headers" must be present even if there is nothing to send. The port is read
  // as 16 bits, so 65536 does not fit.
  auto r = json::read_record(
      d, "struct HttpRequestFunctionParts",
      {required("method", p.method, deserialize_http_method),
       required("host", p.host, json::read_string),
       required("port", p.port, json::read_u16),
       optional("path", p.path, json::read_optional_string),
       required("tls", p.tls, json::read_bool),
       required("timeoutConnect", p.timeout_connect, json::read_u64),
       required("timeout", p.timeout, json::read_u64),
       required("headers", p.headers, deserialize_key_value_pairs),
       defaulted("queryParams", p.query_params, deserialize_key_value_pairs),
       optional("template", p.body_template, json::nullable(deserialize_http_body_template)),
       optional("httpInjectFilters", p.http_inject_filters, json::nullable(deserialize_inject_http))});
  if (!r) return json::read_fail(std::move(r).error());
  return p;
}

// --- credential function ------------------------------------------------------------------------------

Result<ResponseQuery> response_query_try_from(ResponseQueryUnchecked u) {
  if (!u.value_collect && !u.value_collect_multi)
    return fail("ResponseQuery must specify either value_collect or value_collect_multi");
  if (u.value_collect && u.value_collect_multi)
    return fail("ResponseQuery must have exactly one of value_collect or value_collect_multi, not both");
  ResponseQuery q;
  // Either chain ends up in the same field, and this function does not record which of the two
  // keys it came from.
  q.value_collect = std::move(u.value_collect ? *u.value_collect : *u.value_collect_multi);
  if (!u.cache_with && !u.cache_duration) return fail("ResponseQuery must specify either cache_with or cache_duration");
  if (u.cache_with && u.cache_duration)
    return fail("ResponseQuery must have exactly one of cache_with or cache_duration, not both");
  // The test is for presence, not for the number, so a cache_duration of 0 is a valid choice and
  // gives the CacheDuration kind.
  if (u.cache_with) {
    q.cache.kind = ResponseQueryCache::Kind::CacheWith;
    q.cache.cache_with = std::move(*u.cache_with);
  } else {
    q.cache.kind = ResponseQueryCache::Kind::CacheDuration;
    q.cache.cache_duration = *u.cache_duration;
  }
  q.field_template = std::move(u.field_template);
  return q;
}

json::Read<ResponseQuery> deserialize_response_query(json::Deserializer& d) {
  // The four chain and cache fields are each optional at this stage, since a field descriptor
  // cannot say that exactly one of two keys is needed. response_query_try_from enforces that
  // afterwards.
  ResponseQueryUnchecked u;
  auto r = json::read_record(d, "struct ResponseQueryUnchecked",
                             {required("fieldTemplate", u.field_template, json::read_string),
                              optional("valueCollect", u.value_collect, optional_chain),
                              optional("valueCollectMulti", u.value_collect_multi, optional_chain),
                              optional("cacheWith", u.cache_with, optional_chain),
                              optional("cacheDuration", u.cache_duration, json::nullable(json::read_u64))});
  if (!r) return json::read_fail(std::move(r).error());
  auto q = response_query_try_from(std::move(u));
  // The check reports a plain error, so its message is wrapped again as a read error for the
  // caller.
  if (!q) return json::read_fail(q.error().message());
  return std::move(*q);
}

json::Read<CredentialFunction> deserialize_credential_function(json::Deserializer& d) {
  CredentialFunction f;
  auto r = json::read_record(d, "struct CredentialFunction",
                             {required("httpRequest", f.http_request, deserialize_http_request_function_parts),
                              required("responseQuery", f.response_query, json::list_of(deserialize_response_query))});
  if (!r) return json::read_fail(std::move(r).error());
  return f;
}

// Names only the host and port, which keeps header and body contents out of the text.
std::string credential_function_display(const CredentialFunction& f) {
  return fmt::format("credential function to {}:{}", f.http_request.host, f.http_request.port);
}

// --- encode function and edge functions ---------------------------------------------------------------

std::string_view encoding_display(Encoding) { return "Base64"; }

std::string encode(Encoding, std::string_view text) { return text::base64_encode(text); }

// For input "a", template "b" and duration 60 this gives "encode function to encode a as Base64,
// cache as b for 60s". The input is printed as it stands.
std::string encode_function_display(const EncodeFunction& f) {
  return fmt::format("encode function to encode {} as {}, cache as {} for {}s", f.input, encoding_display(f.encoding),
                     f.field_template, f.cache_duration);
}

std::string edge_function_display(const EdgeFunction& f) {
  return f.is_credential() ? credential_function_display(f.credential()) : encode_function_display(f.encode());
}

json::Read<EncodeFunction> deserialize_encode_function(json::Deserializer& d) {
  EncodeFunction f;
  auto r = json::read_record(d, "struct EncodeFunction",
                             {required("encoding", f.encoding, deserialize_encoding),
                              required("input", f.input, json::read_string),
                              required("fieldTemplate", f.field_template, json::read_string),
                              required("cacheDuration", f.cache_duration, json::read_u64)});
  if (!r) return json::read_fail(std::move(r).error());
  return f;
}

json::Read<EdgeFunction> deserialize_edge_function(json::Deserializer& d) {
  // The tag also decides the key of the contents: "credential" expects them under "data" and
  // "encode" under "encodeArgs".
  auto tagged = json::read_internally_tagged(d, "internally tagged enum EdgeFunction", "type", kEdgeKinds);
  if (!tagged) return json::read_fail(std::move(tagged).error());
  EdgeFunction out;
  json::Read<void> r;
  if (tagged->index == 0) {
    CredentialFunction f;
    r = json::read_tagged_record(tagged->rest, "struct variant EdgeFunction::Credential",
                                 {required("data", f, deserialize_credential_function)});
    // Moved in even when the read failed. That has no effect on the caller, because `r` is checked
    // after both branches and `out` is returned only on success.
    out.function = std::move(f);
  } else {
    EncodeFunction f;
    r = json::read_tagged_record(tagged->rest, "struct variant EdgeFunction::Encode",
                                 {required("encodeArgs", f, deserialize_encode_function)});
    out.function = std::move(f);
  }
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace korvel::types
