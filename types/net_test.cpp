/*
 * Pins the reading, validation, printing and collecting behaviour of the HTTP collect types, down
 * to the exact wording of errors. Small helpers fold a result into one string, the value on
 * success or the error text on failure, so a single comparison covers either outcome. Request
 * tests go from an unchecked request or JSON text to a validated request or chain; the Collect
 * tests build requests directly and run them against responses held in memory. No test touches the
 * network.
 */
#include "types/net.hpp"

#include <gtest/gtest.h>

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::types {
namespace {

using K = NonIdentityHttpCollectRequest::Kind;

// The dump for path a.b, indented four spaces per level, with a comma after every nested item and
// no final newline. It is compared on its own and also as the tail of chain errors, which embed
// the whole dump.
const char* kIdentityDump =
    "Identity(\n"
    "    IdentityAsJson(\n"
    "        HttpPath {\n"
    "            segments: [\n"
    "                \"a\",\n"
    "                \"b\",\n"
    "            ],\n"
    "        },\n"
    "    ),\n"
    ")";

// The header name is printed as a bare string, with no HttpPath around it, because a validated
// header request keeps a name instead of a path.
const char* kHeaderDump =
    "NonIdentity(\n"
    "    HeaderAsText(\n"
    "        \"authorization\",\n"
    "    ),\n"
    ")";

TEST(HttpPath, Parsing) {
  EXPECT_EQ(http_path_try_from("a.b.c").value().segments, (std::vector<std::string>{"a", "b", "c"}));
  // Segments are split at the dots only and never trimmed, so the spaces around a and before b
  // survive.
  EXPECT_EQ(http_path_try_from(" a . b").value().segments, (std::vector<std::string>{" a ", " b"}));
  EXPECT_EQ(http_path_try_from(".").error().message(),
            "HttpPaths must not contain empty segments, but the provided path is '.'");
  // Empty text counts as one empty segment, not as a path with no segments, so it fails with the
  // same error as "." and "a.".
  EXPECT_EQ(http_path_try_from("").error().message(),
            "HttpPaths must not contain empty segments, but the provided path is ''");
  EXPECT_EQ(http_path_try_from("a.").error().message(),
            "HttpPaths must not contain empty segments, but the provided path is 'a.'");
  EXPECT_EQ(http_path_display(http_path_try_from("x.y").value()), "x.y");
}

// Success gives key=value; failure gives text(), which includes the line and column when the error
// has a position.
std::string kv(std::string_view text) {
  auto r = json::from_text<KeyValuePair>(text, deserialize_key_value_pair);
  return r ? r->key + "=" + r->value : r.error().text();
}

TEST(KeyValuePair, Reading) {
  EXPECT_EQ(kv(R"({"Accept": "application/json"})"), "Accept=application/json");
  EXPECT_EQ(kv(R"({})"), "Key value object must have exactly one key-value pair, but it has 0");
  EXPECT_EQ(kv(R"({"A": "1", "B": "2"})"), "Key value object must have exactly one key-value pair, but it has 2");
  // A repeated key collapses to one entry with the later value, so the count is 1 and the
  // exactly-one-pair rule holds.
  EXPECT_EQ(kv(R"({"A": "1", "A": "2"})"), "A=2");
  // Column 7 is the digit itself: the brace, the quoted A, the colon and the space fill columns 1
  // to 6.
  EXPECT_EQ(kv(R"({"A": 1})"), "invalid type: integer `1`, expected a string at line 1 column 7");
}

// The path text must parse, because value() is taken without a check. A path with no segments
// therefore has to be built by hand.
HttpCollectRequestUnchecked unchecked(CollectLocation l, DataFormat f, const char* path) {
  return HttpCollectRequestUnchecked{l, f, http_path_try_from(path).value()};
}

TEST(HttpCollectRequest, Validation) {
  auto check = [](HttpCollectRequestUnchecked u) {
    auto r = http_collect_request_try_from(std::move(u));
    return r ? http_collect_request_display(*r) : r.error().message();
  };
  EXPECT_EQ(check(unchecked(CollectLocation::Header, DataFormat::Text, "authorization")), kHeaderDump);
  EXPECT_EQ(check(unchecked(CollectLocation::Identity, DataFormat::Json, "a.b")), kIdentityDump);
  EXPECT_EQ(check(unchecked(CollectLocation::Header, DataFormat::Text, "a.b")),
            "Expected a single segment for HTTP header collect request, but provided path was a.b");
  // This request breaks two rules, two segments and a json format. The segment error is the one
  // expected, which fixes the order of the checks: path length first, then format.
  EXPECT_EQ(check(unchecked(CollectLocation::Header, DataFormat::Json, "a.b")),
            "Expected a single segment for HTTP header collect request, but provided path was a.b");
  EXPECT_EQ(check(unchecked(CollectLocation::Header, DataFormat::Json, "Authorization")),
            "Header collect requests must have a text or aws sigv4 format, but provided format was json");
  EXPECT_EQ(check(unchecked(CollectLocation::Identity, DataFormat::Text, "a")),
            "Identity collect requests must have a json format, but provided format was text");
  EXPECT_EQ(check(unchecked(CollectLocation::Body, DataFormat::AwsSignatureV4AccessKeyId, "a")),
            "Body collect requests must have a json format, but provided format was aws.signature.v4.accessKeyId");
  // An empty segment list can't come from parsing text, yet the struct allows it, so validation
  // has its own error for it. Body with Json is otherwise a valid pair, which leaves the path as
  // the sole cause.
  EXPECT_EQ(check(HttpCollectRequestUnchecked{CollectLocation::Body, DataFormat::Json, HttpPath{}}),
            "Non-empty path to data required for valid HTTP collect requests");
  auto body = http_collect_request_try_from(unchecked(CollectLocation::Body, DataFormat::Json, "x.y")).value();
  // Index 1 is the non-identity alternative; std::get throws if validation chose the identity one.
  EXPECT_EQ(std::get<1>(body.request).kind, K::BodyAsJson);
  EXPECT_EQ(non_identity_collect_request_display(std::get<1>(body.request)),
            "BodyAsJson(\n    HttpPath {\n        segments: [\n            \"x\",\n            \"y\",\n        ],\n    },\n)");
}

// Validation must lose nothing: each valid request turned back to its unchecked form equals the
// input, and validating that again gives the same request. For headers this means the stored name
// becomes a one-segment path again.
TEST(HttpCollectRequest, BackToUncheckedAndCollectedData) {
  for (auto u : {unchecked(CollectLocation::Header, DataFormat::AwsSignatureV4AccessKeyId, "authorization"),
                 unchecked(CollectLocation::Header, DataFormat::Text, "x"),
                 unchecked(CollectLocation::Body, DataFormat::Json, "a.b"),
                 unchecked(CollectLocation::Identity, DataFormat::Json, "c")}) {
    auto r = http_collect_request_try_from(u).value();
    EXPECT_EQ(http_collect_request_to_unchecked(r), u);
    EXPECT_EQ(http_collect_request_try_from(http_collect_request_to_unchecked(r)).value(), r);
  }
  auto r = http_collect_request_try_from(unchecked(CollectLocation::Body, DataFormat::Json, "a.b")).value();
  // A value that was not collected is written as null; the key is not left out.
  EXPECT_EQ(json::write_compact(collected_http_data_to_json(collected_http_data_new(r, std::nullopt))),
            R"({"path":"a.b","type":"http.body","value":null})");
  EXPECT_EQ(json::write_compact(collected_http_data_list_to_json({collected_http_data_new(r, "v")})),
            R"([{"path":"a.b","type":"http.body","value":"v"}])");
}

std::string chain_text(const OrderedRequestChain& c) {
  // Twelve characters are just enough to tell the kinds used here apart: "HeaderAsText" is exactly
  // 12 long, and "BodyAsJson(" plus its newline is also 12. That is why the expected texts below
  // contain a newline after the bracket.
  std::string out = non_identity_collect_request_display(c.base).substr(0, 12);
  for (const auto& r : c.refinements) out += " > " + http_path_display(r.path);
  return out;
}

// The text is parsed into a content tree first and the chain is read from that tree, so the
// expected shape errors carry no line or column, unlike those from kv. The mode is a parameter
// because owned and borrowed reading differ in one case below.
std::string chain(std::string_view text, json::Deserializer::Mode mode = json::Deserializer::Mode::Owned) {
  auto c = json::parse_content(text);
  if (!c) return c.error().text();
  json::ContentDeserializer d(*c, mode);
  auto r = deserialize_ordered_request_chain(d);
  return r ? chain_text(*r) : r.error().text();
}

TEST(OrderedRequestChain, Reading) {
  EXPECT_EQ(chain(R"({"type": "http.body", "format": "json", "path": "access_token"})"), "BodyAsJson(\n");
  // The first list element becomes the base and the rest become refinements in list order. A
  // single object, as in the check above, gives a base with no refinements.
  EXPECT_EQ(chain(R"([{"type": "http.body", "format": "json", "path": "data"}, {"type": "http.identity", "format": "json", "path": "secret"}, {"type": "http.identity", "format": "json", "path": "token"}])"),
            "BodyAsJson(\n > secret > token");
  // A request may also be an array read by position: type, format, path. The outer list is still
  // needed, since a top-level array is taken as the list of requests.
  EXPECT_EQ(chain(R"([["http.header", "text", "x"]])"), "HeaderAsText");
  EXPECT_EQ(chain(R"([])"), "Lists of HttpCollectRequest must be non-empty");
  EXPECT_EQ(chain(R"("http.body")"),
            "invalid type: string \"http.body\", expected either a single HttpCollectRequest or a list of "
            "HttpCollectRequests");
  EXPECT_EQ(chain(R"({"type": "http.identity", "format": "json", "path": "a.b"})"),
            std::string("Expected a non-identity HTTP collect request, found ") + kIdentityDump);
  // The same failure as for the single object, but the list form adds a prefix saying which role
  // the element had.
  EXPECT_EQ(chain(R"([{"type": "http.identity", "format": "json", "path": "a.b"}])"),
            std::string("Failed to deserialize base request: Expected a non-identity HTTP collect request, found ") +
                kIdentityDump);
  EXPECT_EQ(chain(R"([{"type": "http.header", "format": "text", "path": "authorization"}, {"type": "http.body", "format": "json", "path": "x"}])"),
            "Failed to deserialize refinement request: Expected an identity HTTP collect request, found "
            "NonIdentity(\n    BodyAsJson(\n        HttpPath {\n            segments: [\n                \"x\",\n"
            "            ],\n        },\n    ),\n)");
  EXPECT_EQ(chain(R"([["http.header", "text"]])"),
            "Failed to deserialize base request: invalid length 2, expected struct HttpCollectRequestUnchecked with 3 "
            "elements");
  EXPECT_EQ(chain(R"({"type": "http.body", "format": "json"})"), "missing field `path`");
  // Fields are checked in the order they appear, and the first bad one ends the reading. Here the
  // type is reported before the empty path; two checks further down the path comes first and wins
  // over the bad type.
  EXPECT_EQ(chain(R"({"type": "HTTP.header", "path": ""})"),
            "unknown variant `HTTP.header`, expected one of `http.header`, `http.body`, `http.identity`");
  EXPECT_EQ(chain(R"({"format": "Json"})"), "unknown variant `Json`, expected one of `text`, `json`, `aws.signature.v4.accessKeyId`");
  EXPECT_EQ(chain(R"({"path": "", "type": "x"})"), "HttpPaths must not contain empty segments, but the provided path is ''");
  // A format may be written as an object whose only key is the variant name. Owned mode accepts an
  // empty map as that variant's content, while borrowed mode, checked next, rejects it.
  EXPECT_EQ(chain(R"({"type": "http.body", "format": {"json": {}}, "path": "a"})"), "BodyAsJson(\n");
  EXPECT_EQ(chain(R"({"type": "http.body", "format": {"json": {}}, "path": "a"})", json::Deserializer::Mode::Borrowed),
            "invalid type: map, expected unit");
  // A repeated field is an error even when both values agree, in contrast to key-value pairs,
  // where the last one wins.
  EXPECT_EQ(chain(R"({"type": "http.body", "format": "json", "path": "a", "type": "http.body"})"),
            "duplicate field `type`");
}

CollectableResponse response(http::HeaderList headers, std::string body = "") {
  return CollectableResponse{std::move(headers), std::move(body)};
}

// Fills the request directly and skips validation, so a test can use any header name, even one
// with a space.
NonIdentityHttpCollectRequest header(const char* name, K kind = K::HeaderAsText) {
  NonIdentityHttpCollectRequest r;
  r.kind = kind;
  r.header_name = name;
  return r;
}

NonIdentityHttpCollectRequest body(const char* path) {
  NonIdentityHttpCollectRequest r;
  r.kind = K::BodyAsJson;
  r.path = http_path_try_from(path).value();
  return r;
}

// The leading = marks success, so an empty collected value shows as "=" and can't be confused with
// an error message.
std::string collect(const NonIdentityHttpCollectRequest& r, const CollectableResponse& resp) {
  auto v = collect_from_response(r, resp);
  return v ? "=" + *v : v.error().message();
}

TEST(Collect, Headers) {
  auto resp = response({{"authorization", "first"}, {"Authorization", "second"}, {"X-Bin", "caf\xC3\xA9"},
                        {"Empty", ""}, {"Tabs", "\ta b\t"}});
  // Both spellings match because case is ignored, and the first in arrival order is returned.
  EXPECT_EQ(collect(header("Authorization"), resp), "=first");
  EXPECT_EQ(collect(header("Missing"), resp), "Header Missing not found in response");
  // A name with a space is reported as not found even though the response holds an entry with that
  // exact name.
  EXPECT_EQ(collect(header("bad name"), response({{"bad name", "x"}})), "Header bad name not found in response");
  // The two bytes of the accented letter lie outside ASCII, which makes the conversion fail. Tabs
  // are accepted and kept, as the Tabs check shows.
  EXPECT_EQ(collect(header("x-bin"), resp), "Error converting header x-bin to string: failed to convert header to a str");
  EXPECT_EQ(collect(header("Empty"), resp), "=");
  EXPECT_EQ(collect(header("Tabs"), resp), "=\ta b\t");
  auto sig = response({{"Authorization",
                        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
                        "SignedHeaders=host, Signature=abcd"}});
  // The result is the part of Credential between the equals sign and the first slash; the date,
  // region and service after it are dropped.
  EXPECT_EQ(collect(header("authorization", K::HeaderAsAWSSignatureV4AccessKeyId), sig), "=AKIDEXAMPLE");
  EXPECT_EQ(collect(header("Empty", K::HeaderAsAWSSignatureV4AccessKeyId), resp),
            "Header is not a valid AWS SigV4 format or is incomplete.");
  OrderedRequestChain c{header("Empty", K::HeaderAsAWSSignatureV4AccessKeyId), {}};
  EXPECT_EQ(collect_ordered_request_chain(c, resp).error().message(),
            "Error processing first request in ordered request chain: Header is not a valid AWS SigV4 format or is "
            "incomplete.");
}

TEST(Collect, BodyPaths) {
  auto resp = response({}, R"({"a": {"b": 5}, "n": null, "e": "", "q": "say \"hi\"", "arr": [1, 2], "o": {"z": 1.5e20, "b": [true, "t"]}})");
  EXPECT_EQ(collect(body("a.b"), resp), "=5");
  EXPECT_EQ(collect(body("a"), resp), "={\"b\":5}");
  EXPECT_EQ(collect(body("a.c"), resp), "Error collecting path a.c from JSON body: Couldn't find a.c in JSON");
  // A null member gives the same error as a missing one, whereas the empty string checked next
  // counts as found.
  EXPECT_EQ(collect(body("n"), resp), "Error collecting path n from JSON body: Couldn't find n in JSON");
  EXPECT_EQ(collect(body("e"), resp), "=");
  EXPECT_EQ(collect(body("q"), resp), "=say \"hi\"");
  // Segments name object members only, so 0 does not index into an array, whether the array is
  // nested or the whole body.
  EXPECT_EQ(collect(body("arr.0"), resp), "Error collecting path arr.0 from JSON body: Couldn't find arr.0 in JSON");
  // Containers come back as compact text with sorted keys: b precedes z although the body lists z
  // first.
  EXPECT_EQ(collect(body("o"), resp), R"(={"b":[true,"t"],"z":1.5e20})");
  // The leading n commits the parser to the word null, so the error falls on the o at column 2.
  EXPECT_EQ(collect(body("x"), response({}, "not json")),
            "Error collecting path x from JSON body: Couldn't parse JSON string: expected ident at line 1 column 2");
  EXPECT_EQ(collect(body("0"), response({}, "[1, 2]")), "Error collecting path 0 from JSON body: Couldn't find 0 in JSON");
  EXPECT_EQ(collect(body("a"), response({}, "{\"a\": 1}  \n")), "=1");
  // Whitespace after the document is accepted, but any other character is not; the x stands at
  // column 10.
  EXPECT_EQ(collect(body("a"), response({}, "{\"a\": 1} x")),
            "Error collecting path a from JSON body: Couldn't parse JSON string: trailing characters at line 1 column 10");
}

TEST(Collect, Chains) {
  auto resp = response({{"X", "plain"}}, R"({"data": "{\"token\": \"abc\"}", "obj": {"inner": {"t": "v"}}})");
  auto id = [](const char* p) { return IdentityHttpCollectRequest{http_path_try_from(p).value()}; };
  // Each refinement parses the previous result as JSON. The data member is a string, so its
  // unescaped content {"token": "abc"} is what the next step parses.
  EXPECT_EQ(collect_ordered_request_chain({body("data"), {id("token")}}, resp).value(), "abc");
  // An object works as well, since it is passed on as compact text: {"inner":{"t":"v"}}, then
  // {"t":"v"}, then v.
  EXPECT_EQ(collect_ordered_request_chain({body("obj"), {id("inner"), id("t")}}, resp).value(), "v");
  // A failing refinement reports its error without a prefix; the "first request" prefix below
  // belongs to the base alone.
  EXPECT_EQ(collect_ordered_request_chain({body("obj"), {id("missing")}}, resp).error().message(),
            "Error collecting path missing from JSON body: Couldn't find missing in JSON");
  EXPECT_EQ(collect_ordered_request_chain({header("X"), {id("a")}}, resp).error().message(),
            "Error collecting path a from JSON body: Couldn't parse JSON string: expected value at line 1 column 1");
  EXPECT_EQ(collect_ordered_request_chain({body("nope"), {}}, resp).error().message(),
            "Error processing first request in ordered request chain: Error collecting path nope from JSON body: "
            "Couldn't find nope in JSON");
}

// Covers the step from a full reply to a collectable one, which carries over the headers and the
// decoded body and leaves the status out.
TEST(Collect, FromAnHttpResponse) {
  http::Response reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/json"}, {"X-Token", "t1"}};
  reply.body = R"({"a": "b"})";
  auto resp = collectable_response(reply);
  EXPECT_EQ(collect(header("x-token"), resp), "=t1");
  EXPECT_EQ(collect(body("a"), resp), "=b");
}

}  // namespace
}  // namespace korvel::types
