/*
 * Feeds JSON text to the directive reader and compares the resulting fields, display strings and
 * error messages exactly, positions included. Two full directives exercise the path from text to
 * typed value, while base, endpoint and inject build small documents around one varied piece and
 * read reduces the outcome to "ok" or the error text. The last tests call the collect, config-map
 * path and severity readers directly, without a directive around them. The expected columns count
 * characters of the generated text, so a change to the wording or spacing of a builder shifts
 * them.
 */
#include "directive/directive.hpp"

#include <gtest/gtest.h>

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::directive {
namespace {

// A directive for an HTTP server workload, with collect requests of every kind and both edge-function kinds.
const char* kHttpDirective = R"({
  "version": "1.0.0",
  "id": "dir-7",
  "resourceSetId": null,
  "issuedAt": "2021-12-17T18:08:56Z",
  "expirationTime": "not a date",
  "clientWorkload": {"id": "cw-1", "name": "ci", "tls": null, "extra": {"deep": [1, {"x": null}]}},
  "targetWorkload": {
    "id": "sw-1",
    "name": "api",
    "eventTypePrefix": "korvel.",
    "serviceEndpoint": {"applicationProtocol": "http", "transportProtocol": "TCP", "host": "api.internal", "port": 443, "tls": true,
                        "tlsCertificateVerificationMode": "noVerification"},
    "action": "forward",
    "filters": {"inject": {"http": {
      "headers": [{"action": "replace", "Authorization": "Bearer $API_TOKEN"}],
      "queryParameters": [{"action": "delete", "debug": ""}],
      "body": [{"action": "replace", "path": "data.user", "value": "$USER"}],
      "contentType": "application/json",
      "signature": {"aws": {"version": "4", "serviceName": "execute-api", "region": "eu-west-1",
                            "accessKeyId": "$AK", "secretAccessKey": "$SK", "sessionToken": "$ST"}}
    }}},
    "collect": [
      {"type": "k8s.configmap", "path": "app-settings.db.password"},
      {"type": "http.header", "format": "aws.signature.v4.accessKeyId", "path": "authorization"},
      {"alg": "sha256", "type": "client.executable.hash"},
      {"type": "http.identity", "format": "json", "path": "a"},
      {"type": "k8s.configmap", "path": "nodot"},
      {"alg": "sha512"},
      42
    ]
  },
  "error": null,
  "agent": {"collect": [{"alg": "sha256"}]},
  "edgeFunctions": [
    {"type": "credential", "data": {
      "httpRequest": {"method": "POST", "host": "vault.internal", "port": 8200, "path": "/v1/auth", "tls": true,
                      "timeoutConnect": 5, "timeout": 30, "headers": [{"X-Role": "ci"}],
                      "template": {"type": "json", "data": {"jwt": "$PROXY_JWT"}},
                      "httpInjectFilters": {"body": [{"action": "replace", "path": "jwt", "value": "$ID_TOKEN"}]}},
      "responseQuery": [{"fieldTemplate": "$PROXY_VAULT_TOKEN",
                         "valueCollect": [{"type": "http.body", "format": "json", "path": "auth"},
                                          {"type": "http.identity", "format": "json", "path": "client_token"}],
                         "cacheWith": {"type": "http.body", "format": "json", "path": "auth.lease_duration"}}]}},
    {"encodeArgs": {"encoding": "base64", "input": "$USER:$PROXY_VAULT_TOKEN", "fieldTemplate": "$PROXY_BASIC", "cacheDuration": 300},
     "type": "encode"}
  ]
})";

