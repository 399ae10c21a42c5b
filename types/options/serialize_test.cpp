/*
 * Pins the exact JSON text of the option set. Two tests compare complete documents, one for the
 * fallback options and one for a set with many members changed, so a renamed, moved or reformatted
 * member fails them. The others look at smaller pieces: enumeration names, issuer hosts,
 * replacement of bad UTF-8, and options that come from a parsed command line.
 */
#include "types/options/serialize.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace korvel::types::options {
namespace {

// The raw string begins with the brace and ends with the brace, because the formatted text has no
// line break at either end. A member added to the serializer must be added here at the same
// position, and in the large literal of the next test.
const char* const kFallback = R"({
  "agent_controller_url": "http://localhost:8080/",
  "enable_http_shutdown": false,
  "agent_proxy_deployment_model": null,
  "log_level": "Info",
  "dns_listener_port": 8053,
  "http_server_port": 8000,
  "termination_strategy": "Immediate",
  "cert_refresh_threshold": null,
  "registration_buffer": 2000,
  "unregistered_delay_window": 2,
  "agent_proxy_listener_ip": "127.0.0.1",
  "root_store_filepath": null,
  "pass_through_traffic_before_registration": true,
  "max_events": 170000,
  "destination_host": null,
  "destination_address": "127.0.0.1:0",
  "service_port": 51234,
  "metrics_port": 9099,
  "kerberos_args": {
    "kerberos_attestation_enabled": false
  },
  "network_attestor_url": null,
  "lambda_wake_up_secs": 1,
  "resource_set_id": null,
  "steering_hosts": [],
  "docker_container_cidr": null,
  "http_idle_timeout_secs": 3600,
  "debug_max_captured_packets_per_device": null,
  "debug_capture_history_secs": 30,
  "metrics_enabled": true,
  "disable_directive_cache": false,
  "process_id_enabled": false,
  "tenant_ca_cert_url": null,
  "trusted_issuer_domains": [],
  "enable_event_sending_endpoint": false,
  "diagnostic_probe_urls": null,
  "diagnostic_probe_frequency_secs": null,
  "aws_max_buffered_payload_bytes": 52428800,
  "aws_environment_vars": {
    "ecs_container_metadata_uri": "",
    "aws_region": null,
    "aws_default_region": null,
    "aws_container_credentials_full_url": null,
    "aws_container_credentials_relative_url": null
  }
})";

TEST(AgentProxyOptionsJson, FallbackSet) {
  // One side is a std::string, so this compares contents and not pointers.
  EXPECT_EQ(format_agent_proxy_args(agent_proxy_args_fallback()), kFallback);
  std::ostringstream out;
  format_agent_proxy_args(out, agent_proxy_args_fallback());
  EXPECT_EQ(out.str(), kFallback);
}

