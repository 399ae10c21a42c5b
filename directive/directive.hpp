#pragma once
// The directive: the control plane's access-policy decision for one connection, read from the
// `policy` text of a GetPolicy reply, with its collect requests and credential-injection settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"
#include "support/json/reader.hpp"
#include "types/edge_functions/credential.hpp"
#include "types/filter.hpp"
#include "types/net.hpp"

namespace korvel::directive {

// --- collect requests -------------------------------------------------------------------------------

// A config-map entry: "name.key" (the key may hold further dots).
struct ConfigMapPath {
  std::string name;
  std::string key;
  friend bool operator==(const ConfigMapPath&, const ConfigMapPath&) = default;
};

[[nodiscard]] Result<ConfigMapPath> parse_config_map_path(std::string_view text);
std::string config_map_path_display(const ConfigMapPath& p);

// The one variant ConfigMap (tag "k8s.configmap").
struct K8sCollectRequest {
  ConfigMapPath path;
  friend bool operator==(const K8sCollectRequest&, const K8sCollectRequest&) = default;
};

enum class HashAlgorithm { Sha256 };

struct HashCollectRequest {
  HashAlgorithm alg = HashAlgorithm::Sha256;
  friend bool operator==(const HashCollectRequest&, const HashCollectRequest&) = default;
};

struct CollectRequest {
  enum class Kind { K8s, Http, Hash, Unsupported };
  std::variant<K8sCollectRequest, types::NonIdentityHttpCollectRequest, HashCollectRequest, nlohmann::json> request;
  Kind kind() const { return static_cast<Kind>(request.index()); }
  friend bool operator==(const CollectRequest&, const CollectRequest&) = default;
};

[[nodiscard]] json::Read<ConfigMapPath> deserialize_config_map_path(json::Deserializer& d);
[[nodiscard]] json::Read<HashAlgorithm> deserialize_hash_algorithm(json::Deserializer& d);
[[nodiscard]] json::Read<HashCollectRequest> deserialize_hash_collect_request(json::Deserializer& d);
// Tried in turn on the buffered value: config map, HTTP (non-identity), hash, and otherwise unsupported.
[[nodiscard]] json::Read<CollectRequest> deserialize_collect_request(json::Deserializer& d);

// "K8s request for name.key", the HTTP request's dump, "sha256", "Unsupported request {compact JSON}".
std::string collect_request_display(const CollectRequest& r);

// --- credential-injection settings --------------------------------------------------------------------

struct AgentProxyDirectiveFiltersInjectUsernamePassword {
  std::optional<std::string> username;
  std::string password;
  friend bool operator==(const AgentProxyDirectiveFiltersInjectUsernamePassword&,
                         const AgentProxyDirectiveFiltersInjectUsernamePassword&) = default;
};

struct AgentProxyDirectiveFiltersInject {
  enum class Protocol { Http, Postgres, Redshift, Mysql, Redis, Snowflake, OracleDatabase };
  Protocol protocol = Protocol::Http;
  // Http and Snowflake hold the HTTP settings, the others a username and password.
  std::variant<types::AgentProxyDirectiveFiltersInjectHTTP, AgentProxyDirectiveFiltersInjectUsernamePassword> settings;
  friend bool operator==(const AgentProxyDirectiveFiltersInject&, const AgentProxyDirectiveFiltersInject&) = default;
};

// "HTTP", "Postgres", "Redshift", "MySQL", "Redis", "Snowflake", "Oracle Database"
std::string_view protocol_display_name(AgentProxyDirectiveFiltersInject::Protocol p);

struct AgentProxyDirectiveFilters {
  AgentProxyDirectiveFiltersInject inject;
  friend bool operator==(const AgentProxyDirectiveFilters&, const AgentProxyDirectiveFilters&) = default;
};

[[nodiscard]]
json::Read<AgentProxyDirectiveFiltersInjectUsernamePassword> deserialize_username_password(json::Deserializer& d);
[[nodiscard]] json::Read<AgentProxyDirectiveFiltersInject> deserialize_filters_inject(json::Deserializer& d);
[[nodiscard]] json::Read<AgentProxyDirectiveFilters> deserialize_directive_filters(json::Deserializer& d);

// A copy of the HTTP settings for "http" and "snowflake"; none for other protocols or no filters.
std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters(
    const std::optional<AgentProxyDirectiveFilters>& filters);

// --- the directive document -------------------------------------------------------------------------

enum class EventSeverity { Info, Warning, Error };
enum class DirectiveAction { Forward };
enum class TlsCertificateVerificationMode { FullVerification, NoVerification };

// "Info", "Warning", "Error"
std::string_view event_severity_display(EventSeverity s);
nlohmann::json event_severity_to_json_value(EventSeverity s);
nlohmann::json directive_action_to_json_value(DirectiveAction a);

struct ClientWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool tls = false;
  friend bool operator==(const ClientWorkload&, const ClientWorkload&) = default;
};

