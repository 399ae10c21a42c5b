/*
 * Checks the proxy agent's option set from registration through parsing to the finished argument
 * struct. The registered command is compared index by index with a table of expected rows. Small
 * helpers then send a word list and a literal environment through command, parser and reading, so
 * a test can state just the resulting member or the first error line. Tests of updates and reading
 * errors mostly skip the parser and use parse results built or altered by hand. The last tests
 * cover the built-in sets and the cell, and one of them needs the process-wide cell to be still
 * empty.
 */
#include "types/options/agent_proxy_args.hpp"

#include <gtest/gtest.h>

namespace korvel::types::options {
namespace {

using cmdline::Env;
using cmdline::ParseOutcome;

// One expected registration. The text members point at string literals, so the table owns no text
// apart from the defaults.
struct Row {
  const char* id;
  // The form shows how a value is taken: nothing after the name for a flag, ` <X>` for a needed
  // value, `[=<X>]` for an optional value attached with an equals sign, and ` [<X>]` for an
  // optional value that may also be the next word.
  const char* usage;
  const char* env;
  // None means the option has no default at all. That differs from an empty string:
  // ecs_container_metadata_uri has the default "", so a parse holds a value for it, while
  // aws_region has none.
  std::optional<std::string> default_value;
  // Hidden options still parse and still read their variables; they are just left out of the help
  // text.
  bool hidden;
};

// Every option in registration order: its usage form (long name and value form), variable and default.
const std::vector<Row>& rows() {
  // Position matters, since the rows are matched to the command's options by index. Ids are not
  // always the long name: steering_hosts is typed as --host. The defaults here are those for an
  // empty environment, and two of them differ from the struct's own initial values:
  // termination_strategy ("sigkill" against Immediate) and enable_event_sending_endpoint (true
  // against false).
  static const std::vector<Row> table = {
      {"agent_controller_url", "--agent-controller-url <KORVEL_AGENT_CONTROLLER>", "KORVEL_AGENT_CONTROLLER", {}, false},
      {"enable_http_shutdown", "--enable-http-shutdown", "KORVEL_ENABLE_HTTP_SHUTDOWN", "false", false},
      {"agent_proxy_deployment_model", "--agent-proxy-deployment-model <AGENT_PROXY_DEPLOYMENT_MODEL>",
       "KORVEL_AGENT_PROXY_DEPLOYMENT_MODEL", {}, false},
      {"log_level", "--log-level <LOG_LEVEL>", "KORVEL_LOG_LEVEL", "info", false},
      {"dns_listener_port", "--dns-listener-port <DNS_LISTENER_PORT>", "DNS_LISTENER_PORT", "8053", false},
      {"http_server_port", "--http-server-port <HTTP_SERVER_PORT>", "KORVEL_HTTP_SERVER_PORT", "8000", false},
      {"termination_strategy", "--termination-strategy <TERMINATION_STRATEGY>", "KORVEL_SIGTERM_STRATEGY", "sigkill",
       false},
      {"cert_refresh_threshold", "--cert-refresh-threshold <CERT_REFRESH_THRESHOLD>", "CERT_REFRESH_THRESHOLD", {},
       false},
      {"registration_buffer", "--registration-buffer <REGISTRATION_BUFFER>", "KORVEL_REGISTRATION_BUFFER", "2000",
       false},
      {"unregistered_delay_window", "--unregistered-delay-window <UNREGISTERED_DELAY_WINDOW>",
       "KORVEL_REGISTRATION_DELAY_WINDOW", "2", false},
      {"agent_proxy_listener_ip", "--agent-proxy-listener-ip <AGENT_PROXY_LISTENER_IP>",
       "KORVEL_AGENT_PROXY_LISTENER_IP", "127.0.0.1", false},
      {"root_store_filepath", "--root-store-filepath <ROOT_STORE_FILEPATH>", "AGENT_TRUST_PATH", {}, false},
      {"pass_through_traffic_before_registration",
       "--pass-through-traffic-before-registration[=<PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION>]",
       "KORVEL_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION", "true", false},
      {"max_events", "--max-events <MAX_EVENTS>", "MAX_EVENTS_IN_QUEUE", "170000", false},
      {"destination_host", "--destination-host <DESTINATION_HOST>", "DESTINATION_HOST", {}, false},
      {"destination_address", "--destination-address <DESTINATION_ADDRESS>", "DESTINATION_ADDRESS", {}, false},
      {"service_port", "--service-port <SERVICE_PORT>", "KORVEL_SERVICE_PORT", "51234", false},
      {"metrics_port", "--metrics-port <METRICS_PORT>", "KORVEL_METRICS_PORT", "9099", false},
      {"kerberos_attestation_enabled", "--kerberos-attestation-enabled [<KERBEROS_ATTESTATION_ENABLED>]",
       "KORVEL_KERBEROS_ATTESTATION_ENABLED", "false", false},
      {"network_attestor_url", "--network-attestor-url <NETWORK_ATTESTOR_URL>", "KORVEL_NETWORK_ATTESTOR_URL", {},
       false},
      {"lambda_wake_up_secs", "--lambda-wake-up-secs <LAMBDA_WAKE_UP_SECS>", "LAMBDA_WAKE_UP_SECS", "1", false},
      {"resource_set_id", "--resource-set-id <RESOURCE_SET_ID>", "KORVEL_RESOURCE_SET_ID", {}, false},
      {"steering_hosts", "--host <STEERING_HOSTS>", "KORVEL_STEERING_ALLOWED_HOSTS", {}, false},
      {"docker_container_cidr", "--docker-container-cidr <DOCKER_CONTAINER_CIDR>", "KORVEL_DOCKER_CONTAINER_CIDR", {},
       false},
      {"http_idle_timeout_secs", "--http-idle-timeout-secs <HTTP_IDLE_TIMEOUT_SECS>", "KORVEL_HTTP_IDLE_TIMEOUT_SECS",
       "3600", false},
      {"debug_max_captured_packets_per_device",
       "--debug-max-captured-packets-per-device <DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE>",
       "KORVEL_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE", {}, false},
      {"debug_capture_history_secs", "--debug-capture-history-secs <DEBUG_CAPTURE_HISTORY_SECS>",
       "KORVEL_DEBUG_CAPTURE_HISTORY_SECS", "30", false},
      {"metrics_enabled", "--metrics-enabled[=<METRICS_ENABLED>]", "KORVEL_METRICS_ENABLED", "true", false},
      {"disable_directive_cache", "--disable-directive-cache", "KORVEL_DISABLE_DIRECTIVE_CACHE", "false", false},
      {"process_id_enabled", "--process-id-enabled", "KORVEL_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED", "false",
       false},
      {"tenant_ca_cert_url", "--tenant-ca-cert-url <TENANT_CA_CERT_URL>", "KORVEL_TENANT_CA_CERT_URL", {}, false},
      {"trusted_issuer_domains", "--trusted-issuer-domains <TRUSTED_ISSUER_DOMAINS>", "KORVEL_TRUSTED_ISSUER_DOMAINS",
       {}, false},
      {"enable_event_sending_endpoint", "--enable-event-sending-endpoint[=<ENABLE_EVENT_SENDING_ENDPOINT>]",
       "ENABLE_EVENT_SENDING_ENDPOINT", "true", true},
      {"diagnostic_probe_urls", "--diagnostic-probe-urls <DIAGNOSTIC_PROBE_URLS>", "KORVEL_DIAGNOSTIC_PROBE_URLS", {},
       false},
      {"diagnostic_probe_frequency_secs", "--diagnostic-probe-frequency-secs <DIAGNOSTIC_PROBE_FREQUENCY_SECS>",
       "KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS", {}, false},
      {"aws_max_buffered_payload_bytes", "--aws-max-buffered-payload-bytes <AWS_MAX_BUFFERED_PAYLOAD_BYTES>",
       "KORVEL_AWS_MAX_BUFFERED_PAYLOAD_BYTES", "52428800", false},
      {"ecs_container_metadata_uri", "--ecs-container-metadata-uri <ECS_CONTAINER_METADATA_URI>",
       "ECS_CONTAINER_METADATA_URI_V4", "", true},
      {"aws_region", "--aws-region <AWS_REGION>", "AWS_REGION", {}, true},
      {"aws_default_region", "--aws-default-region <AWS_DEFAULT_REGION>", "AWS_DEFAULT_REGION", {}, true},
      {"aws_container_credentials_full_url", "--aws-container-credentials-full-url <AWS_CONTAINER_CREDENTIALS_FULL_URL>",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI", {}, true},
      {"aws_container_credentials_relative_url",
       "--aws-container-credentials-relative-url <AWS_CONTAINER_CREDENTIALS_RELATIVE_URL>",
       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", {}, true},
  };
  return table;
}

// Runs the same checks on the fresh and the update command, which may differ only in what is
// required. A new option needs a row at the same position as its registration.
TEST(AgentProxyOptions, DefinitionsInOrder) {
  for (bool update : {false, true}) {
    // The empty environment makes the computed defaults fall back to the built-in "info" and
    // "3600" that the table expects.
    const cmdline::Command c = update ? agent_proxy_command_for_update({}) : agent_proxy_command({});
    EXPECT_EQ(c.name, "Korvel Agent Proxy");
    EXPECT_EQ(c.about, "Korvel Agent Proxy");
    // The version is pinned as text, so raising it in the command means changing it here too.
    EXPECT_EQ(c.version, "1.31.4670");
    // Stops the test on a count mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(c.args.size(), rows().size());
    for (std::size_t i = 0; i < rows().size(); ++i) {
      const auto& want = rows()[i];
      const auto& got = c.args[i];
      EXPECT_EQ(got.id, want.id) << i;
      EXPECT_EQ(got.usage(), want.usage) << want.id;
      EXPECT_EQ(got.env, want.env) << want.id;
      EXPECT_EQ(got.default_value, want.default_value) << want.id;
      EXPECT_EQ(got.hidden, want.hidden) << want.id;
      // The controller URL is the sole required option, and only for a fresh parse; an update may
      // leave it out and keep the old one.
      EXPECT_EQ(got.required, !update && std::string(want.id) == "agent_controller_url") << want.id;
      EXPECT_FALSE(got.global) << want.id;
      EXPECT_EQ(got.short_name, 0) << want.id;
    }
    ASSERT_EQ(c.groups.size(), 3u);
    EXPECT_EQ(c.groups[0].name, "AgentProxyExternalArgs");
    // The outer group lists no options of its own, whereas the Kerberos group names its single
    // member.
    EXPECT_TRUE(c.groups[0].args.empty());
    EXPECT_FALSE(c.groups[0].required);
    EXPECT_TRUE(c.groups[0].multiple);
    EXPECT_EQ(c.groups[1].name, "WindowsKerberosArgs");
    EXPECT_EQ(c.groups[1].args, std::vector<std::string>{"kerberos_attestation_enabled"});
    EXPECT_EQ(c.groups[2].name, "AwsEnvironmentVariablesArgs");
  }
  const auto c = agent_proxy_command({});
  // For these two the default depends on the environment, so its display is switched off and the
  // help text itself carries the fixed built-in value.
  EXPECT_TRUE(c.find_arg("log_level")->hide_default);
  EXPECT_TRUE(c.find_arg("http_idle_timeout_secs")->hide_default);
  EXPECT_TRUE(c.find_arg("log_level")->ignore_case);
  EXPECT_TRUE(c.find_arg("agent_proxy_deployment_model")->ignore_case);
  // This link is what makes a frequency without any probe URL a parse error.
  EXPECT_EQ(c.find_arg("diagnostic_probe_frequency_secs")->required_ids,
            std::vector<std::string>{"diagnostic_probe_urls"});
  // Both settings are needed for lists: repeating the option appends, and the comma splits each
  // value.
  for (const char* list : {"steering_hosts", "trusted_issuer_domains", "diagnostic_probe_urls"}) {
    EXPECT_TRUE(c.find_arg(list)->repeatable) << list;
    EXPECT_EQ(c.find_arg(list)->delimiter, ',') << list;
  }
}

TEST(AgentProxyOptions, HelpTexts) {
  const auto c = agent_proxy_command({});
  // Options whose help is a single paragraph or empty. For these the long help must stay empty, so
  // that the short text is the only one.
  const std::pair<const char*, const char*> brief[] = {
      {"agent_controller_url", "Revuv Azoridiror's URL"},
      {"log_level", "[default: info]"},
      {"dns_listener_port", "The port to run Agent Proxy's DNS listener on"},
      {"termination_strategy", "Agent Proxy's behavior when it receives a SIGTERM"},
      {"http_idle_timeout_secs", "[default: 3600]"},
      {"kerberos_attestation_enabled", "Sets whether Kerberos attestation should be enabled"},
      {"agent_proxy_deployment_model", ""},
      {"tenant_ca_cert_url", ""},
      {"metrics_enabled", "Whether to enable Prometheus metrics endpoint"},
  };
  for (const auto& [id, help] : brief) {
    EXPECT_EQ(c.find_arg(id)->help, help) << id;
    EXPECT_EQ(c.find_arg(id)->long_help, "") << id;
  }
  // With several paragraphs the long help holds the whole text, including the first paragraph,
  // with a blank line between paragraphs.
  EXPECT_EQ(c.find_arg("enable_http_shutdown")->long_help,
            "Set to enable shutting down Agent Proxy via HTTP on `POST /quit`.\n\nWhen enabling this feature, care "
            "should be taken to only allow trusted sources to send the shutdown request.");
  EXPECT_EQ(c.find_arg("debug_max_captured_packets_per_device")->long_help,
            "Enable packet capture for the latest N packets *per device* (VM only).\n\nWhen enabled: * Sending an HTTP "
            "`GET /packets` request to Agent Proxy's service server will produce a .pcap file of the last N packets "
            "for each device (N packets * M devices total). * Certain networking errors will cause Agent Proxy to "
            "produce a .pcap file of the last <debug_capture_history_secs> seconds of traffic across all devices."
            "\n\nPacket captures are written to Agent Proxy's working directory.");
  EXPECT_EQ(c.find_arg("diagnostic_probe_frequency_secs")->long_help,
            "Frequency (in seconds) for diagnostic probes.\n\nIf left blank, probes will only run once.");
  // The computed default shows the built-in value in the help, whatever the environment says.
  const auto debug = agent_proxy_command({{"KORVEL_LOG", "debug"}});
  EXPECT_EQ(debug.find_arg("log_level")->help, "[default: info]");
  // The default that is really applied does follow the environment, unlike the text shown for it.
  EXPECT_EQ(debug.find_arg("log_level")->default_value, "debug");
  const std::string help = cmdline::render_help(c, "agent-proxy", {}, true);
  // The event sending option is registered as hidden, so its name must not turn up anywhere in the
  // rendered help.
  EXPECT_EQ(help.find("enable-event-sending-endpoint"), std::string::npos);
  // Matching the whole block in one search also fixes the order of its lines: description,
  // variable, then possible values, with no second default line from the renderer.
  EXPECT_NE(help.find("      --log-level <LOG_LEVEL>\n          [default: info]\n          [env: KORVEL_LOG_LEVEL]\n"
                      "          [possible values: off, trace, debug, info, warn, error]\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("          If left blank, probes will only run once.\n"), std::string::npos);
}

// The outcome is filled in every case; args is set only if the parse matched and the reading
// succeeded too.
struct Parsed {
  ParseOutcome outcome;
  std::optional<AgentProxyExternalArgs> args;
};

// Runs the whole path from words to struct. The same environment goes to the command and to the
// parser, because the command takes its computed defaults from it while the parser looks up each
// option's own variable. Pass false for with_controller when the test supplies the controller URL
// itself or wants it missing.
Parsed parse(std::vector<std::string> argv, const Env& env = {}, bool with_controller = true) {
  argv.insert(argv.begin(), "agent-proxy");
  // Added at the end in the attached form. It begins with dashes, so an option before it that
  // takes an optional next word, such as --kerberos-attestation-enabled, does not swallow it.
  if (with_controller) argv.push_back("--agent-controller-url=http://127.0.0.1:5000");
  Parsed p{cmdline::parse(agent_proxy_command(env), argv, env), std::nullopt};
  if (p.outcome.kind == ParseOutcome::Kind::Matched) {
    // The outcome is not const here, so this picks the form that takes the values out. Afterwards
    // the returned outcome is good for its kind, status and text, but no longer for its matches.
    auto a = agent_proxy_args_from_matches(p.outcome.matches);
    // A matched parse that cannot be read means that definitions and reading disagree, so it
    // counts as a failure in whichever test ran it.
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    if (a) p.args = std::move(*a);
  }
  return p;
}

// For input that must succeed. On failure it records the error text and returns a default struct,
// so the calling test carries on without touching an empty optional.
AgentProxyExternalArgs args_of(std::vector<std::string> argv, const Env& env = {}) {
  auto p = parse(std::move(argv), env);
  EXPECT_TRUE(p.args) << p.outcome.text;
  return p.args ? *p.args : AgentProxyExternalArgs{};
}

// For input that must fail: checks the error kind and exit status 2, then returns the first line.
// If the text has no line break, find gives npos and substr returns the whole text.
std::string error_line(std::vector<std::string> argv, const Env& env = {}, bool with_controller = true) {
  auto p = parse(std::move(argv), env, with_controller);
  EXPECT_EQ(p.outcome.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(p.outcome.status, 2);
  return p.outcome.text.substr(0, p.outcome.text.find('\n'));
}

TEST(AgentProxyOptions, DefaultsOfAFreshParse) {
  const auto a = args_of({});
  // The URL is normalised on parsing, which adds the trailing slash that was not typed.
  EXPECT_EQ(a.agent_controller_url.href(), "http://127.0.0.1:5000/");
  EXPECT_FALSE(a.enable_http_shutdown);
  EXPECT_EQ(a.agent_proxy_deployment_model, std::nullopt);
  EXPECT_EQ(a.log_level, LogLevel::Info);
  EXPECT_EQ(a.dns_listener_port.get(), 8053);
  EXPECT_EQ(a.http_server_port.get(), 8000);
  // Comes from the option's default "sigkill", not from the struct's initial value, which is
  // Immediate.
  EXPECT_EQ(a.termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(a.cert_refresh_threshold, std::nullopt);
  EXPECT_EQ(a.registration_buffer, 2000u);
  EXPECT_EQ(a.unregistered_delay_window, 2u);
  EXPECT_EQ(ipv4_address_text(a.agent_proxy_listener_ip), "127.0.0.1");
  EXPECT_TRUE(a.pass_through_traffic_before_registration);
  EXPECT_EQ(a.max_events, 170000u);
  EXPECT_EQ(a.destination_address, std::nullopt);
  EXPECT_EQ(a.service_port.get(), 51234);
  EXPECT_EQ(a.metrics_port.get(), 9099);
  EXPECT_FALSE(a.kerberos_args.kerberos_attestation_enabled);
  EXPECT_EQ(a.lambda_wake_up_secs, 1u);
  EXPECT_TRUE(a.steering_hosts.empty());
  EXPECT_EQ(a.http_idle_timeout_secs.get(), 3600u);
  EXPECT_EQ(a.debug_max_captured_packets_per_device, std::nullopt);
  EXPECT_EQ(a.debug_capture_history_secs.get(), 30u);
  EXPECT_TRUE(a.metrics_enabled);
  EXPECT_FALSE(a.disable_directive_cache);
  EXPECT_FALSE(a.process_id_enabled);
  EXPECT_TRUE(a.trusted_issuer_domains.empty());
  // Here too the option's default wins over the struct's initial value, which is false.
  EXPECT_TRUE(a.enable_event_sending_endpoint);
  EXPECT_EQ(a.diagnostic_probe_urls, std::nullopt);
  EXPECT_EQ(a.aws_max_buffered_payload_bytes, 52428800u);
  // The empty default of ecs_container_metadata_uri and the unset AWS options together read back
  // as a default-constructed set.
  EXPECT_EQ(a.aws_environment_vars, AwsEnvironmentVariablesArgs{});
}

TEST(AgentProxyOptions, ControllerIsRequiredOnlyForAFreshParse) {
  // The first line only announces the list. The missing option is named on a later line, so the
  // next parse searches the full text for it.
  EXPECT_EQ(error_line({}, {}, false), "error: the following required arguments were not provided:");
  auto p = parse({}, {}, false);
  EXPECT_NE(p.outcome.text.find("\n  --agent-controller-url <KORVEL_AGENT_CONTROLLER>\n"), std::string::npos);
  // The helper adds its own controller URL to the words, so both sources are present and their
  // precedence shows.
  EXPECT_EQ(args_of({}, {{"KORVEL_AGENT_CONTROLLER", "https://c.example:1"}}).agent_controller_url.href(),
            "http://127.0.0.1:5000/");  // the command line wins
  // Without the helper's URL the variable is the only source, and it is enough to satisfy the
  // requirement.
  auto env_only = parse({}, {{"KORVEL_AGENT_CONTROLLER", "https://c.example:1"}}, false);
  ASSERT_TRUE(env_only.args);
  EXPECT_EQ(env_only.args->agent_controller_url.href(), "https://c.example:1/");
  auto update = cmdline::parse(agent_proxy_command_for_update({}), {"agent-proxy"}, {});
  EXPECT_EQ(update.kind, ParseOutcome::Kind::Matched) << update.text;
  // The text is a well-formed URL and is turned down for its scheme. The message quotes the input
  // as typed first, and its normalised form with the trailing slash at the end.
  EXPECT_EQ(error_line({"--agent-controller-url", "ftp://x"}, {}, false),
            "error: invalid value 'ftp://x' for '--agent-controller-url <KORVEL_AGENT_CONTROLLER>': The value of "
            "KORVEL_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". Got: ftp://x/");
}

TEST(AgentProxyOptions, ListenerAddressFollowsTheModelAsWritten) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    const char* ip;
    std::optional<AgentProxyDeploymentModel> model;
  };
  const Case cases[] = {
      {{"--agent-proxy-deployment-model", "virtual_appliance"}, {}, "0.0.0.0",
       AgentProxyDeploymentModel::VirtualAppliance},
      {{}, {{"KORVEL_AGENT_PROXY_DEPLOYMENT_MODEL", "virtual_appliance"}}, "0.0.0.0",
       AgentProxyDeploymentModel::VirtualAppliance},
      {{"--agent-proxy-deployment-model", "Virtual_Appliance"}, {}, "127.0.0.1",
       AgentProxyDeploymentModel::VirtualAppliance},
      {{"--agent-proxy-deployment-model", "virtual_appliance", "--agent-proxy-listener-ip", "10.0.0.5"}, {}, "10.0.0.5",
       AgentProxyDeploymentModel::VirtualAppliance},
      {{"--agent-proxy-deployment-model", "Virtual_Appliance", "--agent-proxy-listener-ip", "10.0.0.5"}, {}, "10.0.0.5",
       AgentProxyDeploymentModel::VirtualAppliance},
      {{"--agent-proxy-deployment-model", "ECS_FARGATE"}, {}, "127.0.0.1", AgentProxyDeploymentModel::EcsFargate},
      {{}, {}, "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = args_of(c.argv, c.env);
    EXPECT_EQ(ipv4_address_text(a.agent_proxy_listener_ip), c.ip) << c.argv.size();
    EXPECT_EQ(a.agent_proxy_deployment_model, c.model);
  }
  EXPECT_EQ(error_line({"--agent-proxy-listener-ip", "10.0.0"}),
            "error: invalid value '10.0.0' for '--agent-proxy-listener-ip <AGENT_PROXY_LISTENER_IP>': invalid IPv4 "
            "address syntax");
}

TEST(AgentProxyOptions, ListsAppendAndSplit) {
  // "a,b" splits into two values and the second --host appends to them instead of replacing them,
  // giving three in the order typed.
  EXPECT_EQ(args_of({"--host", "a,b", "--host", "c"}).steering_hosts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(args_of({}, {{"KORVEL_STEERING_ALLOWED_HOSTS", "a,b"}}).steering_hosts,
            (std::vector<std::string>{"a", "b"}));
  const auto issuers = args_of({"--trusted-issuer-domains", "Issuer.Example,10.0.0.7", "--trusted-issuer-domains=[::1]"});
  ASSERT_EQ(issuers.trusted_issuer_domains.size(), 3u);
  EXPECT_EQ(std::get<url::Domain>(issuers.trusted_issuer_domains[0]).name, "issuer.example");
  EXPECT_EQ(std::get<url::Ipv4>(issuers.trusted_issuer_domains[1]).address, 0x0a000007u);
  EXPECT_TRUE(std::holds_alternative<url::Ipv6>(issuers.trusted_issuer_domains[2]));
  // Splitting keeps the empty piece between the two commas, and that piece then fails as a host,
  // which is why the quoted value is ''.
  EXPECT_EQ(error_line({"--trusted-issuer-domains", "a,,b"}),
            "error: invalid value '' for '--trusted-issuer-domains <TRUSTED_ISSUER_DOMAINS>': Invalid trusted issuer "
            "domain '': empty host. Please provide a valid domain.");
  // This list is optional as a whole, so a caller can tell "not given" (none) from a list that was
  // given.
  const auto probes = args_of({"--diagnostic-probe-urls", "http://a.example/x,https://b.example"});
  ASSERT_TRUE(probes.diagnostic_probe_urls);
  ASSERT_EQ(probes.diagnostic_probe_urls->size(), 2u);
  EXPECT_EQ((*probes.diagnostic_probe_urls)[1].href(), "https://b.example/");
}

// Covers options whose value may be left out. The bare name means true, a value must be attached
// with an equals sign, and the words no, 0, false and OFF all read as false.
TEST(AgentProxyOptions, OptionalBooleanValues) {
  EXPECT_TRUE(args_of({"--metrics-enabled"}).metrics_enabled);
  EXPECT_FALSE(args_of({"--metrics-enabled=no"}).metrics_enabled);
  EXPECT_TRUE(args_of({}).metrics_enabled);
  // A separate word is never taken as the value here, so `no` is left over as a stray argument.
  EXPECT_EQ(error_line({"--metrics-enabled", "no"}), "error: unexpected argument 'no' found");
  EXPECT_FALSE(args_of({}, {{"KORVEL_METRICS_ENABLED", "OFF"}}).metrics_enabled);
  // A bad value from the variable is reported in the same form as one typed on the command line.
  EXPECT_EQ(error_line({}, {{"KORVEL_METRICS_ENABLED", "maybe"}}),
            "error: invalid value 'maybe' for '--metrics-enabled[=<METRICS_ENABLED>]': value was not a boolean");
  EXPECT_FALSE(args_of({"--pass-through-traffic-before-registration=0"}).pass_through_traffic_before_registration);
  EXPECT_FALSE(args_of({"--enable-event-sending-endpoint=false"}).enable_event_sending_endpoint);
}

// Flags take no value on the command line, yet their variables are read as boolean words, so "1"
// and "yes" turn them on.
TEST(AgentProxyOptions, SetTrueFlags) {
  EXPECT_TRUE(args_of({"--enable-http-shutdown"}).enable_http_shutdown);
  EXPECT_FALSE(args_of({}).enable_http_shutdown);
  EXPECT_TRUE(args_of({}, {{"KORVEL_ENABLE_HTTP_SHUTDOWN", "1"}}).enable_http_shutdown);
  EXPECT_TRUE(args_of({"--disable-directive-cache", "--process-id-enabled"}).process_id_enabled);
  EXPECT_TRUE(args_of({}, {{"KORVEL_DISABLE_DIRECTIVE_CACHE", "yes"}}).disable_directive_cache);
  EXPECT_EQ(error_line({"--enable-http-shutdown=yes"}),
            "error: unexpected value 'yes' for '--enable-http-shutdown' found; no more were expected");
}

// Differs from the other optional booleans in two ways: the next word may be the value, and the
// looser words are refused, so `yes` is an error here although a flag's variable accepts it.
TEST(AgentProxyOptions, KerberosTakesTheNextWordStrictly) {
  EXPECT_TRUE(args_of({"--kerberos-attestation-enabled"}).kerberos_args.kerberos_attestation_enabled);
  EXPECT_FALSE(args_of({"--kerberos-attestation-enabled", "false"}).kerberos_args.kerberos_attestation_enabled);
  EXPECT_TRUE(args_of({"--kerberos-attestation-enabled=true"}).kerberos_args.kerberos_attestation_enabled);
  EXPECT_FALSE(args_of({}).kerberos_args.kerberos_attestation_enabled);
  EXPECT_TRUE(args_of({}, {{"KORVEL_KERBEROS_ATTESTATION_ENABLED", "true"}}).kerberos_args.kerberos_attestation_enabled);
  EXPECT_EQ(error_line({"--kerberos-attestation-enabled", "yes"}),
            "error: invalid value 'yes' for '--kerberos-attestation-enabled [<KERBEROS_ATTESTATION_ENABLED>]'");
}

TEST(AgentProxyOptions, NumbersAndAddresses) {
  // A leading plus sign is accepted and dropped.
  EXPECT_EQ(args_of({"--dns-listener-port", "+53"}).dns_listener_port.get(), 53);
  EXPECT_EQ(error_line({"--dns-listener-port", "0"}),
            "error: invalid value '0' for '--dns-listener-port <DNS_LISTENER_PORT>': number would be zero for non-zero "
            "type");
  // Ports are 16 bits wide, so 65535 is the highest that fits and 65536 is the first to overflow.
  EXPECT_EQ(error_line({"--metrics-port", "65536"}),
            "error: invalid value '65536' for '--metrics-port <METRICS_PORT>': number too large to fit in target type");
  EXPECT_EQ(error_line({"--http-idle-timeout-secs", "0"}),
            "error: invalid value '0' for '--http-idle-timeout-secs <HTTP_IDLE_TIMEOUT_SECS>': number would be zero "
            "for non-zero type");
  // Zero is allowed because this member is a plain number. The comparison also proves that the
  // optional is set, as none would not equal 0.
  EXPECT_EQ(args_of({"--cert-refresh-threshold", "0"}).cert_refresh_threshold, 0u);
  EXPECT_EQ(args_of({}, {{"MAX_EVENTS_IN_QUEUE", "5"}}).max_events, 5u);
  // The attached form makes -5 arrive as a value and not as another option; the minus sign then
  // fails because the type is unsigned.
  EXPECT_EQ(error_line({"--max-events=-5"}),
            "error: invalid value '-5' for '--max-events <MAX_EVENTS>': invalid digit found in string");
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  auto dest = args_of({"--destination-address", "[::1]:8443"}).destination_address;
  ASSERT_TRUE(dest);
  EXPECT_EQ(socket_address_text(*dest), "[::1]:8443");
  EXPECT_EQ(error_line({"--network-attestor-url", "attestor"}),
            "error: invalid value 'attestor' for '--network-attestor-url <NETWORK_ATTESTOR_URL>': relative URL without "
            "a base");
  // Despite its name this member is stored as plain text and not checked as a URL, unlike
  // network_attestor_url just above.
  EXPECT_EQ(args_of({"--tenant-ca-cert-url", "not a url"}).tenant_ca_cert_url, "not a url");
}

TEST(AgentProxyOptions, ProbeFrequencyRequiresProbeUrls) {
  auto p = parse({"--diagnostic-probe-frequency-secs", "60"});
  EXPECT_EQ(p.outcome.kind, ParseOutcome::Kind::Error);
  // Searching for both lines together shows that the probe URL option is the first one listed as
  // missing.
  EXPECT_NE(p.outcome.text.find("error: the following required arguments were not provided:\n"
                                "  --diagnostic-probe-urls <DIAGNOSTIC_PROBE_URLS>\n"),
            std::string::npos)
      << p.outcome.text;
  // The requirement also applies when the frequency comes from its variable and nothing was typed.
  EXPECT_EQ(parse({}, {{"KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS", "60"}}).outcome.kind, ParseOutcome::Kind::Error);
  const auto a = args_of({"--diagnostic-probe-frequency-secs", "60", "--diagnostic-probe-urls", "http://p.example"});
  EXPECT_EQ(a.diagnostic_probe_frequency_secs, 60u);
}

// Three sources are tried in order: the command line, the option's own variable, then the default
// computed from a second variable. With KORVEL_LOG=debug and KORVEL_LOG_LEVEL=error the result is
// error.
TEST(AgentProxyOptions, ComputedDefaults) {
  EXPECT_EQ(args_of({}, {{"KORVEL_LOG", "debug"}}).log_level, LogLevel::Debug);
  EXPECT_EQ(args_of({}, {{"KORVEL_LOG", "debug"}, {"KORVEL_LOG_LEVEL", "error"}}).log_level, LogLevel::Error);
  // An unusable computed default does no harm while another source supplies the value.
  EXPECT_EQ(args_of({"--log-level", "WARN"}, {{"KORVEL_LOG", "nonsense"}}).log_level, LogLevel::Warn);
  // Once the computed default is needed it goes through the same value parser as typed text, so a
  // bad one fails the whole parse.
  EXPECT_EQ(error_line({}, {{"KORVEL_LOG", "nonsense"}}), "error: invalid value 'nonsense' for '--log-level <LOG_LEVEL>'");
  EXPECT_EQ(args_of({}, {{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "90"}}).http_idle_timeout_secs.get(), 90u);
  // The two names differ by one letter: ..._SEC feeds the computed default (90), ..._SECS is the
  // option's own variable and wins (30).
  EXPECT_EQ(args_of({}, {{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "90"}, {"KORVEL_HTTP_IDLE_TIMEOUT_SECS", "30"}})
                .http_idle_timeout_secs.get(),
            30u);
}

TEST(AgentProxyOptions, FixedWordsFollowTheIgnoreCaseSetting) {
  const auto c = agent_proxy_command({});
  // Points into the command c, which therefore has to live as long as the pointer is used.
  const cmdline::Arg* model = c.find_arg("agent_proxy_deployment_model");
  EXPECT_EQ(agent_proxy_deployment_model_value_parser("ECS_FARGATE", model).value(),
            AgentProxyDeploymentModel::EcsFargate);
  // Works on a copy, so turning off ignore_case leaves the command's own definition as it was for
  // the checks further down.
  cmdline::Arg strict = *model;
  strict.ignore_case = false;
  auto rejected = agent_proxy_deployment_model_value_parser("ECS_FARGATE", &strict);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message,
            "invalid value 'ECS_FARGATE' for '--agent-proxy-deployment-model <AGENT_PROXY_DEPLOYMENT_MODEL>'");
  // The accepted words travel in the notes, separate from the message, which stays a single line.
  EXPECT_EQ(rejected.error().notes, std::vector<std::string>{"  [possible values: vm, kubernetes, ecs_fargate, "
                                                             "lambda_container, virtual_appliance]"});
  // Without an option definition the exact lowercase word is still recognised.
  EXPECT_EQ(agent_proxy_deployment_model_value_parser("vm").value(), AgentProxyDeploymentModel::Vm);
  EXPECT_EQ(log_level_value_parser("WARN", c.find_arg("log_level")).value(), LogLevel::Warn);
  EXPECT_EQ(args_of({"--log-level", "WARN"}).log_level, LogLevel::Warn);
}

// Text other than a known word is not an error: "whatever" gives AwaitSigkill, the same as the
// default "sigkill".
TEST(AgentProxyOptions, TerminationStrategyAcceptsAnyText) {
  EXPECT_EQ(args_of({"--termination-strategy", "immediate"}).termination_strategy, TerminationStrategy::Immediate);
  EXPECT_EQ(args_of({"--termination-strategy", "whatever"}).termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(args_of({}, {{"KORVEL_SIGTERM_STRATEGY", "immediate"}}).termination_strategy,
            TerminationStrategy::Immediate);
}

TEST(AgentProxyOptions, AwsOptionsComeFromTheirVariables) {
  const auto a = args_of({}, {{"AWS_REGION", "eu-west-1"}, {"ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4"}});
  EXPECT_EQ(a.aws_environment_vars.aws_region, "eu-west-1");
  EXPECT_EQ(a.aws_environment_vars.ecs_container_metadata_uri, "http://169.254.170.2/v4");
}

// A parse result made by hand: id -> values, all from the command line.
cmdline::Matches matches_of(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  // Sets a source as well as the values, because an id with a source but an empty list counts as
  // held without a value. That state makes max_events fail in the update test below, while an id
  // left out entirely is simply skipped by an update.
  cmdline::Matches m;
  for (auto& [id, values] : entries) {
    m.sources[id] = cmdline::Source::CommandLine;
    m.values[id] = std::move(values);
  }
  return m;
}

// A fresh reading goes through the members in order and stops at the first one that has no value
// but needs one.
TEST(AgentProxyOptions, FreshReadingReportsTheFirstMissingMember) {
  auto r = agent_proxy_args_from_matches(cmdline::Matches{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: agent_controller_url");
  // Everything before the Kerberos group present: the group's member is reported.
  auto p = cmdline::parse(agent_proxy_command({}), {"x", "--agent-controller-url", "http://c:1"}, {});
  ASSERT_EQ(p.kind, ParseOutcome::Kind::Matched);
  // Each case starts from its own copy, since reading a non-const result takes its values out and
  // would spoil the next case.
  auto without_kerberos = p.matches;
  without_kerberos.values.erase("kerberos_attestation_enabled");
  EXPECT_EQ(agent_proxy_args_from_matches(without_kerberos).error().message,
            "the following required argument was not provided: kerberos_attestation_enabled");
  // The parser always supplies this one through its empty default, so the reading treats its
  // absence as an error even though the value itself may be empty.
  auto without_ecs = p.matches;
  without_ecs.values.erase("ecs_container_metadata_uri");
  EXPECT_EQ(agent_proxy_args_from_matches(without_ecs).error().message,
            "the following required argument was not provided: ecs_container_metadata_uri");
  auto without_lists = p.matches;
  without_lists.values.erase("diagnostic_probe_urls");
  without_lists.sources["diagnostic_probe_urls"] = cmdline::Source::CommandLine;
  const auto a = agent_proxy_args_from_matches(without_lists);
  ASSERT_TRUE(a);
  // A plain list that is not held reads as empty; it has no separate state for "not given".
  EXPECT_TRUE(a->steering_hosts.empty());
  ASSERT_TRUE(a->diagnostic_probe_urls);  // held without values: an empty list, not none
  EXPECT_TRUE(a->diagnostic_probe_urls->empty());
}

TEST(AgentProxyOptions, ReadingFormsTakeOrLeaveTheValues) {
  auto p = cmdline::parse(agent_proxy_command({}), {"x", "--agent-controller-url", "http://c:1", "--host", "a"}, {});
  ASSERT_EQ(p.kind, ParseOutcome::Kind::Matched);
  // A full copy taken before any reading, to compare with after the const form has run.
  const cmdline::Matches before = p.matches;
  // The cast selects the const overload. It has to run before the other form, which empties the
  // values.
  ASSERT_TRUE(agent_proxy_args_from_matches(static_cast<const cmdline::Matches&>(p.matches)));
  EXPECT_EQ(p.matches.values, before.values);
  auto taken = agent_proxy_args_from_matches(p.matches);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->steering_hosts, std::vector<std::string>{"a"});
  // Both a list and a single value are moved out, so a parse result can be read this way only
  // once.
  EXPECT_TRUE(p.matches.values["steering_hosts"].empty());
  EXPECT_TRUE(p.matches.values["agent_controller_url"].empty());
}

TEST(AgentProxyOptions, UpdateReplacesOnlyHeldMembers) {
  AgentProxyExternalArgs args = agent_proxy_args_fallback();
  const AgentProxyExternalArgs before = args;
  auto p = cmdline::parse(agent_proxy_command_for_update({}), {"x", "--log-level", "debug"}, {});
  ASSERT_EQ(p.kind, ParseOutcome::Kind::Matched);
  // Only the log level: drop what the defaults put in.
  auto only_level = matches_of({{"log_level", {"debug"}}});
  // Neither the required controller URL nor any other absent option is reported: an update passes
  // over what is not held.
  ASSERT_TRUE(agent_proxy_args_update_from_matches(args, only_level));
  AgentProxyExternalArgs want = before;
  want.log_level = LogLevel::Debug;
  // Comparing whole sets catches a change to any other member, not just to the ones a test would
  // think of naming.
  EXPECT_EQ(args, want);

  // Updates reach into the nested groups member by member: the region is replaced while the
  // metadata address beside it stays as it was.
  auto probes = matches_of({{"diagnostic_probe_urls", {"http://p.example"}}, {"aws_region", {"us-east-1"}}});
  ASSERT_TRUE(agent_proxy_args_update_from_matches(args, probes));
  ASSERT_TRUE(args.diagnostic_probe_urls);
  EXPECT_EQ(args.diagnostic_probe_urls->front().href(), "http://p.example/");
  EXPECT_EQ(args.aws_environment_vars.aws_region, "us-east-1");
  EXPECT_EQ(args.aws_environment_vars.ecs_container_metadata_uri, "");

  // A full update parse with defaults replaces every member it holds.
  AgentProxyExternalArgs full = agent_proxy_args_fallback();
  // A parse holds each option that has a default, typed or not. Updating from it therefore also
  // resets members the user never mentioned, here the termination strategy from Immediate to
  // AwaitSigkill.
  ASSERT_TRUE(agent_proxy_args_update_from_matches(full, p.matches));
  EXPECT_EQ(full.log_level, LogLevel::Debug);
  EXPECT_EQ(full.termination_strategy, TerminationStrategy::AwaitSigkill);  // from the option's default
  EXPECT_EQ(full.agent_controller_url.href(), "http://localhost:8080/");    // not held
}

TEST(AgentProxyOptions, FailedUpdateKeepsWhatItReplaced) {
  AgentProxyExternalArgs args = agent_proxy_args_fallback();
  // The entries follow the order of the struct's members. max_events is held without a value and
  // fails, so the three before it are applied and service_port after it is not.
  auto m = matches_of({{"enable_http_shutdown", {"true"}},
                       {"log_level", {"error"}},
                       {"agent_proxy_listener_ip", {"10.0.0.1"}},
                       {"max_events", {}},
                       {"service_port", {"7"}}});
  auto r = agent_proxy_args_update_from_matches(args, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: max_events");
  EXPECT_TRUE(args.enable_http_shutdown);
  EXPECT_EQ(args.log_level, LogLevel::Error);
  EXPECT_EQ(ipv4_address_text(args.agent_proxy_listener_ip), "10.0.0.1");
  // The failing member itself keeps its old value as well, so there is no half-written state for
  // it.
  EXPECT_EQ(args.max_events, 170000u);
  EXPECT_EQ(args.service_port.get(), 51234);

  WindowsKerberosArgs k;
  // The two nested sets have update functions of their own and report a held but empty member in
  // the same way.
  auto held_empty = matches_of({{"kerberos_attestation_enabled", {}}});
  EXPECT_EQ(windows_kerberos_args_update_from_matches(k, held_empty).error().message,
            "the following required argument was not provided: kerberos_attestation_enabled");
  AwsEnvironmentVariablesArgs aws;
  auto ecs_empty = matches_of({{"ecs_container_metadata_uri", {}}});
  EXPECT_EQ(aws_environment_variables_args_update_from_matches(aws, ecs_empty).error().message,
            "the following required argument was not provided: ecs_container_metadata_uri");
  auto kerberos = matches_of({{"kerberos_attestation_enabled", {"true"}}});
  EXPECT_TRUE(windows_kerberos_args_from_matches(kerberos)->kerberos_attestation_enabled);
}

// The reading expects values the parser has already checked. "maybe" could not have passed the
// flag's boolean check, so it counts as a programming error and ends the process instead of
// returning an error. The controller URL is there because it is read first, and its absence would
// give an ordinary error before the bad value is reached.
TEST(AgentProxyOptionsDeathTest, MismatchStopsTheProcess) {
  auto m = matches_of({{"agent_controller_url", {"http://c:1"}}, {"enable_http_shutdown", {"maybe"}}});
  // The statement runs in a child process, so the test run itself survives. The expected text is a
  // regular expression, hence the escaped dot.
  EXPECT_EXIT((void)agent_proxy_args_from_matches(m), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `enable_http_shutdown`\\. ");
}

TEST(AgentProxyOptions, BuiltInSets) {
  const auto fallback = agent_proxy_args_fallback();
  EXPECT_EQ(fallback.agent_controller_url.href(), "http://localhost:8080/");
  // This set is not the same as a parse without options: there the strategy is AwaitSigkill, event
  // sending is on and there is no destination address.
  EXPECT_EQ(fallback.termination_strategy, TerminationStrategy::Immediate);
  EXPECT_EQ(fallback.max_events, 170000u);
  EXPECT_FALSE(fallback.enable_event_sending_endpoint);
  ASSERT_TRUE(fallback.destination_address);
  EXPECT_EQ(socket_address_text(*fallback.destination_address), "127.0.0.1:0");
  EXPECT_EQ(fallback.agent_proxy_deployment_model, std::nullopt);

  const auto model = agent_proxy_args_default_for_model(AgentProxyDeploymentModel::VirtualAppliance);
  EXPECT_EQ(model.agent_controller_url.href(), "http://localhost:5000/");
  EXPECT_EQ(model.agent_proxy_deployment_model, AgentProxyDeploymentModel::VirtualAppliance);
  EXPECT_EQ(model.termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(model.max_events, 100u);
  EXPECT_EQ(ipv4_address_text(model.agent_proxy_listener_ip), "127.0.0.1");
  // Apart from those, the same values.
  AgentProxyExternalArgs same = model;
  // Undoes the four known differences and then compares everything, so a fifth difference between
  // the two sets would fail here.
  same.agent_controller_url = fallback.agent_controller_url;
  same.agent_proxy_deployment_model.reset();
  same.termination_strategy = TerminationStrategy::Immediate;
  same.max_events = 170000;
  EXPECT_EQ(same, fallback);
}

// The process-wide cell cannot be emptied again, so this holds only while nothing else in the same
// process has filled it.
TEST(AgentProxyOptions, CellGivesAFreshFallbackWhileEmpty) {
  auto a = agent_proxy_args_or_default();
  auto b = agent_proxy_args_or_default();
  ASSERT_TRUE(a && b);
  // Both pointers are still held, so differing addresses prove two separate sets; the next check
  // shows that their contents agree.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, agent_proxy_args_fallback());

  AgentProxyArgsCell cell;
  // Both temporaries live until the whole comparison is done, so the second set cannot land on the
  // freed address of the first.
  EXPECT_NE(cell.get_or_default().get(), cell.get_or_default().get());
  auto mine = std::make_shared<const AgentProxyExternalArgs>(agent_proxy_args_default_for_model(AgentProxyDeploymentModel::Vm));
  EXPECT_TRUE(cell.fill(mine));
  // The first value stays for good. A second fill reports false, and the reads below still give
  // the first object itself, not a copy of it.
  EXPECT_FALSE(cell.fill(std::make_shared<const AgentProxyExternalArgs>(agent_proxy_args_fallback())));
  EXPECT_EQ(cell.get_or_default().get(), mine.get());
  EXPECT_EQ(cell.get_or_default().get(), mine.get());
}

}  // namespace
}  // namespace korvel::types::options