// Starts from the LambdaContainer defaults, which explain two values the test does not assign:
// "AwaitSigkill" and a max_events of 100, where the fallback set has "Immediate" and 170000.
TEST(AgentProxyOptionsJson, EveryMemberSet) {
  AgentProxyExternalArgs a = agent_proxy_args_default_for_model(AgentProxyDeploymentModel::LambdaContainer);
  a.agent_controller_url = *url::Url::parse("HTTPS://Controller.example:8443/base?x=1");
  a.enable_http_shutdown = true;
  a.log_level = LogLevel::Trace;
  // The largest unsigned 64-bit value; a detour through a signed type would print -1.
  a.cert_refresh_threshold = 18446744073709551615ull;
  a.agent_proxy_listener_ip = *parse_ipv4_address("0.0.0.0");
  a.root_store_filepath = "C:\\certs\\root.pem";
  a.destination_host = "db\t\"quoted\"/\x01\x7f\xC3\xA9";
  a.destination_address = *parse_socket_address("[2001:db8::1]:5432");
  a.kerberos_args.kerberos_attestation_enabled = true;
  // Has no path, so the parsed URL prints with a trailing slash.
  a.network_attestor_url = *url::Url::parse("http://attestor.example");
  a.resource_set_id = "rs";
  a.steering_hosts = {"a.example", "b.example"};
  a.docker_container_cidr = "172.17.0.0/16";
  a.debug_max_captured_packets_per_device = NonZeroU64::of<10>();
  // This member is plain text and not a parsed URL, so the words come out unchanged.
  a.tenant_ca_cert_url = "not a url";
  // One host of each kind. The IPv4 number holds its first octet in the top byte, so 0x0a000007 is
  // 10.0.0.7. The IPv6 text is parsed from upper case with a spare zero group and prints as
  // 2001:db8::1.
  a.trusted_issuer_domains = {IssuerHost(url::Domain{"issuer.example"}), IssuerHost(url::Ipv4{0x0a000007}),
                              std::get<url::Ipv6>(*url::parse_host("[2001:DB8:0::1]", true))};
  a.enable_event_sending_endpoint = true;
  // Present but empty, so [] is expected where the fallback set shows null.
  a.diagnostic_probe_urls = std::vector<url::Url>{};
  a.diagnostic_probe_frequency_secs = 60;
  a.aws_environment_vars.aws_region = "eu-west-1";
  EXPECT_EQ(format_agent_proxy_args(a), R"({
  "agent_controller_url": "https://controller.example:8443/base?x=1",
  "enable_http_shutdown": true,
  "agent_proxy_deployment_model": "LambdaContainer",
  "log_level": "Trace",
  "dns_listener_port": 8053,
  "http_server_port": 8000,
  "termination_strategy": "AwaitSigkill",
  "cert_refresh_threshold": 18446744073709551615,
  "registration_buffer": 2000,
  "unregistered_delay_window": 2,
  "agent_proxy_listener_ip": "0.0.0.0",
  "root_store_filepath": "C:\\certs\\root.pem",
  "pass_through_traffic_before_registration": true,
  "max_events": 100,
  "destination_host": "db\t\"quoted\"/\u0001)" "\x7f\xC3\xA9" R"(",
  "destination_address": "[2001:db8::1]:5432",
  "service_port": 51234,
  "metrics_port": 9099,
  "kerberos_args": {
    "kerberos_attestation_enabled": true
  },
  "network_attestor_url": "http://attestor.example/",
  "lambda_wake_up_secs": 1,
  "resource_set_id": "rs",
  "steering_hosts": [
    "a.example",
    "b.example"
  ],
  "docker_container_cidr": "172.17.0.0/16",
  "http_idle_timeout_secs": 3600,
  "debug_max_captured_packets_per_device": 10,
  "debug_capture_history_secs": 30,
  "metrics_enabled": true,
  "disable_directive_cache": false,
  "process_id_enabled": false,
  "tenant_ca_cert_url": "not a url",
  "trusted_issuer_domains": [
    {
      "Domain": "issuer.example"
    },
    {
      "Ipv4": "10.0.0.7"
    },
    {
      "Ipv6": "2001:db8::1"
    }
  ],
  "enable_event_sending_endpoint": true,
  "diagnostic_probe_urls": [],
  "diagnostic_probe_frequency_secs": 60,
  "aws_max_buffered_payload_bytes": 52428800,
  "aws_environment_vars": {
    "ecs_container_metadata_uri": "",
    "aws_region": "eu-west-1",
    "aws_default_region": null,
    "aws_container_credentials_full_url": null,
    "aws_container_credentials_relative_url": null
  }
})");
}

