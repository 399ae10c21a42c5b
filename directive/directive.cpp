/*
 * Reads a policy's JSON text into the directive value types and renders some of them back as text.
 * deserialize_agent_proxy_directive hands the text to read_directive, which reads the top-level
 * record and descends through one reader per nested type. A record reader fills a local value
 * through a table of fields and returns it only if the whole table was read, so a failure anywhere
 * below travels up as an error and no half-filled directive gets out. Several enums are matched by
 * position: the index of a word in a constexpr table becomes the enumerator, so table order and
 * enum order must change together.
 */
#include "directive/directive.hpp"

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::directive {

namespace {

using json::defaulted;
using json::optional;
using json::required;

// A boolean whose null (like its absence) is false.
json::Read<bool> bool_or_false(json::Deserializer& d) {
  // The null test has to come first, since boolean() is meant for a value that is really there. A
  // failed test, a null and any other value are three separate outcomes, and only the last reaches
  // boolean().
  auto n = d.null();
  if (!n) return json::read_fail(std::move(n).error());
  if (*n) return false;
  return d.boolean();
}

}  // namespace

// --- collect requests -------------------------------------------------------------------------------

Result<ConfigMapPath> parse_config_map_path(std::string_view text) {
  // Only the first dot splits, so "name.very.long.key" gives name "name" and key "very.long.key".
  auto dot = text.find('.');
  // Both halves must be non-empty: ".key" has its dot at 0, and "name." has it at 4 with size 5.
  // This test must precede the substr calls, because npos + 1 wraps to 0 and a text without a dot
  // would come back whole as both name and key.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size())
    return fail("Paths must contain at least two segments separated by '.'");
  return ConfigMapPath{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

// Undoes parse_config_map_path exactly, because a parsed name holds no dot and the first dot is
// therefore the separator again.
std::string config_map_path_display(const ConfigMapPath& p) { return p.name + "." + p.key; }

namespace {
// With a single entry here and in kHashAlgorithms, the readers ignore the matched index. A second
// entry would be read as the first until its reader branches on that index.
constexpr std::string_view kK8sKinds[] = {"k8s.configmap"};
constexpr std::string_view kHashAlgorithms[] = {"sha256"};
}  // namespace

json::Read<ConfigMapPath> deserialize_config_map_path(json::Deserializer& d) {
  auto s = d.string("a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'");
  if (!s) return json::read_fail(std::move(s).error());
  auto p = parse_config_map_path(*s);
  // The message quotes the rejected text along with the parser's reason, so the offending path can
  // be found from the error alone.
  if (!p) return json::read_fail("Couldn't convert " + *s + " to valid ConfigMapPath: " + p.error().message());
  return std::move(*p);
}

json::Read<HashAlgorithm> deserialize_hash_algorithm(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kHashAlgorithms);
  if (!i) return json::read_fail(std::move(i).error());
  return HashAlgorithm::Sha256;
}

json::Read<HashCollectRequest> deserialize_hash_collect_request(json::Deserializer& d) {
  HashCollectRequest out;
  // Because alg is required, an object without it fails here, and deserialize_collect_request can
  // go on to its next alternative.
  auto r = json::read_record(d, "struct client.executable.hash", {required("alg", out.alg, deserialize_hash_algorithm)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

namespace {
json::Read<K8sCollectRequest> deserialize_k8s_collect_request(json::Deserializer& d) {
  // The tag is settled first, and what is left of the object, in rest, is then read as the
  // variant's own fields. An unknown type fails before path is looked at.
  auto tagged = json::read_internally_tagged(d, "internally tagged enum K8sCollectRequest", "type", kK8sKinds);
  if (!tagged) return json::read_fail(std::move(tagged).error());
  K8sCollectRequest out;
  auto r = json::read_tagged_record(tagged->rest, "struct variant K8sCollectRequest::ConfigMap",
                                    {required("path", out.path, deserialize_config_map_path)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}
}  // namespace

json::Read<CollectRequest> deserialize_collect_request(json::Deserializer& d) {
  CollectRequest out;
  // Order decides the result when a value would suit more than one reader. Each visitor assigns
  // out.request only after its reader succeeds, so a failed attempt leaves nothing behind. The
  // type assigned selects the variant index, which kind() casts to Kind, so the variant's
  // alternatives and the enumerators must stay in the same order.
  const json::ValueVisitor alternatives[] = {
      [&](json::Deserializer& v) -> json::Read<void> {
        auto k = deserialize_k8s_collect_request(v);
        if (!k) return json::read_fail(std::move(k).error());
        out.request = std::move(*k);
        return {};
      },
      [&](json::Deserializer& v) -> json::Read<void> {
        auto h = types::deserialize_non_identity_collect_request(v);
        if (!h) return json::read_fail(std::move(h).error());
        out.request = std::move(*h);
        return {};
      },
      [&](json::Deserializer& v) -> json::Read<void> {
        auto h = deserialize_hash_collect_request(v);
        if (!h) return json::read_fail(std::move(h).error());
        out.request = *h;
        return {};
      },
      [&](json::Deserializer& v) -> json::Read<void> {
        // Accepts whatever JSON the readers above turned down, which is why it must stay last: a
        // reader placed after it would not get a turn. An unknown kind of request is thus kept as
        // Unsupported and does not fail the whole directive.
        auto j = json::read_json_value(v);
        if (!j) return json::read_fail(std::move(j).error());
        out.request = std::move(*j);
        return {};
      },
  };
  auto r = json::read_untagged(d, "CollectRequest", alternatives);
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

std::string collect_request_display(const CollectRequest& r) {
  // The std::get calls use fixed indexes that must agree with the case they stand in; a mismatch
  // would throw std::bad_variant_access.
  switch (r.kind()) {
    case CollectRequest::Kind::K8s:
      return "K8s request for " + config_map_path_display(std::get<0>(r.request).path);
    case CollectRequest::Kind::Http: return types::non_identity_collect_request_display(std::get<1>(r.request));
    case CollectRequest::Kind::Hash: return "sha256";
    case CollectRequest::Kind::Unsupported: return "Unsupported request " + json::write_compact(std::get<3>(r.request));
  }
  // Reached only when kind() equals none of the enumerators, as for a variant left valueless by an
  // assignment that threw.
  return "";
}

// --- credential-injection settings --------------------------------------------------------------------

namespace {
// Runs parallel to kProtocolNames and to the Protocol enumerators. For example, "oracleDatabase"
// is entry 6, which becomes Protocol::OracleDatabase and is displayed as "Oracle Database". A new
// protocol needs the same position in all three.
constexpr std::string_view kProtocols[] = {"http", "postgres", "redshift", "mysql", "redis", "snowflake", "oracleDatabase"};
constexpr std::string_view kProtocolNames[] = {"HTTP",  "Postgres",  "Redshift",       "MySQL",
                                               "Redis", "Snowflake", "Oracle Database"};
}  // namespace

std::string_view protocol_display_name(AgentProxyDirectiveFiltersInject::Protocol p) {
  // The index is not range-checked, so p must be one of the declared enumerators.
  return kProtocolNames[static_cast<std::size_t>(p)];
}

json::Read<AgentProxyDirectiveFiltersInjectUsernamePassword> deserialize_username_password(json::Deserializer& d) {
  AgentProxyDirectiveFiltersInjectUsernamePassword out;
  // Leaving out username gives an empty optional, while leaving out password fails the read.
  auto r = json::read_record(d, "struct AgentProxyDirectiveFiltersInjectUsernamePassword",
                             {optional("username", out.username, json::read_optional_string),
                              required("password", out.password, json::read_string)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveFiltersInject> deserialize_filters_inject(json::Deserializer& d) {
  using P = AgentProxyDirectiveFiltersInject::Protocol;
  AgentProxyDirectiveFiltersInject out;
  auto r = d.enumeration(kProtocols, [&](std::size_t index, json::VariantAccess& variant) {
    // The protocol must be stored before the payload is read, because the inner reader looks at it
    // to choose the type of settings.
    out.protocol = static_cast<P>(index);
    return variant.newtype([&](json::Deserializer& v) -> json::Read<void> {
      // Keeps protocol and the settings alternative in step. The word "snowflake" has index 5 and
      // takes this branch; "redis" has index 4 and falls through to the username and password
      // reader.
      if (out.protocol == P::Http || out.protocol == P::Snowflake) {
        auto h = types::deserialize_inject_http(v);
        if (!h) return json::read_fail(std::move(h).error());
        out.settings = std::move(*h);
        return {};
      }
      auto up = deserialize_username_password(v);
      if (!up) return json::read_fail(std::move(up).error());
      out.settings = std::move(*up);
      return {};
    });
  });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveFilters> deserialize_directive_filters(json::Deserializer& d) {
  AgentProxyDirectiveFilters out;
  auto r = json::read_record(d, "struct AgentProxyDirectiveFilters",
                             {required("inject", out.inject, deserialize_filters_inject)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters(
    const std::optional<AgentProxyDirectiveFilters>& filters) {
  if (!filters) return std::nullopt;
  // Goes by the alternative actually held and does not consult protocol, so it relies on
  // deserialize_filters_inject having paired the two. A default-constructed value also counts as
  // HTTP, that being the first alternative.
  const auto* http = std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&filters->inject.settings);
  if (!http) return std::nullopt;
  return types::clone_inject_http_filters(*http);
}

// --- the directive document -------------------------------------------------------------------------

namespace {
// Each severity takes two neighbouring entries, capitalised then lower case, and
// deserialize_event_severity halves the index. Spellings must be added in a way that keeps this
// pairing.
constexpr std::string_view kSeverities[] = {"Info", "info", "Warning", "warning", "Error", "error"};
constexpr std::string_view kActions[] = {"forward"};
// Same order as the TlsCertificateVerificationMode enumerators, since the index is cast directly:
// 0 is FullVerification and 1 is NoVerification.
constexpr std::string_view kVerificationModes[] = {"fullVerification", "noVerification"};

// Gives read_vec the one-argument shape a field table expects. The server workload wraps it in
// nullable; Agent uses it bare.
json::Read<std::vector<CollectRequest>> collect_list(json::Deserializer& d) {
  return json::read_vec<CollectRequest>(d, deserialize_collect_request);
}

json::Read<std::vector<types::EdgeFunction>> edge_function_list(json::Deserializer& d) {
  return json::read_vec<types::EdgeFunction>(d, types::deserialize_edge_function);
}
}  // namespace

std::string_view event_severity_display(EventSeverity s) {
  switch (s) {
    case EventSeverity::Info: return "Info";
    case EventSeverity::Warning: return "Warning";
    case EventSeverity::Error: return "Error";
  }
  return "Info";
}

// Writes the capitalised word, which deserialize_event_severity accepts, so a severity survives
// being written and read again.
nlohmann::json event_severity_to_json_value(EventSeverity s) { return std::string(event_severity_display(s)); }
// The argument is ignored because Forward is the only action; a second enumerator would need a
// switch here.
nlohmann::json directive_action_to_json_value(DirectiveAction) { return "forward"; }

json::Read<EventSeverity> deserialize_event_severity(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kSeverities);
  if (!i) return json::read_fail(std::move(i).error());
  // Maps both spellings to one value: "Warning" is 2 and "warning" is 3, and either divided by 2
  // gives 1, EventSeverity::Warning.
  return static_cast<EventSeverity>(*i / 2);
}

json::Read<DirectiveAction> deserialize_directive_action(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kActions);
  if (!i) return json::read_fail(std::move(i).error());
  return DirectiveAction::Forward;
}

json::Read<TlsCertificateVerificationMode> deserialize_tls_verification_mode(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kVerificationModes);
  if (!i) return json::read_fail(std::move(i).error());
  return static_cast<TlsCertificateVerificationMode>(*i);
}

json::Read<ClientWorkload> deserialize_client_workload(json::Deserializer& d) {
  ClientWorkload out;
  auto r = json::read_record(d, "struct ClientWorkload",
                             {optional("id", out.id, json::read_optional_string),
                              optional("name", out.name, json::read_optional_string),
                              defaulted("tls", out.tls, bool_or_false)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveServerWorkloadServiceEndpoint> deserialize_service_endpoint(json::Deserializer& d) {
  AgentProxyDirectiveServerWorkloadServiceEndpoint out;
  // An omitted tlsCertificateVerificationMode leaves the struct's initial FullVerification, so
  // turning verification off takes an explicit "noVerification". The tls flag goes through
  // bool_or_false and so also takes null.
  auto r = json::read_record(
      d, "struct AgentProxyDirectiveServerWorkloadServiceEndpoint",
      {optional("applicationProtocol", out.application_protocol, json::read_optional_string),
       required("transportProtocol", out.transport_protocol, json::read_string),
       required("host", out.host, json::read_string),
       required("port", out.port, json::read_u16),
       defaulted("tls", out.tls, bool_or_false),
       defaulted("tlsCertificateVerificationMode", out.tls_certificate_verification_mode,
                 deserialize_tls_verification_mode)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveServerWorkload> deserialize_server_workload(json::Deserializer& d) {
  AgentProxyDirectiveServerWorkload out;
  // For collect, null gives an empty optional while an empty array gives a present but empty
  // vector, so users of the field must handle both.
  auto r = json::read_record(
      d, "struct AgentProxyDirectiveServerWorkload",
      {optional("id", out.id, json::read_optional_string),
       optional("name", out.name, json::read_optional_string),
       optional("eventTypePrefix", out.event_type_prefix, json::read_optional_string),
       optional("serviceEndpoint", out.service_endpoint, json::nullable(deserialize_service_endpoint)),
       required("action", out.action, deserialize_directive_action),
       optional("filters", out.filters, json::nullable(deserialize_directive_filters)),
       optional("collect", out.collect, json::nullable(collect_list))});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<ErrorMessage> deserialize_error_message(json::Deserializer& d) {
  ErrorMessage out;
  auto r = json::read_record(d, "struct ErrorMessage",
                             {required("message", out.message, json::read_string),
                              required("severity", out.severity, deserialize_event_severity)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<Agent> deserialize_agent(json::Deserializer& d) {
  Agent out;
  // Unlike the server workload's list, this one is required and not nullable: an agent object
  // without collect is an error, though the agent itself may be missing.
  auto r = json::read_record(d, "struct Agent", {required("collect", out.collect, collect_list)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

namespace {
json::Read<AgentProxyDirective> read_directive(json::Deserializer& d) {
  AgentProxyDirective out;
  // The error field is data inside a directive that was read successfully; a failed read is
  // reported through the returned Read instead. The version is stored as sent, with no check of
  // its value.
  auto r = json::read_record(
      d, "struct AgentProxyDirective",
      {required("version", out.version, json::read_string),
       required("id", out.id, json::read_string),
       optional("resourceSetId", out.resource_set_id, json::read_optional_string),
       required("issuedAt", out.issued_at, json::read_string),
       required("expirationTime", out.expiration_time, json::read_string),
       optional("clientWorkload", out.client_workload, json::nullable(deserialize_client_workload)),
       required("targetWorkload", out.target_workload, deserialize_server_workload),
       optional("error", out.error, json::nullable(deserialize_error_message)),
       optional("agent", out.agent, json::nullable(deserialize_agent)),
       optional("edgeFunctions", out.edge_functions, json::nullable(edge_function_list))});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}
}  // namespace

// The only reader here that starts from text; the others expect a Deserializer already standing at
// their value.
json::Read<AgentProxyDirective> deserialize_agent_proxy_directive(std::string_view text) {
  return json::from_text<AgentProxyDirective>(text, read_directive);
}

std::string copy_directive_id(const AgentProxyDirective& d) { return d.id; }

std::optional<std::string> copy_service_endpoint_host(const AgentProxyDirective& d) {
  if (!d.target_workload.service_endpoint) return std::nullopt;
  return d.target_workload.service_endpoint->host;
}

std::optional<std::string> service_endpoint_address(const AgentProxyDirective& d) {
  // A directive may come without an endpoint, so this must be tested before the dereference below.
  if (!d.target_workload.service_endpoint) return std::nullopt;
  const auto& e = *d.target_workload.service_endpoint;
  return e.host + ":" + std::to_string(e.port);
}

}  // namespace korvel::directive