// The undeclared "extra" member of clientWorkload holds nested lists and objects, which have to be
// skipped whole for the members after it to be read.
TEST(Directive, ReadsAnHttpDirectiveEndToEnd) {
  auto r = deserialize_agent_proxy_directive(kHttpDirective);
  // ASSERT rather than EXPECT, because everything below dereferences r.
  ASSERT_TRUE(r) << r.error().text();
  const auto& d = *r;
  EXPECT_EQ(d.version, "1.0.0");
  EXPECT_EQ(copy_directive_id(d), "dir-7");
  EXPECT_FALSE(d.resource_set_id);
  EXPECT_EQ(d.issued_at, "2021-12-17T18:08:56Z");
  // Timestamps are kept as plain strings and not parsed, so even "not a date" is accepted and
  // handed on unchanged.
  EXPECT_EQ(d.expiration_time, "not a date");
  ASSERT_TRUE(d.client_workload);
  EXPECT_EQ(d.client_workload->id, "cw-1");
  // The document has "tls": null here, which reads as false instead of failing as a non-boolean.
  EXPECT_FALSE(d.client_workload->tls);
  const auto& t = d.target_workload;
  EXPECT_EQ(t.event_type_prefix, "korvel.");
  ASSERT_TRUE(t.service_endpoint);
  EXPECT_EQ(t.service_endpoint->tls_certificate_verification_mode, TlsCertificateVerificationMode::NoVerification);
  EXPECT_EQ(service_endpoint_address(d), "api.internal:443");
  EXPECT_EQ(copy_service_endpoint_host(d), "api.internal");
  ASSERT_TRUE(t.filters);
  EXPECT_EQ(t.filters->inject.protocol, AgentProxyDirectiveFiltersInject::Protocol::Http);
  auto http = http_inject_filters(t.filters);
  ASSERT_TRUE(http);
  // The header is named by a key of its entry, next to "action", and its value is that key's
  // value. The $ placeholder stays unexpanded.
  EXPECT_EQ(http->headers[0].value, "Bearer $API_TOKEN");
  EXPECT_EQ(http->query_parameters[0].action, types::InjectAction::Delete);
  EXPECT_EQ(http->body[0].path, "data.user");
  ASSERT_TRUE(http->content_type);
  EXPECT_EQ(http->content_type->kind, types::HttpContentType::Kind::ApplicationJson);
  ASSERT_TRUE(http->signature);
  EXPECT_EQ(http->signature->aws.service_name.name, "execute-api");

  ASSERT_TRUE(t.collect);
  // The display strings show which form each item was taken for, so one list comparison checks
  // both the order of the items and their classification.
  std::vector<std::string> shown;
  for (const auto& c : *t.collect) shown.push_back(collect_request_display(c));
  // The first three items match the K8s, HTTP and hash forms; the other four fit none and are kept
  // as raw JSON. Among them are a path without a dot and sha512, which is not a listed algorithm.
  // Raw objects print with sorted keys: type, format, path in the input becomes format, path,
  // type.
  const std::vector<std::string> expected_collect = {
      "K8s request for app-settings.db.password",
      "HeaderAsAWSSignatureV4AccessKeyId(\n    \"authorization\",\n)",
      "sha256",
      R"(Unsupported request {"format":"json","path":"a","type":"http.identity"})",
      R"(Unsupported request {"path":"nodot","type":"k8s.configmap"})",
      R"(Unsupported request {"alg":"sha512"})",
      "Unsupported request 42",
  };
  EXPECT_EQ(shown, expected_collect);
  // Only the first dot splits the path, so the later one stays in the key.
  EXPECT_EQ(std::get<K8sCollectRequest>((*t.collect)[0].request).path, (ConfigMapPath{"app-settings", "db.password"}));

  ASSERT_TRUE(d.agent);
  ASSERT_EQ(d.agent->collect.size(), 1u);
  // The agent's list uses the same item reader as the target's, and a bare {"alg": "sha256"}
  // counts as a hash request without a type member.
  EXPECT_EQ(d.agent->collect[0].kind(), CollectRequest::Kind::Hash);

  ASSERT_TRUE(d.edge_functions);
  ASSERT_EQ(d.edge_functions->size(), 2u);
  EXPECT_EQ(types::edge_function_display((*d.edge_functions)[0]), "credential function to vault.internal:8200");
  // This function gives its type after encodeArgs, so the tag has to be found even when it is not
  // the first member.
  EXPECT_EQ(types::edge_function_display((*d.edge_functions)[1]),
            "encode function to encode $USER:$PROXY_VAULT_TOKEN as Base64, cache as $PROXY_BASIC for 300s");
  const auto& cf = (*d.edge_functions)[0].credential();
  // The template data is held as JSON, not as source text, so it is written back without the space
  // it had after the colon.
  EXPECT_EQ(json::write_compact(cf.http_request.body_template->json), R"({"jwt":"$PROXY_JWT"})");
  // The first valueCollect entry is the base request and the later ones become refinements, so
  // refinements[0] is the http.identity entry.
  EXPECT_EQ(cf.response_query[0].value_collect.refinements[0].path.segments[0], "client_token");
}