TEST(AgentProxyOptionsJson, EnumerationNames) {
  const std::pair<LogLevel, const char*> levels[] = {{LogLevel::Off, "\"Off\""},   {LogLevel::Trace, "\"Trace\""},
                                                     {LogLevel::Debug, "\"Debug\""}, {LogLevel::Info, "\"Info\""},
                                                     {LogLevel::Warn, "\"Warn\""},   {LogLevel::Error, "\"Error\""}};
  // dump on a JSON string includes the surrounding quotes, so the expected texts carry them too.
  for (const auto& [l, want] : levels) EXPECT_EQ(log_level_serialize(l).dump(), want);
  const std::pair<AgentProxyDeploymentModel, const char*> models[] = {
      {AgentProxyDeploymentModel::Vm, "\"Vm\""},
      {AgentProxyDeploymentModel::Kubernetes, "\"Kubernetes\""},
      {AgentProxyDeploymentModel::EcsFargate, "\"EcsFargate\""},
      {AgentProxyDeploymentModel::LambdaContainer, "\"LambdaContainer\""},
      {AgentProxyDeploymentModel::VirtualAppliance, "\"VirtualAppliance\""}};
  for (const auto& [m, want] : models) EXPECT_EQ(agent_proxy_deployment_model_serialize(m).dump(), want);
  EXPECT_EQ(termination_strategy_serialize(TerminationStrategy::Immediate).dump(), "\"Immediate\"");
  EXPECT_EQ(termination_strategy_serialize(TerminationStrategy::AwaitSigkill).dump(), "\"AwaitSigkill\"");
}

TEST(AgentProxyOptionsJson, IssuerHosts) {
  // Text that reads as an IPv4 address gets the "Ipv4" key, not "Domain". Without arguments dump
  // prints on one line with no spaces.
  EXPECT_EQ(issuer_host_serialize(*trusted_issuer_domain_from_text("10.0.0.1")).dump(), R"({"Ipv4":"10.0.0.1"})");
  // An IPv4-mapped address keeps its dotted tail, and the brackets of the input are gone.
  EXPECT_EQ(issuer_host_serialize(*trusted_issuer_domain_from_text("[::ffff:1.2.3.4]")).dump(),
            R"({"Ipv6":"::ffff:1.2.3.4"})");
  // An international name is stored in its ASCII form, lower-cased and Punycode-encoded.
  EXPECT_EQ(issuer_host_serialize(*trusted_issuer_domain_from_text("Bücher.example")).dump(),
            R"({"Domain":"xn--bcher-kva.example"})");
}

TEST(AgentProxyOptionsJson, BadUtf8IsReplacedNotThrown) {
  AgentProxyExternalArgs a = agent_proxy_args_fallback();
  // The byte FF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD, and the
  // letters on both sides survive.
  a.resource_set_id = "r\xFFs";
  const std::string text = format_agent_proxy_args(a);
  EXPECT_NE(text.find("\"resource_set_id\": \"r\xEF\xBF\xBDs\""), std::string::npos);
}

TEST(AgentProxyOptionsJson, ParsedOptionsRoundTripTheirTexts) {
  const cmdline::Env env;
  auto p = cmdline::parse(agent_proxy_command(env),
                          {"x", "--agent-controller-url", "http://c.example:1", "--trusted-issuer-domains", "10.0.0.1"}, env);
  // An assertion and not an expectation, since the matches are used next; on failure it prints the
  // parser's text.
  ASSERT_EQ(p.kind, cmdline::ParseOutcome::Kind::Matched) << p.text;
  auto a = agent_proxy_args_from_matches(p.matches);
  // Must hold before the result is dereferenced below.
  ASSERT_TRUE(a);
  const std::string text = format_agent_proxy_args(*a);
  // Also pins the nesting: two spaces for the member, four for the array element and six for its
  // own member.
  EXPECT_NE(text.find("  \"trusted_issuer_domains\": [\n    {\n      \"Ipv4\": \"10.0.0.1\"\n    }\n  ],\n"),
            std::string::npos)
      << text;
  // The flag was not given on the command line, yet it is true here and false in the fallback set:
  // the two sources of defaults differ.
  EXPECT_NE(text.find("  \"enable_event_sending_endpoint\": true,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"diagnostic_probe_urls\": null,\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::types::options
