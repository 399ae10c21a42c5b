/*
 * Turns a ConnectionEvent into the JSON object that is reported, and supplies parts for filling
 * one: workloads taken from a directive and a fresh event id. build_event_json consumes its event,
 * assembles the meta, network and outcome sections separately, joins them under a top-level object
 * and lets the extra fields overwrite the result last. The functions share no state.
 */
#include "controlplane/agent/events.hpp"

#include <array>

#include <openssl/rand.h>

#include "support/debug/debug.hpp"
#include "support/runtime/runtime.hpp"

namespace korvel::controlplane {
namespace {

// Gives an explicit null for a missing value, so the key stays in the output.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view event_result_text(EventResult result) {
  switch (result) {
    case EventResult::Passthrough:
      return "Passthrough";
    case EventResult::Modified:
      return "Modified";
    case EventResult::Error:
      return "Error";
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // integer.
  return "Passthrough";
}

nlohmann::json event_workload_to_json(const EventWorkload& workload) {
  return nlohmann::json{{"id", optional_text(workload.id)}, {"name", optional_text(workload.name)}};
}

nlohmann::json build_event_json(ConnectionEvent event) {
  const auto workload = [](const std::optional<EventWorkload>& w) {
    return w ? event_workload_to_json(*w) : nlohmann::json(nullptr);
  };
  nlohmann::json meta = {
      {"timestamp", std::move(event.timestamp)},
      {"eventType", std::move(event.event_type)},
      {"connectionId", std::move(event.connection_id)},
      {"eventId", std::move(event.event_id)},
      {"policyId", optional_text(event.policy_id)},
      {"action", "forward"},
      {"severity", directive::event_severity_to_json_value(event.severity)},
  };
  nlohmann::json network = {
      {"clientWorkloadIP", event.client_address.ip.to_string()},
      {"clientWorkloadPort", event.client_address.port},
      {"transportProtocol", "TCP"},
      {"serverWorkloadHost", optional_text(event.server_workload_host)},
      {"serverWorkloadIP", event.server_address ? nlohmann::json(event.server_address->ip.to_string())
                                                : nlohmann::json(nullptr)},
      {"serverWorkloadPort",
       event.server_address ? nlohmann::json(event.server_address->port) : nlohmann::json(nullptr)},
      {"proxyPort", event.proxy_port},
  };
  nlohmann::json outcome = {{"result", event_result_text(event.result)}};
  // Unlike policyId, which is written as null when missing, these three members get no key at all.
  // They must be added before meta and outcome are moved into the result below.
  if (event.identified_protocol) meta["identifiedProtocol"] = std::move(*event.identified_protocol);
  if (event.reason) outcome["reason"] = std::move(*event.reason);
  if (event.resource_set_id) meta["resourceSetId"] = std::move(*event.resource_set_id);

  nlohmann::json out = nlohmann::json::object();
  out["version"] = "1.0.0";
  out["meta"] = std::move(meta);
  out["workload"] = {{"client", workload(event.client_workload)}, {"server", workload(event.server_workload)}};
  out["network"] = std::move(network);
  out["outcome"] = std::move(outcome);
  for (auto& extra : event.extra_fields) {
    // Iterating over an array here would yield its indexes as keys, such as "0", so anything but
    // an object is skipped first.
    if (!extra.is_object()) continue;
    // The merge is shallow: an extra "meta" replaces the whole section built above instead of
    // adding to it.
    for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  }
  return out;
}

std::optional<EventWorkload> client_workload_from_directive(
    const std::optional<directive::AgentProxyDirective>& directive) {
  if (!directive || !directive->client_workload) return std::nullopt;
  return EventWorkload{directive->client_workload->id, directive->client_workload->name};
}

std::optional<EventWorkload> server_workload_from_directive(
    const std::optional<directive::AgentProxyDirective>& directive) {
  // The target workload is a plain member of the directive, so with a directive there is a result
  // even when its id and name are both empty optionals.
  if (!directive) return std::nullopt;
  return EventWorkload{directive->target_workload.id, directive->target_workload.name};
}

std::string new_event_id() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success. The process ends on failure, since an id made from the zeroed
  // array would repeat.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    runtime::internal_failure("the system's random source failed");
  }
  // The high four bits become the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf, so the first hex
  // digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string debug_string(const EventsJsonString& events) { return "EventsJsonString(" + debug::quote(events.text) + ")"; }

}  // namespace korvel::controlplane