// Uses the alternative spellings: the action as {"forward": null} instead of a string, a
// lower-case severity, empty timestamps and an undeclared "x" inside the settings. The policy
// error is data in the document, not a reading failure.
const char* kPostgresDirective = R"({"version": "1", "id": "d", "issuedAt": "", "expirationTime": "",
  "clientWorkload": {"id": "c1"},
  "targetWorkload": {"id": "s1", "action": {"forward": null},
                     "serviceEndpoint": {"transportProtocol": "TCP", "host": "db", "port": 5432},
                     "filters": {"inject": {"postgres": {"username": "$DB_USER", "password": "$DB_PASS", "x": 1}}}},
  "error": {"message": "No policy matched", "severity": "warning"}})";

TEST(Directive, ReadsAUsernamePasswordDirectiveWithAnError) {
  auto r = deserialize_agent_proxy_directive(kPostgresDirective);
  ASSERT_TRUE(r) << r.error().text();
  const auto& t = r->target_workload;
  EXPECT_EQ(t.filters->inject.protocol, AgentProxyDirectiveFiltersInject::Protocol::Postgres);
  // std::get throws if the variant holds another type, so this also checks that "postgres" leads
  // to username and password settings.
  const auto& up = std::get<AgentProxyDirectiveFiltersInjectUsernamePassword>(t.filters->inject.settings);
  EXPECT_EQ(up.username, "$DB_USER");
  EXPECT_EQ(up.password, "$DB_PASS");
  // Empty although filters are present, because the settings are not HTTP ones.
  EXPECT_FALSE(http_inject_filters(t.filters));
  EXPECT_FALSE(t.service_endpoint->tls);
  // Neither TLS member is in the document: tls then reads false and the verification mode is the
  // full one.
  EXPECT_EQ(t.service_endpoint->tls_certificate_verification_mode, TlsCertificateVerificationMode::FullVerification);
  EXPECT_EQ(service_endpoint_address(*r), "db:5432");
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->message, "No policy matched");
  EXPECT_EQ(r->error->severity, EventSeverity::Warning);
  // Input "warning" is written back capitalised, since the value remembers the severity and not
  // the spelling.
  EXPECT_EQ(json::write_compact(event_severity_to_json_value(r->error->severity)), "\"Warning\"");
  EXPECT_FALSE(r->edge_functions);
  EXPECT_EQ(protocol_display_name(t.filters->inject.protocol), "Postgres");
}

// Builds a directive with the required top-level members. target becomes the targetWorkload value;
// extra is pasted behind it inside the outer object, so it has to bring its own leading comma. The
// text before target is 86 characters and the default target 21, so base() ends at column 108.
std::string base(const std::string& target = R"({"action": "forward"})", const std::string& extra = "") {
  return R"({"version": "1", "id": "d", "issuedAt": "i", "expirationTime": "e", "targetWorkload": )" + target + extra + "}";
}

// fields follows a comma, so it cannot be empty. It starts after 169 characters: "port": 65536
// adds 13 and ends at column 182, the position its rejection reports.
std::string endpoint(const std::string& fields) {
  return base(R"({"action": "forward", "serviceEndpoint": {"transportProtocol": "TCP", "host": "h", )" + fields + "}}");
}

// value begins at column 131, which is where inject("5") is reported.
std::string inject(const std::string& value) {
  return base(R"({"action": "forward", "filters": {"inject": )" + value + "}}");
}

// Folds both outcomes into one string, so that a table can list accepted and rejected documents
// side by side.
std::string read(const std::string& text) {
  auto r = deserialize_agent_proxy_directive(text);
  return r ? "ok" : r.error().text();
}

TEST(Directive, MinimalDirective) {
  // Whitespace after the closing brace is allowed, unlike other trailing characters.
  auto r = deserialize_agent_proxy_directive(base() + "  \n ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->client_workload);
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->agent);
  EXPECT_FALSE(r->edge_functions);
  EXPECT_FALSE(r->target_workload.service_endpoint);
  EXPECT_FALSE(r->target_workload.collect);
  EXPECT_FALSE(service_endpoint_address(*r));
  // An empty list is present and empty, whereas null means absent, and callers can tell the two
  // apart.
  auto empty_list = deserialize_agent_proxy_directive(base(R"({"action": "forward"})", R"(, "edgeFunctions": [])"));
  ASSERT_TRUE(empty_list);
  ASSERT_TRUE(empty_list->edge_functions);
  EXPECT_TRUE(empty_list->edge_functions->empty());
  EXPECT_FALSE(deserialize_agent_proxy_directive(base(R"({"action": "forward"})", R"(, "edgeFunctions": null)"))->edge_functions);
}

