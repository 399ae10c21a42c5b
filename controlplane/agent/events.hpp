#pragma once
// The proxy agent's connection events, written as the JSON objects that ReportEvents carries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controlplane/control_plane_client.hpp"
#include "directive/directive.hpp"
#include "directive/directive_req.hpp"

namespace korvel::controlplane {

struct EventWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  friend bool operator==(const EventWorkload&, const EventWorkload&) = default;
};

enum class EventResult { Passthrough = 0, Modified = 1, Error = 2 };

// "Passthrough", "Modified", "Error"
std::string_view event_result_text(EventResult result);

struct ConnectionEvent {
  std::string timestamp;
  std::string event_type;
  std::string connection_id;
  std::string event_id;
  std::optional<std::string> policy_id;
  directive::EventSeverity severity = directive::EventSeverity::Info;
  std::optional<std::string> identified_protocol;
  std::optional<std::string> resource_set_id;
  std::optional<EventWorkload> client_workload;
  std::optional<EventWorkload> server_workload;
  directive::SocketAddress client_address;
  std::optional<std::string> server_workload_host;
  std::optional<directive::SocketAddress> server_address;
  std::uint16_t proxy_port = 0;
  EventResult result = EventResult::Passthrough;
  std::optional<std::string> reason;
  // Objects among them are merged into the top level, later members winning; other values are dropped.
  std::vector<nlohmann::json> extra_fields;
};

// {"id": ..., "name": ...}, each a string or null.
nlohmann::json event_workload_to_json(const EventWorkload& workload);

// The event's object: version, meta, workload, network, outcome, then the extra fields. Keys come
// out sorted when written.
nlohmann::json build_event_json(ConnectionEvent event);

// None without a directive or without its client workload.
std::optional<EventWorkload> client_workload_from_directive(const std::optional<directive::AgentProxyDirective>& directive);
// The directive's target workload's id and name; none without a directive.
std::optional<EventWorkload> server_workload_from_directive(const std::optional<directive::AgentProxyDirective>& directive);

// A random version-4 UUID from the system's random source, hyphenated lower-case hex.
std::string new_event_id();

// EventsJsonString("...")
std::string debug_string(const EventsJsonString& events);

}  // namespace korvel::controlplane
