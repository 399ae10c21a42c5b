/*
 * Turns the proxy agent's option set into an ordered JSON object and then into indented text.
 * Small converters for the enumerations, the issuer host and the two nested argument structs feed
 * agent_proxy_args_serialize, which builds the whole tree. format_agent_proxy_args dumps that tree
 * to a string, and its stream overload writes the same string out. ordered_json keeps members in
 * the order they are first assigned, so the order of statements here is the order of the output.
 */
#include "types/options/serialize.hpp"

#include <array>
#include <string_view>

namespace korvel::types::options {
namespace {

using Json = nlohmann::ordered_json;

// Calls f on the value if there is one, otherwise gives JSON null without calling f. Both arms are
// spelled as Json because the conditional operator needs a common type.
template <typename T, typename F>
Json optional_of(const std::optional<T>& v, F f) {
  return v ? Json(f(*v)) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json log_level_serialize(LogLevel level) { return std::string(log_level_debug_name(level)); }

Json termination_strategy_serialize(TerminationStrategy strategy) {
  // Tests for Immediate alone, so a strategy added to the enumeration would come out as
  // "AwaitSigkill" until it gets its own case here.
  return strategy == TerminationStrategy::Immediate ? "Immediate" : "AwaitSigkill";
}

Json agent_proxy_deployment_model_serialize(AgentProxyDeploymentModel model) {
  return std::string(deployment_model_debug_name(model));
}

Json windows_kerberos_args_serialize(const WindowsKerberosArgs& args) {
  Json out = Json::object();
  out["kerberos_attestation_enabled"] = args.kerberos_attestation_enabled;
  return out;
}

Json aws_environment_variables_args_serialize(const AwsEnvironmentVariablesArgs& a) {
  Json out = Json::object();
  // Written directly, while the four members below become null when unset.
  out["ecs_container_metadata_uri"] = a.ecs_container_metadata_uri;
  out["aws_region"] = optional_text(a.aws_region);
  out["aws_default_region"] = optional_text(a.aws_default_region);
  out["aws_container_credentials_full_url"] = optional_text(a.aws_container_credentials_full_url);
  out["aws_container_credentials_relative_url"] = optional_text(a.aws_container_credentials_relative_url);
  return out;
}

// Gives an object with one member whose key names the variant's alternative. The last branch takes
// IPv6 for granted: std::get throws on another alternative, so a new host kind needs its own
// branch before it.
Json issuer_host_serialize(const IssuerHost& host) {
  Json out = Json::object();
  if (const auto* d = std::get_if<url::Domain>(&host)) {
    out["Domain"] = d->name;
  } else if (const auto* v4 = std::get_if<url::Ipv4>(&host)) {
    out["Ipv4"] = url::host_to_text(url::Host(*v4));
  } else {
    out["Ipv6"] = ipv6_address_text(std::get<url::Ipv6>(host).pieces);
  }
  return out;
}

// Moving a line here moves the member in the printed text, which the tests compare as a whole.
Json agent_proxy_args_serialize(const AgentProxyExternalArgs& a) {
  auto href = [](const url::Url& u) { return u.href(); };
  // Generic so that it can unwrap whichever non-zero integer type the optional holds.
  auto nz = [](const auto& v) { return v.get(); };
  Json out = Json::object();
  out["agent_controller_url"] = a.agent_controller_url.href();
  out["enable_http_shutdown"] = a.enable_http_shutdown;
  out["agent_proxy_deployment_model"] = optional_of(a.agent_proxy_deployment_model, agent_proxy_deployment_model_serialize);
  out["log_level"] = log_level_serialize(a.log_level);
  out["dns_listener_port"] = a.dns_listener_port.get();
  out["http_server_port"] = a.http_server_port.get();
  out["termination_strategy"] = termination_strategy_serialize(a.termination_strategy);
  // The value passes through unchanged as an unsigned 64-bit number, so even 18446744073709551615
  // prints in full.
  out["cert_refresh_threshold"] = optional_of(a.cert_refresh_threshold, [](std::uint64_t v) { return v; });
  out["registration_buffer"] = a.registration_buffer;
  out["unregistered_delay_window"] = a.unregistered_delay_window;
  out["agent_proxy_listener_ip"] = ipv4_address_text(a.agent_proxy_listener_ip);
  out["root_store_filepath"] = optional_text(a.root_store_filepath);
  out["pass_through_traffic_before_registration"] = a.pass_through_traffic_before_registration;
  out["max_events"] = a.max_events;
  out["destination_host"] = optional_text(a.destination_host);
  out["destination_address"] = optional_of(a.destination_address, socket_address_text);
  out["service_port"] = a.service_port.get();
  out["metrics_port"] = a.metrics_port.get();
  out["kerberos_args"] = windows_kerberos_args_serialize(a.kerberos_args);
  out["network_attestor_url"] = optional_of(a.network_attestor_url, href);
  out["lambda_wake_up_secs"] = a.lambda_wake_up_secs;
  out["resource_set_id"] = optional_text(a.resource_set_id);
  // Assigned before the loop so that an empty list still appears, as [].
  out["steering_hosts"] = Json::array();
  for (const auto& h : a.steering_hosts) out["steering_hosts"].push_back(h);
  out["docker_container_cidr"] = optional_text(a.docker_container_cidr);
  out["http_idle_timeout_secs"] = a.http_idle_timeout_secs.get();
  out["debug_max_captured_packets_per_device"] = optional_of(a.debug_max_captured_packets_per_device, nz);
  out["debug_capture_history_secs"] = a.debug_capture_history_secs.get();
  out["metrics_enabled"] = a.metrics_enabled;
  out["disable_directive_cache"] = a.disable_directive_cache;
  out["process_id_enabled"] = a.process_id_enabled;
  out["tenant_ca_cert_url"] = optional_text(a.tenant_ca_cert_url);
  out["trusted_issuer_domains"] = Json::array();
  for (const auto& h : a.trusted_issuer_domains) out["trusted_issuer_domains"].push_back(issuer_host_serialize(h));
  out["enable_event_sending_endpoint"] = a.enable_event_sending_endpoint;
  // Keeps unset and empty apart: no list gives null, a list without entries gives [].
  if (a.diagnostic_probe_urls) {
    Json urls = Json::array();
    for (const auto& u : *a.diagnostic_probe_urls) urls.push_back(u.href());
    out["diagnostic_probe_urls"] = std::move(urls);
  } else {
    out["diagnostic_probe_urls"] = nullptr;
  }
  out["diagnostic_probe_frequency_secs"] = optional_of(a.diagnostic_probe_frequency_secs, [](std::uint64_t v) { return v; });
  out["aws_max_buffered_payload_bytes"] = a.aws_max_buffered_payload_bytes;
  out["aws_environment_vars"] = aws_environment_variables_args_serialize(a.aws_environment_vars);
  return out;
}

std::string format_agent_proxy_args(const AgentProxyExternalArgs& args) {
  // Texts set by hand may hold bad UTF-8: replaced, never thrown.
  return agent_proxy_args_serialize(args).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::ostream& format_agent_proxy_args(std::ostream& out, const AgentProxyExternalArgs& args) {
  const std::string text = format_agent_proxy_args(args);
  // write is unformatted output, so a width or fill set on the stream does not alter the text.
  return out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace korvel::types::options