TEST(Directive, Rejections) {
  // Each pair is a document and the exact text that read returns for it. In base() + " x" the x is
  // character 110, hence column 110. A repeated key is an error even if both values are null,
  // reported at the end of the second key: 107 characters plus 24 gives column 131. A key in the
  // wrong case, such as "Version", is skipped as undeclared, so the complaint is about the missing
  // field, at the closing brace.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct AgentProxyDirective at line 1 column 3"},
      {base() + " x", "trailing characters at line 1 column 110"},
      {base() + " {}", "trailing characters at line 1 column 110"},
      {R"({"Version": "1", "id": "d", "issuedAt": "i", "expirationTime": "e", "targetWorkload": {"action": "forward"}})",
       "missing field `version` at line 1 column 108"},
      {base(R"({"action": "forward"})", R"(, "error": null, "error": null)"), "duplicate field `error` at line 1 column 131"},
      {base(R"({"action": "forward"})", R"(, "agent": {"collect": null})"),
       "invalid type: null, expected a sequence at line 1 column 134"},
      {base(R"({"action": "forward"})", R"(, "agent": {})"), "missing field `collect` at line 1 column 120"},
      {base("null"), "invalid type: null, expected struct AgentProxyDirectiveServerWorkload at line 1 column 90"},
      {R"({"version": 1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {base(R"({"action": "Forward"})"), "unknown variant `Forward`, expected `forward` at line 1 column 106"},
      {base(R"({"action": {"forward": 1}})"), "invalid type: integer `1`, expected unit at line 1 column 110"},
      {base(R"({"action": null})"), "expected value at line 1 column 98"},
      {base(R"({"action": {"forward": null, "x": null}})"), "expected value at line 1 column 113"},
      {base(R"({})"), "missing field `action` at line 1 column 88"},
      {endpoint(R"("port": 65535)"), "ok"},
      {endpoint(R"("port": 65536)"), "invalid value: integer `65536`, expected u16 at line 1 column 182"},
      {endpoint(R"("port": -1)"), "invalid value: integer `-1`, expected u16 at line 1 column 179"},
      {endpoint(R"("port": 443.0)"), "invalid type: floating point `443.0`, expected u16 at line 1 column 182"},
      {endpoint(R"("port": 1e2)"), "invalid type: floating point `100.0`, expected u16 at line 1 column 180"},
      {endpoint(R"("port": "443")"), "invalid type: string \"443\", expected u16 at line 1 column 182"},
      {endpoint(R"("port": 1, "tls": null)"), "ok"},
      {endpoint(R"("port": 1, "tls": true, "tls": true)"), "duplicate field `tls` at line 1 column 198"},
      {endpoint(R"("port": 1, "tlsCertificateVerificationMode": null)"), "expected value at line 1 column 215"},
      {endpoint(R"("port": 1, "tlsCertificateVerificationMode": "none")"),
       "unknown variant `none`, expected `fullVerification` or `noVerification` at line 1 column 220"},
      {base(R"({"action": "forward"})", R"(, "error": {"message": "m", "severity": "INFO"})"),
       "unknown variant `INFO`, expected one of `Info`, `info`, `Warning`, `warning`, `Error`, `error` at line 1 column 153"},
      {base(R"({"action": "forward"})", R"(, "error": {"message": "m", "severity": "error"})"), "ok"},
      {base(R"({"action": "forward", "unknown": [1, {"a": 2}], "x": {"y": "z"}})"), "ok"},
      {base(R"({"action": "forward", "unknown": [1 2]})"), "expected `,` or `]` at line 1 column 123"},
      {base(R"({"action": "forward", "collect": [{"path": "a.b", "type": "k8s.configmap"}, "unterminated]})"),
       "EOF while parsing a string at line 1 column 178"},
      // injection settings
      {inject(R"({"mysql": {"password": "p"}})"), "ok"},
      {inject(R"({"redis": {"username": null, "password": "p"}})"), "ok"},
      {inject(R"({"snowflake": {}})"), "ok"},
      {inject(R"({"Postgres": {"password": "p"}})"),
       "unknown variant `Postgres`, expected one of `http`, `postgres`, `redshift`, `mysql`, `redis`, `snowflake`, "
       "`oracleDatabase` at line 1 column 141"},
      {inject(R"("http")"), "invalid type: unit variant, expected newtype variant at line 1 column 137"},
      {inject(R"({"http": {}, "mysql": {"password": "p"}})"), "expected value at line 1 column 141"},
      {inject(R"({})"), "expected value at line 1 column 132"},
      {inject(R"(5)"), "expected value at line 1 column 131"},
      {base(R"({"action": "forward", "filters": {}})"), "missing field `inject` at line 1 column 121"},
      {base(R"({"action": "forward", "filters": null})"), "ok"},
      {inject(R"({"mysql": {"username": "u"}})"), "missing field `password` at line 1 column 157"},
      {inject(R"({"mysql": {"password": null}})"), "invalid type: null, expected a string at line 1 column 157"},
      {inject(R"({"mysql": {"password": "a", "password": "b"}})"), "duplicate field `password` at line 1 column 168"},
      {inject(R"({"http": {"headers": [{"a": "1"},{}]}})"),
       "Filter has the wrong number of fields, expected 2, found 1 at line 1 column 163"},
      // edge functions inside a directive carry the position after their element
      {base(R"({"action": "forward"})", R"(, "edgeFunctions": [{"type": "encode"}])"),
       "missing field `encodeArgs` at line 1 column 146"},
      {base(R"({"action": "forward"})", R"(, "edgeFunctions": ["encode"])"),
       "invalid type: string \"encode\", expected internally tagged enum EdgeFunction at line 1 column 135"},
      {base(R"({"action": "forward"})", R"(, "edgeFunctions": [{"data": 1}])"), "missing field `type` at line 1 column 138"},
      {base(R"({"action": "forward"})", R"(, "edgeFunctions": [{"type": 1}])"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 137"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed document tells which case
  // failed, since the cases share one source location.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

// Gives depth opening brackets followed by as many closing ones, so nested(2) is [[]]. depth must
// not be negative, because the cast would turn it into a huge length.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The reader accepts 127 open containers and fails on the 128th, so the room left for nested lists
// depends on how many levels already enclose them.
TEST(Directive, NestingLimit) {
  // Skipped undeclared values do not count.
  EXPECT_EQ(read(base(R"({"action": "forward", "x": )" + nested(5000) + "}")), "ok");
  // Inside an edge function every level counts: directive 1, list 2, function 3, so 124 more fit.
  auto with_edge = [](int depth) {
    // The valid encodeArgs after x let the function succeed once x fits, which leaves the depth as
    // the only thing that can fail. They are given as an array, whose elements fill the fields by
    // position.
    return base(R"({"action": "forward"})", R"(, "edgeFunctions": [{"type": "encode", "x": )" + nested(depth) +
                                                R"(, "encodeArgs": ["base64", "", "$P", 1]}])");
  };
  EXPECT_EQ(read(with_edge(124)), "ok");
  // The text before the brackets is 151 characters long and the error falls on the 125th opening
  // bracket: 151 + 125 = 276.
  EXPECT_EQ(read(with_edge(125)), "recursion limit exceeded at line 1 column 276");
  // And inside a collect item (buffered first): directive 1, target 2, list 3.
  auto with_collect = [](int depth) { return base(R"({"action": "forward", "collect": [)" + nested(depth) + "]}"); };
  // A list is none of the typed request forms, so the item is kept as raw JSON, but the depth
  // limit still applies to it.
  EXPECT_EQ(read(with_collect(124)), "ok");
  // The brackets start after 120 characters, and 120 + 125 = 245.
  EXPECT_EQ(read(with_collect(125)), "recursion limit exceeded at line 1 column 245");
}

// An item is tried as K8s, then HTTP, then hash, and raw JSON catches the rest. The inputs here
// fit several forms at once, or nearly fit one.
TEST(CollectRequest, TrialOrder) {
  auto one = [](const std::string& item) -> std::string {
    auto c = json::parse_content(item);
    if (!c) return c.error().text();
    json::ContentDeserializer d(*c, json::Deserializer::Mode::Borrowed);
    auto r = deserialize_collect_request(d);
    return r ? collect_request_display(*r) : r.error().text();
  };
  // The split leaves name "a" and key ".b"; joining them with a dot gives "a..b" back.
  EXPECT_EQ(one(R"({"type": "k8s.configmap", "path": "a..b"})"), "K8s request for a..b");
  // The alg member would satisfy the hash form too, but the K8s form is tried first and ignores
  // it.
  EXPECT_EQ(one(R"({"type": "k8s.configmap", "path": "cm.key", "alg": "sha256"})"), "K8s request for cm.key");
  // Tags are matched with their case, so this is no K8s request, and it has no alg to make it a
  // hash request.
  EXPECT_EQ(one(R"({"type": "K8S.CONFIGMAP", "path": "cm.key"})"), R"(Unsupported request {"path":"cm.key","type":"K8S.CONFIGMAP"})");
  // HTTP is tried before hash, so alg does not decide here either.
  EXPECT_EQ(one(R"({"type": "http.body", "format": "json", "path": "a.b", "alg": "sha256"})"),
            "BodyAsJson(\n    HttpPath {\n        segments: [\n            \"a\",\n            \"b\",\n        ],\n    },\n)");
  EXPECT_EQ(one(R"({"type": "http.header", "format": "json", "path": "a"})"),
            R"(Unsupported request {"format":"json","path":"a","type":"http.header"})");
  // A format written as {"json": {}} is not taken for "json", so the whole item stays raw.
  EXPECT_EQ(one(R"({"type": "http.body", "format": {"json": {}}, "path": "a"})"),
            R"(Unsupported request {"format":{"json":{}},"path":"a","type":"http.body"})");
  EXPECT_EQ(one(R"({"alg": "SHA256"})"), R"(Unsupported request {"alg":"SHA256"})");
  EXPECT_EQ(one(R"({"alg": "sha256"})"), "sha256");
  // Null, strings, empty lists and empty objects fail the three typed forms and are kept as raw
  // JSON rather than reported as errors.
  EXPECT_EQ(one("null"), "Unsupported request null");
  EXPECT_EQ(one(R"("text")"), R"(Unsupported request "text")");
  EXPECT_EQ(one("[]"), "Unsupported request []");
  EXPECT_EQ(one("{}"), "Unsupported request {}");
}

TEST(ConfigMapPath, Parsing) {
  EXPECT_EQ(parse_config_map_path("a..b").value(), (ConfigMapPath{"a", ".b"}));
  // In turn: no dot, nothing after the dot, nothing before it, and no text at all. The four share
  // one message.
  for (const char* bad : {"name", "name.", ".key", ""})
    EXPECT_EQ(parse_config_map_path(bad).error().message(), "Paths must contain at least two segments separated by '.'")
        << bad;
  auto read = [](const char* text) {
    auto r = json::from_text<ConfigMapPath>(text, deserialize_config_map_path);
    return r ? config_map_path_display(*r) : r.error().text();
  };
  // The conversion error quotes the rejected text and, unlike the type error below, carries no
  // position.
  EXPECT_EQ(read(R"("x")"),
            "Couldn't convert x to valid ConfigMapPath: Paths must contain at least two segments separated by '.'");
  EXPECT_EQ(read("1"),
            "invalid type: integer `1`, expected a string with segments delimited by '.', like 'name.key' or "
            "'name.very.long.key' at line 1 column 1");
}

TEST(EventSeverity, Forms) {
  auto read = [](const char* text) {
    auto r = json::from_text<EventSeverity>(text, deserialize_event_severity);
    return r ? std::string(event_severity_display(*r)) : r.error().text();
  };
  EXPECT_EQ(read(R"("warning")"), "Warning");
  EXPECT_EQ(read(R"("Warning")"), "Warning");
  EXPECT_EQ(read(R"("info")"), "Info");
  // A severity may also be written as an object with its name as the key and null as the value.
  EXPECT_EQ(read(R"({"Error": null})"), "Error");
  EXPECT_EQ(json::write_compact(directive_action_to_json_value(DirectiveAction::Forward)), "\"forward\"");
}

}  // namespace
}  // namespace korvel::directive