struct AgentProxyDirectiveServerWorkloadServiceEndpoint {
  std::optional<std::string> application_protocol;
  std::string transport_protocol;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  TlsCertificateVerificationMode tls_certificate_verification_mode = TlsCertificateVerificationMode::FullVerification;
  friend bool operator==(const AgentProxyDirectiveServerWorkloadServiceEndpoint&,
                         const AgentProxyDirectiveServerWorkloadServiceEndpoint&) = default;
};

struct AgentProxyDirectiveServerWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> event_type_prefix;
  std::optional<AgentProxyDirectiveServerWorkloadServiceEndpoint> service_endpoint;
  DirectiveAction action = DirectiveAction::Forward;
  std::optional<AgentProxyDirectiveFilters> filters;
  std::optional<std::vector<CollectRequest>> collect;
  friend bool operator==(const AgentProxyDirectiveServerWorkload&, const AgentProxyDirectiveServerWorkload&) = default;
};

struct ErrorMessage {
  std::string message;
  EventSeverity severity = EventSeverity::Info;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct Agent {
  std::vector<CollectRequest> collect;
  friend bool operator==(const Agent&, const Agent&) = default;
};

struct AgentProxyDirective {
  std::string version;
  std::string id;
  std::optional<std::string> resource_set_id;
  std::string issued_at;        // as sent; never parsed
  std::string expiration_time;  // as sent; never parsed
  std::optional<ClientWorkload> client_workload;
  AgentProxyDirectiveServerWorkload target_workload;
  std::optional<ErrorMessage> error;
  std::optional<Agent> agent;
  std::optional<std::vector<types::EdgeFunction>> edge_functions;
  friend bool operator==(const AgentProxyDirective&, const AgentProxyDirective&) = default;
};

// Reads the whole `policy` text; the error's text carries " at line L column C".
[[nodiscard]] json::Read<AgentProxyDirective> deserialize_agent_proxy_directive(std::string_view text);

[[nodiscard]] json::Read<EventSeverity> deserialize_event_severity(json::Deserializer& d);
[[nodiscard]] json::Read<DirectiveAction> deserialize_directive_action(json::Deserializer& d);
[[nodiscard]] json::Read<TlsCertificateVerificationMode> deserialize_tls_verification_mode(json::Deserializer& d);
[[nodiscard]] json::Read<ClientWorkload> deserialize_client_workload(json::Deserializer& d);
[[nodiscard]]
json::Read<AgentProxyDirectiveServerWorkloadServiceEndpoint> deserialize_service_endpoint(json::Deserializer& d);
[[nodiscard]] json::Read<AgentProxyDirectiveServerWorkload> deserialize_server_workload(json::Deserializer& d);
[[nodiscard]] json::Read<ErrorMessage> deserialize_error_message(json::Deserializer& d);
[[nodiscard]] json::Read<Agent> deserialize_agent(json::Deserializer& d);

std::string copy_directive_id(const AgentProxyDirective& d);
std::optional<std::string> copy_service_endpoint_host(const AgentProxyDirective& d);
// "host:port"
std::optional<std::string> service_endpoint_address(const AgentProxyDirective& d);

}  // namespace korvel::directive
