/*
 * Turns the JSON text of a directive into an AgentProxyDirective, and offers small helpers that
 * display parts of it or copy them out. deserialize_agent_proxy_directive hands the text to
 * read_directive, which descends through one reader per nested object down to collect requests,
 * injection settings and edge functions. The object readers share a pattern: a Field table names
 * the members and says which may be absent, read_record passes the callback the index of the
 * member it found, and the callback fills that member of a local out. The order of a table
 * therefore has to match the indexes its callback uses. When a reader fails, it returns the error
 * in place of out, so no half-filled value gets out.
 */
#include "directive/lib.hpp"

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::directive {

namespace {

using json::Field;
using json::Presence;
using json::assign;

// A boolean whose null (like its absence) is false.
json::Read<bool> bool_or_false(json::Deserializer& d) {
  // null() has three outcomes: a reading error, true for a null, or false when another value is
  // waiting. It has to come first, since boolean() is meant for the value that remains when there
  // was no null.
  auto n = d.null();
  if (!n) return json::read_fail(std::move(n).error());
  if (*n) return false;
  return d.boolean();
}

}  // namespace

// --- collect requests -------------------------------------------------------------------------------

Result<ConfigMapPath> parse_config_map_path(std::string_view text) {
  // The first dot ends the name and the rest is the key, later dots included:
  // "app-settings.db.password" gives "app-settings" and "db.password".
  auto dot = text.find('.');
  // Refuses text without a dot, with an empty name (".key") or with an empty key. In "name." the
  // dot is at 4 and the size is 5, so dot + 1 equals the size. "a..b" passes, with key ".b".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size())
    return fail("Paths must contain at least two segments separated by '.'");
  return ConfigMapPath{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

// Reverses parse_config_map_path: a parsed name contains no dot, so the joined text splits into
// the same two parts again.
std::string config_map_path_display(const ConfigMapPath& p) { return p.name + "." + p.key; }

namespace {
constexpr std::string_view kK8sKinds[] = {"k8s.configmap"};
constexpr std::string_view kHashAlgorithms[] = {"sha256"};
// A Field without a Presence is required, so a missing path fails the record.
constexpr Field kPathField[] = {{"path"}};
constexpr Field kAlgField[] = {{"alg"}};
}  // namespace

json::Read<ConfigMapPath> deserialize_config_map_path(json::Deserializer& d) {
  // The phrase becomes the "expected ..." part of the error when the value is not a string.
  auto s = d.string("a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'");
  if (!s) return json::read_fail(std::move(s).error());
  auto p = parse_config_map_path(*s);
  // Quotes the rejected text along with the reason. For an item of a collect list this does not
  // fail the directive, because deserialize_collect_request goes on to its next alternative.
  if (!p) return json::read_fail("Couldn't convert " + *s + " to valid ConfigMapPath: " + p.error().message());
  return std::move(*p);
}

json::Read<HashAlgorithm> deserialize_hash_algorithm(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kHashAlgorithms);
  if (!i) return json::read_fail(std::move(i).error());
  // kHashAlgorithms has a single entry, so a successful read can only mean sha256. A second entry
  // would need the index mapped to a value here.
  return HashAlgorithm::Sha256;
}

json::Read<HashCollectRequest> deserialize_hash_collect_request(json::Deserializer& d) {
  HashCollectRequest out;
  // alg alone decides. A type member is not in kAlgField and is not checked, so {"alg": "sha256"}
  // is a complete request.
  auto r = json::read_record(d, "struct client.executable.hash", kAlgField, [&](std::size_t, json::Deserializer& v) {
    return assign(out.alg, deserialize_hash_algorithm(v));
  });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

namespace {
json::Read<K8sCollectRequest> deserialize_k8s_collect_request(json::Deserializer& d) {
  // Takes the type tag off first and leaves the other members in tagged->rest. With one entry in
  // kK8sKinds, success already means k8s.configmap, so the matched index is not looked at.
  auto tagged = json::read_internally_tagged(d, "internally tagged enum K8sCollectRequest", "type", kK8sKinds);
  if (!tagged) return json::read_fail(std::move(tagged).error());
  K8sCollectRequest out;
  auto r = json::read_tagged_record(tagged->rest, "struct variant K8sCollectRequest::ConfigMap", kPathField,
                                    [&](std::size_t, json::Deserializer& v) {
                                      return assign(out.path, deserialize_config_map_path(v));
                                    });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}
}  // namespace

json::Read<CollectRequest> deserialize_collect_request(json::Deserializer& d) {
  CollectRequest out;
  // Tried in this order, and the first that succeeds decides. The raw JSON reader has to stay
  // last: it takes whatever value it is given, so an alternative behind it would not get a turn.
  // {"type": "k8s.configmap", "path": "nodot"} fails the first three and is kept as unsupported
  // instead of failing the directive.
  const json::ValueVisitor alternatives[] = {
      [&](json::Deserializer& v) -> json::Read<void> {
        auto k = deserialize_k8s_collect_request(v);
        if (!k) return json::read_fail(std::move(k).error());
        // Assigned only after a successful read, so a failed alternative leaves nothing in out for
        // the next one to trip over.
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
        auto j = json::read_json_value(v);
        if (!j) return json::read_fail(std::move(j).error());
        out.request = std::move(*j);
        return {};
      },
  };
  // The item is buffered first, so that each alternative can read it from its start. Broken JSON
  // or too deep nesting inside the item still fails here, despite the catch-all.
  auto r = json::read_untagged(d, "CollectRequest", alternatives);
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

std::string collect_request_display(const CollectRequest& r) {
  // The std::get positions have to stay in step with Kind: 0 is K8s, 1 is HTTP and 3 is the raw
  // JSON. Where they disagree, std::get throws.
  switch (r.kind()) {
    case CollectRequest::Kind::K8s:
      return "K8s request for " + config_map_path_display(std::get<0>(r.request).path);
    case CollectRequest::Kind::Http: return types::non_identity_collect_request_display(std::get<1>(r.request));
    case CollectRequest::Kind::Hash: return "sha256";
    case CollectRequest::Kind::Unsupported: return "Unsupported request " + json::write_compact(std::get<3>(r.request));
  }
  return "";
}

// --- credential-injection settings --------------------------------------------------------------------

namespace {
// Indexed by Protocol: deserialize_filters_inject casts the position of the matched tag to the
// enum, and the two lookups below cast back. Both tables and the enum need the same order, and a
// new protocol needs an entry in each.
constexpr std::string_view kProtocols[] = {"http", "postgres", "redshift", "mysql", "redis", "snowflake", "oracleDatabase"};
constexpr std::string_view kProtocolNames[] = {"HTTP",  "Postgres",  "Redshift",       "MySQL",
                                               "Redis", "Snowflake", "Oracle Database"};
// username may be missing or null; password may be neither.
constexpr Field kUsernamePasswordFields[] = {{"username", Presence::Optional}, {"password"}};
constexpr Field kInjectField[] = {{"inject"}};
}  // namespace

std::string_view protocol_tag(AgentProxyDirectiveFiltersInject::Protocol p) {
  // p has to be one of the listed protocols, since its numeric value is used as the table index as
  // it stands.
  return kProtocols[static_cast<std::size_t>(p)];
}
std::string_view protocol_display_name(AgentProxyDirectiveFiltersInject::Protocol p) {
  return kProtocolNames[static_cast<std::size_t>(p)];
}

json::Read<AgentProxyDirectiveFiltersInjectUsernamePassword> deserialize_username_password(json::Deserializer& d) {
  AgentProxyDirectiveFiltersInjectUsernamePassword out;
  auto r = json::read_record(d, "struct AgentProxyDirectiveFiltersInjectUsernamePassword", kUsernamePasswordFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               if (i == 0) return assign(out.username, json::read_optional_string(v));
                               return assign(out.password, json::read_string(v));
                             });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveFiltersInject> deserialize_filters_inject(json::Deserializer& d) {
  using P = AgentProxyDirectiveFiltersInject::Protocol;
  AgentProxyDirectiveFiltersInject out;
  // The settings are an object whose single key is the protocol tag: {"mysql": {"password": "p"}}
  // gives index 3 and the inner object as payload. A second key or a bare string is an error.
  auto r = d.enumeration(kProtocols, [&](std::size_t index, json::VariantAccess& variant) {
    // Set before the payload is read, because the inner callback chooses the settings type from
    // it.
    out.protocol = static_cast<P>(index);
    return variant.newtype([&](json::Deserializer& v) -> json::Read<void> {
      // Snowflake takes HTTP settings rather than a username and password, so {"snowflake": {}} is
      // valid while {"mysql": {}} lacks its password.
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
  auto r = json::read_record(d, "struct AgentProxyDirectiveFilters", kInjectField,
                             [&](std::size_t, json::Deserializer& v) { return assign(out.inject, deserialize_filters_inject(v)); });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters(
    const std::optional<AgentProxyDirectiveFilters>& filters) {
  if (!filters) return std::nullopt;
  // Goes by the type held and not by the protocol, so Snowflake filters are returned as well as
  // HTTP ones. Username and password settings give an empty result, just like missing filters.
  const auto* http = std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&filters->inject.settings);
  if (!http) return std::nullopt;
  return types::clone_inject_http_filters(*http);
}

// --- the directive document -------------------------------------------------------------------------

namespace {
// The two spellings of a severity stand side by side, in the order of the enum, because the reader
// halves the index.
constexpr std::string_view kSeverities[] = {"Info", "info", "Warning", "warning", "Error", "error"};
constexpr std::string_view kActions[] = {"forward"};
// Has to keep the order of TlsCertificateVerificationMode, to which the matched index is cast.
constexpr std::string_view kVerificationModes[] = {"fullVerification", "noVerification"};

// Defaulted covers a missing tls, and bool_or_false covers a null one.
constexpr Field kClientWorkloadFields[] = {
    {"id", Presence::Optional}, {"name", Presence::Optional}, {"tls", Presence::Defaulted}};
// transportProtocol, host and port are required once an endpoint is given.
constexpr Field kServiceEndpointFields[] = {
    {"applicationProtocol", Presence::Optional}, {"transportProtocol"}, {"host"}, {"port"},
    {"tls", Presence::Defaulted}, {"tlsCertificateVerificationMode", Presence::Defaulted}};
// Only action is required, so {"action": "forward"} is the smallest target workload.
constexpr Field kServerWorkloadFields[] = {
    {"id", Presence::Optional},      {"name", Presence::Optional},    {"eventTypePrefix", Presence::Optional},
    {"serviceEndpoint", Presence::Optional}, {"action"}, {"filters", Presence::Optional},
    {"collect", Presence::Optional}};
constexpr Field kErrorMessageFields[] = {{"message"}, {"severity"}};
constexpr Field kAgentFields[] = {{"collect"}};
// version, id, issuedAt, expirationTime and targetWorkload have to be present; the others may be
// missing or null. The default case in read_directive stands for the last entry, so a new entry
// needs a case of its own.
constexpr Field kDirectiveFields[] = {
    {"version"},        {"id"},           {"resourceSetId", Presence::Optional},
    {"issuedAt"},       {"expirationTime"}, {"clientWorkload", Presence::Optional},
    {"targetWorkload"}, {"error", Presence::Optional}, {"agent", Presence::Optional},
    {"edgeFunctions", Presence::Optional}};

json::Read<std::vector<CollectRequest>> collect_list(json::Deserializer& d) {
  // Gives read_vec the one-argument shape that read_optional calls, and lets the target workload
  // and the agent share one list reader. By itself it refuses null.
  return json::read_vec<CollectRequest>(d, deserialize_collect_request);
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

// Writes the capitalised form whichever spelling was read.
nlohmann::json event_severity_to_json_value(EventSeverity s) { return std::string(event_severity_display(s)); }
nlohmann::json directive_action_to_json_value(DirectiveAction) { return "forward"; }

json::Read<EventSeverity> deserialize_event_severity(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kSeverities);
  if (!i) return json::read_fail(std::move(i).error());
  // Each severity owns two neighbouring entries, so halving the index gives the enum value:
  // "Warning" is 2 and "warning" is 3, and both give 1.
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
  // The index is the enum value, so "noVerification" gives 1. A null is refused here, although the
  // member itself may be missing.
  return static_cast<TlsCertificateVerificationMode>(*i);
}

json::Read<ClientWorkload> deserialize_client_workload(json::Deserializer& d) {
  ClientWorkload out;
  auto r = json::read_record(d, "struct ClientWorkload", kClientWorkloadFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               if (i == 0) return assign(out.id, json::read_optional_string(v));
                               if (i == 1) return assign(out.name, json::read_optional_string(v));
                               return assign(out.tls, bool_or_false(v));
                             });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveServerWorkloadServiceEndpoint> deserialize_service_endpoint(json::Deserializer& d) {
  AgentProxyDirectiveServerWorkloadServiceEndpoint out;
  auto r = json::read_record(d, "struct AgentProxyDirectiveServerWorkloadServiceEndpoint", kServiceEndpointFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               switch (i) {
                                 case 0: return assign(out.application_protocol, json::read_optional_string(v));
                                 case 1: return assign(out.transport_protocol, json::read_string(v));
                                 case 2: return assign(out.host, json::read_string(v));
                                 case 3: {
                                   // The reader enforces the upper bound, so the narrowing cast
                                   // below cannot lose anything: 65535 passes and 65536 is
                                   // refused. Negative, floating-point and quoted numbers are
                                   // refused too.
                                   auto n = v.unsigned_int("u16", 65535);
                                   if (!n) return json::read_fail(std::move(n).error());
                                   out.port = static_cast<std::uint16_t>(*n);
                                   return {};
                                 }
                                 case 4: return assign(out.tls, bool_or_false(v));
                                 default:
                                   return assign(out.tls_certificate_verification_mode,
                                                 deserialize_tls_verification_mode(v));
                               }
                             });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<AgentProxyDirectiveServerWorkload> deserialize_server_workload(json::Deserializer& d) {
  AgentProxyDirectiveServerWorkload out;
  auto r = json::read_record(
      d, "struct AgentProxyDirectiveServerWorkload", kServerWorkloadFields,
      [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
        switch (i) {
          case 0: return assign(out.id, json::read_optional_string(v));
          case 1: return assign(out.name, json::read_optional_string(v));
          case 2: return assign(out.event_type_prefix, json::read_optional_string(v));
          case 3:
            // read_optional turns a null into an absent endpoint and otherwise runs the endpoint
            // reader. filters and collect work the same way.
            return assign(out.service_endpoint,
                          json::read_optional<AgentProxyDirectiveServerWorkloadServiceEndpoint>(
                              v, deserialize_service_endpoint));
          // Not wrapped in read_optional, so a null action is an error.
          case 4: return assign(out.action, deserialize_directive_action(v));
          case 5:
            return assign(out.filters, json::read_optional<AgentProxyDirectiveFilters>(v, deserialize_directive_filters));
          default: return assign(out.collect, json::read_optional<std::vector<CollectRequest>>(v, collect_list));
        }
      });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<ErrorMessage> deserialize_error_message(json::Deserializer& d) {
  ErrorMessage out;
  auto r = json::read_record(d, "struct ErrorMessage", kErrorMessageFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               if (i == 0) return assign(out.message, json::read_string(v));
                               return assign(out.severity, deserialize_event_severity(v));
                             });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<Agent> deserialize_agent(json::Deserializer& d) {
  Agent out;
  // collect_list is called without read_optional, so an agent that is present needs a real list: a
  // null collect is an error, as is a missing one.
  auto r = json::read_record(d, "struct Agent", kAgentFields,
                             [&](std::size_t, json::Deserializer& v) { return assign(out.collect, collect_list(v)); });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

namespace {
json::Read<AgentProxyDirective> read_directive(json::Deserializer& d) {
  AgentProxyDirective out;
  auto r = json::read_record(
      d, "struct AgentProxyDirective", kDirectiveFields, [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
        switch (i) {
          case 0: return assign(out.version, json::read_string(v));
          case 1: return assign(out.id, json::read_string(v));
          case 2: return assign(out.resource_set_id, json::read_optional_string(v));
          case 3: return assign(out.issued_at, json::read_string(v));
          // Like issuedAt, stored as text without a format check, so code that uses it has to cope
          // with a string that is not a date.
          case 4: return assign(out.expiration_time, json::read_string(v));
          case 5:
            return assign(out.client_workload, json::read_optional<ClientWorkload>(v, deserialize_client_workload));
          // Read directly and not through read_optional, so a null target fails the whole
          // directive.
          case 6: return assign(out.target_workload, deserialize_server_workload(v));
          case 7: return assign(out.error, json::read_optional<ErrorMessage>(v, deserialize_error_message));
          case 8: return assign(out.agent, json::read_optional<Agent>(v, deserialize_agent));
          default:
            // The lambda supplies the one-argument reader that read_optional runs for a value
            // other than null. An empty list gives an empty vector, while null gives no vector at
            // all.
            return assign(out.edge_functions,
                          json::read_optional<std::vector<types::EdgeFunction>>(v, [](json::Deserializer& x) {
                            return json::read_vec<types::EdgeFunction>(x, types::deserialize_edge_function);
                          }));
        }
      });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}
}  // namespace

json::Read<AgentProxyDirective> deserialize_agent_proxy_directive(std::string_view text) {
  // The text has to end after the directive, apart from whitespace; a second value or stray
  // characters behind a valid object are an error.
  return json::from_text<AgentProxyDirective>(text, read_directive);
}

std::string copy_directive_id(const AgentProxyDirective& d) { return d.id; }

std::optional<std::string> copy_service_endpoint_host(const AgentProxyDirective& d) {
  if (!d.target_workload.service_endpoint) return std::nullopt;
  return d.target_workload.service_endpoint->host;
}

std::optional<std::string> service_endpoint_address(const AgentProxyDirective& d) {
  // Has to come before the reference below is taken, since dereferencing an empty optional is
  // undefined behaviour.
  if (!d.target_workload.service_endpoint) return std::nullopt;
  const auto& e = *d.target_workload.service_endpoint;
  // Host "db" and port 5432 give "db:5432".
  return e.host + ":" + std::to_string(e.port);
}

}  // namespace korvel::directive
