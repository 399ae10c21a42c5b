/*
 * Defines the agent proxy's options as a table of rows, turns the rows into command-line
 * declarations, and reads parse results back into typed structs. Values pass through two stages:
 * during parsing a row's parser checks the raw text and stores it as text again, and afterwards
 * `Reader` takes that text out of the matches and converts it to the member's type. A conversion
 * that fails in the second stage means the two stages disagree, so it ends the program, while a
 * missing value becomes a usage error. Fresh readings fill a new struct, and updates touch just
 * the members whose ids the matches hold. The end of the code builds fixed fallback settings and
 * keeps one process-wide set that can be filled once.
 */
#include "types/options/agent_proxy_args.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "support/runtime/runtime.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::types::options {
namespace {

using cmdline::Arg;

// How an option takes its value, and how the value is checked before it is stored as text.
enum class Kind {
  ControllerUrl,  // the one option every fresh reading needs; checked as the controller's URL
  SetTrue,        // flag; boolean words from its variable
  OptionalBool,   // optional value, '=' only, missing "true"; boolean words
  StrictOptional, // optional value, also the next word, missing "true"; "true" or "false"
  DeploymentModel,
  LogLevel,
  NonZeroU16,
  NonZeroU64,
  U64,
  Ipv4,
  SocketAddress,
  Url,
  // Stored as given: `build` attaches no parser to this kind.
  Text,
  // Takes a strategy text and stores the canonical name of the strategy it stands for.
  Termination,
  // The list kinds may be repeated and also split at commas, so "a,b" gives two values.
  TextList,
  IssuerList,
  UrlList,
};

// A default that another option's value puts in place of the row's own.
struct DefaultIf {
  // The id of the option to look at, spelled as in that option's own row. `value` is the text it
  // has to have, and `default_text` is what then applies.
  std::string_view other_id;
  std::string_view value;
  std::string_view default_text;
};

// One line of the option table. Rows are written as plain brace lists, so the order of the members
// is part of every row: a new member belongs after the existing ones, with an initializer, or the
// texts shift into the wrong places. The views do not own their text and point at literals here.
struct OptionRow {
  using Register = cmdline::Command (*)(cmdline::Command);
  using EnvDefault = std::string (*)(const cmdline::Env&);

  std::string_view id;
  // Not always the id with hyphens: "steering_hosts" is given as `--host`.
  std::string_view long_name;
  std::string_view env;
  Kind kind;
  const char* default_text;  // nullptr: none
  std::string_view help;
  // Further text for the long help. When it is empty, `build` sets the short help alone.
  std::vector<std::string_view> paragraphs;
  bool hidden = false;
  // The id of an option that has to be given along with this one; empty means no such tie.
  std::string_view requires_id = {};
  // A default taken from the environment the command is parsed with; the help cannot show it, as it
  // differs from run to run.
  EnvDefault env_default = nullptr;
  std::optional<DefaultIf> default_if = std::nullopt;
  // Set on a row that stands for a group registered by its own function (other commands share it).
  Register group = nullptr;

  // The other members stay value-initialized, which makes `kind` the first enumerator,
  // `ControllerUrl`. That has no effect because `register_options` tests `group` before it would
  // call `build`.
  static OptionRow group_of(Register registration) {
    OptionRow row{};
    row.group = registration;
    return row;
  }
  // Callable on temporaries only, so a row can be completed inside the table's initializer. It
  // returns by value, which keeps the result valid after the temporary is gone.
  OptionRow with_env_default(EnvDefault f) && {
    env_default = f;
    return std::move(*this);
  }
  OptionRow with_default_if(DefaultIf d) && {
    default_if = d;
    return std::move(*this);
  }
};

// The 3600 handed over here is the figure that the row's help text spells out as "[default:
// 3600]", so the two have to change together.
std::string idle_timeout_default(const cmdline::Env& env) { return http_idle_timeout_default(env, std::to_string(3600)); }

// Every option of the set in registration order: the help lists them so, and the readings and the
// JSON form keep the members in the same order.
const std::vector<OptionRow>& option_rows() {
  // Built on first use and never destroyed, so the returned reference stays valid even while other
  // static objects are being torn down at exit.
  static const auto* table = new std::vector<OptionRow>{
      {"agent_controller_url", "agent-controller-url", "KORVEL_AGENT_CONTROLLER", Kind::ControllerUrl, nullptr,
       "Revuv Azoridiror's URL", {}},
      {"enable_http_shutdown", "enable-http-shutdown", "KORVEL_ENABLE_HTTP_SHUTDOWN", Kind::SetTrue, "false",
       "Set to enable shutting down Agent Proxy via HTTP on `POST /quit`",
       {"When enabling this feature, care should be taken to only allow trusted sources to send the shutdown "
        "request."}},
      {"agent_proxy_deployment_model", "agent-proxy-deployment-model", "KORVEL_AGENT_PROXY_DEPLOYMENT_MODEL",
       Kind::DeploymentModel, nullptr, "", {}},
      OptionRow{"log_level", "log-level", "KORVEL_LOG_LEVEL", Kind::LogLevel, nullptr, "[default: info]", {}}
          .with_env_default(log_level_default),
      {"dns_listener_port", "dns-listener-port", "DNS_LISTENER_PORT", Kind::NonZeroU16, "8053",
       "The port to run Agent Proxy's DNS listener on", {}},
      {"http_server_port", "http-server-port", "KORVEL_HTTP_SERVER_PORT", Kind::NonZeroU16, "8000",
       "The port to run Agent Proxy's HTTP server on", {}},
      {"termination_strategy", "termination-strategy", "KORVEL_SIGTERM_STRATEGY", Kind::Termination, "sigkill",
       "Agent Proxy's behavior when it receives a SIGTERM", {}},
      {"cert_refresh_threshold", "cert-refresh-threshold", "CERT_REFRESH_THRESHOLD", Kind::U64, nullptr,
       "TLS decrypt certificate refresh threshold",
       {"If the TLS decrypt certificate is set to expire within this many seconds, it will be proactively "
        "refreshed."}},
      {"registration_buffer", "registration-buffer", "KORVEL_REGISTRATION_BUFFER", Kind::U64, "2000",
       "How long to delay a request, in milliseconds, while the Agent Proxy hasn't yet registered and is still "
       "within the delay window",
       {}},
      {"unregistered_delay_window", "unregistered-delay-window", "KORVEL_REGISTRATION_DELAY_WINDOW", Kind::U64, "2",
       "The number of seconds after Agent Proxy start in which we should delay processing a request, in the event "
       "the Agent Proxy hasn't yet registered",
       {}},
      // A virtual appliance serves other machines, so it listens on every address.
      OptionRow{"agent_proxy_listener_ip", "agent-proxy-listener-ip", "KORVEL_AGENT_PROXY_LISTENER_IP", Kind::Ipv4,
                "127.0.0.1", "Alternative IPv4 address for the Agent Proxy TCP and UDP servers", {}}
          .with_default_if({"agent_proxy_deployment_model", "virtual_appliance", "0.0.0.0"}),
      {"root_store_filepath", "root-store-filepath", "AGENT_TRUST_PATH", Kind::Text, nullptr,
       "Path to the root CA file used while establishing TLS connections to Korvel Cloud", {}},
      {"pass_through_traffic_before_registration", "pass-through-traffic-before-registration",
       "KORVEL_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION", Kind::OptionalBool, "true",
       "Delays starting all proxy tasks until after registration completes", {}},
      {"max_events", "max-events", "MAX_EVENTS_IN_QUEUE", Kind::U64, "170000", "Maximum number of queued events", {}},
      {"destination_host", "destination-host", "DESTINATION_HOST", Kind::Text, nullptr,
       "Overrides reverse DNS lookup for the destination host", {"Only affects non-Linux installs."}},
      {"destination_address", "destination-address", "DESTINATION_ADDRESS", Kind::SocketAddress, nullptr,
       "Overrides the original destination address for all packets", {"Only affects non-Linux installs."}},
      {"service_port", "service-port", "KORVEL_SERVICE_PORT", Kind::NonZeroU16, "51234",
       "Port number at which HTTP health checks are served", {}},
      {"metrics_port", "metrics-port", "KORVEL_METRICS_PORT", Kind::NonZeroU16, "9099",
       "Port number at which we will serve Prometheus metrics", {}},
      OptionRow::group_of(windows_kerberos_args_augment),
      {"network_attestor_url", "network-attestor-url", "KORVEL_NETWORK_ATTESTOR_URL", Kind::Url, nullptr,
       "URL of the Korvel Network Attestor", {}},
      {"lambda_wake_up_secs", "lambda-wake-up-secs", "LAMBDA_WAKE_UP_SECS", Kind::U64, "1",
       "Number of seconds to allow a Lambda container to wake up before forwarding traffic, following a container "
       "pause",
       {}},
      {"resource_set_id", "resource-set-id", "KORVEL_RESOURCE_SET_ID", Kind::Text, nullptr,
       "The resource set ID to use", {}},
      {"steering_hosts", "host", "KORVEL_STEERING_ALLOWED_HOSTS", Kind::TextList, nullptr,
       "Hosts to monitor and route traffic for",
       {"When passed as an environment variable, the value(s) should be passed as a comma-separated list of "
        "hostnames, with no spaces between."}},
      {"docker_container_cidr", "docker-container-cidr", "KORVEL_DOCKER_CONTAINER_CIDR", Kind::Text, nullptr,
       "The CIDR block for the Docker network to proxy traffic from, if any",
       {"Agent Proxy only uses this value in conjunction with custom steering."}},
      OptionRow{"http_idle_timeout_secs", "http-idle-timeout-secs", "KORVEL_HTTP_IDLE_TIMEOUT_SECS", Kind::NonZeroU64,
                nullptr, "[default: 3600]", {}}
          .with_env_default(idle_timeout_default),
      {"debug_max_captured_packets_per_device", "debug-max-captured-packets-per-device",
       "KORVEL_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE", Kind::NonZeroU64, nullptr,
       "Enable packet capture for the latest N packets *per device* (VM only)",
       {"When enabled: * Sending an HTTP `GET /packets` request to Agent Proxy's service server will produce a "
        ".pcap file of the last N packets for each device (N packets * M devices total). * Certain networking "
        "errors will cause Agent Proxy to produce a .pcap file of the last <debug_capture_history_secs> seconds "
        "of traffic across all devices.",
        "Packet captures are written to Agent Proxy's working directory."}},
      {"debug_capture_history_secs", "debug-capture-history-secs", "KORVEL_DEBUG_CAPTURE_HISTORY_SECS",
       Kind::NonZeroU64, "30",
       "Produces a .pcap file with this many seconds of capture history on certain networking errors (only "
       "relevant when `debug_max_captured_packets` is set)",
       {}},
      {"metrics_enabled", "metrics-enabled", "KORVEL_METRICS_ENABLED", Kind::OptionalBool, "true",
       "Whether to enable Prometheus metrics endpoint", {}},
      {"disable_directive_cache", "disable-directive-cache", "KORVEL_DISABLE_DIRECTIVE_CACHE", Kind::SetTrue,
       "false", "Whether to disable the directive cache", {}},
      {"process_id_enabled", "process-id-enabled", "KORVEL_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED",
       Kind::SetTrue, "false", "Whether Agent Proxy should attempt to identify client workloads by process assessment",
       {}},
      {"tenant_ca_cert_url", "tenant-ca-cert-url", "KORVEL_TENANT_CA_CERT_URL", Kind::Text, nullptr, "", {}},
      {"trusted_issuer_domains", "trusted-issuer-domains", "KORVEL_TRUSTED_ISSUER_DOMAINS", Kind::IssuerList,
       nullptr, "A list of additional issuer domains to trust during proxy registration",
       {"Domains should be provided as a comma-separated list of hosts or IPv4 addresses. Example: "
        "'localhost,issuer.example.com,10.0.0.7'"}},
      {"enable_event_sending_endpoint", "enable-event-sending-endpoint", "ENABLE_EVENT_SENDING_ENDPOINT",
       Kind::OptionalBool, "true", "Set to enable forced event flushing via the `POST /flush-events`",
       {"**WARNING: THIS SHOULD NOT BE SHARED PUBLICLY**"}, true},
      {"diagnostic_probe_urls", "diagnostic-probe-urls", "KORVEL_DIAGNOSTIC_PROBE_URLS", Kind::UrlList, nullptr,
       "Optional URLs to probe for diagnostic purposes. Will only probe once on startup, unless "
       "`KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS` is specified",
       {}},
      {"diagnostic_probe_frequency_secs", "diagnostic-probe-frequency-secs", "KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS",
       Kind::U64, nullptr, "Frequency (in seconds) for diagnostic probes", {"If left blank, probes will only run once."},
       false, "diagnostic_probe_urls"},
      {"aws_max_buffered_payload_bytes", "aws-max-buffered-payload-bytes", "KORVEL_AWS_MAX_BUFFERED_PAYLOAD_BYTES",
       Kind::U64, "52428800",
       "Maximum number of bytes to buffer when processing AWS S3 uploads *with signed payloads*",
       {"This number does not affect uploads with `x-amz-content-sha256: [STREAMING-]UNSIGNED-PAYLOAD[-TRAILER]`, "
        "for which there is no upload limit."}},
      OptionRow::group_of(aws_environment_variables_args_augment),
  };
  return *table;
}

// Changes ASCII letters only and does not depend on the locale: "log_level" becomes "LOG_LEVEL",
// the underscore staying as it is.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Joins a typed parser and its text function into a parser from text to text. What gets stored is
// the text of the parsed value and not the user's spelling. The later reading parses that text
// again, so `text` has to produce something the reading's parser accepts, or `take` stops the
// program.
template <typename T>
cmdline::ValueParser checked(Result<T> (*parse)(std::string_view), std::string (*text)(const T&)) {
  return [parse, text](std::string_view raw) -> Result<std::string> {
    auto v = parse(raw);
    if (!v) return fail(std::move(v).error());
    return text(*v);
  };
}

std::string u64_text(const std::uint64_t& v) { return std::to_string(v); }
std::string nz16_text(const NonZeroU16& v) { return std::to_string(v.get()); }
std::string nz64_text(const NonZeroU64& v) { return std::to_string(v.get()); }
std::string url_text(const url::Url& u) { return u.href(); }
Result<url::Url> parse_url(std::string_view raw) { return url::Url::parse(raw); }
Result<IssuerHost> parse_issuer(std::string_view raw) { return trusted_issuer_domain_from_text(std::string(raw)); }
// Used while parsing only. The reading converts the stored href with the plain `parse_url`, so the
// controller's own rules are applied once, to the user's text.
Result<url::Url> parse_controller(std::string_view raw) { return agent_controller_url_from_text(raw); }

// The same two words that `as_bool` accepts, so whatever passes this list can be read back.
const std::vector<cmdline::PossibleValue>& strict_bool_values() {
  static const auto* values = new std::vector<cmdline::PossibleValue>{{"true", ""}, {"false", ""}};
  return *values;
}

// Turns one row into a declaration. The switch settles how the value is taken and checked; the
// steps after it add what is independent of the kind, such as help, variable and defaults. `env`
// matters just for rows with an `env_default`.
Arg build(const OptionRow& s, const cmdline::Env& env) {
  const bool flag = s.kind == Kind::SetTrue;
  Arg a = flag ? Arg::flag(std::string(s.id), std::string(s.long_name))
               : Arg::option(std::string(s.id), std::string(s.long_name), upper(s.id));
  a.value_name = upper(s.id);
  switch (s.kind) {
    case Kind::ControllerUrl:
      a.make_required().with_parser(checked<url::Url>(parse_controller, url_text));
      // Replaces the name derived from the id, AGENT_CONTROLLER_URL, with the name of the option's
      // variable.
      a.value_name = "KORVEL_AGENT_CONTROLLER";
      break;
    case Kind::SetTrue:
    case Kind::OptionalBool:
      // Both kinds accept the same boolean words, also from the environment. The reading knows
      // only "true" and "false", so the parser has to store one of these two. The optional kind
      // adds the value used when the option stands without one.
      a.with_parser(cmdline::boolish_value);
      if (s.kind == Kind::OptionalBool) a.with_missing_value("true");
      break;
    case Kind::StrictOptional:
      // Differs from `OptionalBool` in two ways: the value may also be the next word, and no
      // boolean words besides the two listed are accepted.
      a.with_values(strict_bool_values(), false).with_optional_value("true");
      break;
    case Kind::DeploymentModel:
      // The final `true` makes the match ignore case, as for the log level below.
      a.with_values(deployment_model_possible_values(), true);
      break;
    case Kind::LogLevel:
      a.with_values(log_level_possible_values(), true);
      break;
    case Kind::NonZeroU16:
      a.with_parser(checked<NonZeroU16>(parse_non_zero_u16, nz16_text));
      break;
    case Kind::NonZeroU64:
      a.with_parser(checked<NonZeroU64>(parse_non_zero_u64, nz64_text));
      break;
    case Kind::U64:
      a.with_parser(checked<std::uint64_t>(parse_u64, u64_text));
      break;
    case Kind::Ipv4:
      a.with_parser(checked<Ipv4Address>(parse_ipv4_address, ipv4_address_text));
      break;
    case Kind::SocketAddress:
      a.with_parser(checked<SocketAddress>(parse_socket_address, socket_address_text));
      break;
    case Kind::Url:
      a.with_parser(checked<url::Url>(parse_url, url_text));
      break;
    case Kind::Text:
      break;
    case Kind::Termination:
      // Stored as the name it stands for, so that the reading does not warn a second time.
      a.with_parser([](std::string_view raw) -> Result<std::string> {
        return std::string(termination_strategy_name(termination_strategy_from_text(std::string(raw))));
      });
      break;
    case Kind::TextList:
      a.make_repeatable().with_delimiter(',');
      break;
    case Kind::IssuerList:
      // The parser follows the splitting, so each host is checked by itself and one bad entry is
      // reported without the rest of the list.
      a.make_repeatable().with_delimiter(',').with_parser(checked<IssuerHost>(parse_issuer, issuer_host_text));
      break;
    case Kind::UrlList:
      a.make_repeatable().with_delimiter(',').with_parser(checked<url::Url>(parse_url, url_text));
      break;
  }
  if (!s.help.empty()) a.with_help(std::string(s.help));
  // The long help repeats the short one with a full stop, then adds each paragraph after a blank
  // line. For `destination_host` this gives "Overrides reverse DNS lookup for the destination
  // host.", a blank line, and "Only affects non-Linux installs." Help texts of such rows therefore
  // have no full stop of their own.
  if (!s.paragraphs.empty()) {
    std::string long_help = std::string(s.help) + ".";
    for (auto p : s.paragraphs) long_help += "\n\n" + std::string(p);
    a.with_long_help(std::move(long_help));
  }
  a.with_env(std::string(s.env));
  if (s.default_text != nullptr) a.with_default(s.default_text);
  // Evaluated now, with the environment passed in, so the declaration holds a fixed text
  // afterwards. The default is hidden because the row's help already carries a "[default: ...]"
  // note.
  if (s.env_default != nullptr) a.with_default(s.env_default(env)).make_hide_default();
  if (s.default_if)
    a.with_default_if(std::string(s.default_if->other_id), std::string(s.default_if->value),
                      std::string(s.default_if->default_text));
  if (!s.requires_id.empty()) a.with_requires(std::string(s.requires_id));
  if (s.hidden) a.make_hidden();
  return a;
}

// Adds the whole set to `command`, which is taken and returned by value because the group
// functions work that way too. With `for_update` the required mark is cleared on every option the
// command holds, including those it had before this call.
cmdline::Command register_options(cmdline::Command command, const cmdline::Env& env, bool for_update) {
  command.group(cmdline::ArgGroup{"AgentProxyExternalArgs", {}, false, true});
  for (const auto& s : option_rows()) {
    if (s.group != nullptr) {
      // The group's options land at the row's position, which keeps the help in table order.
      command = s.group(std::move(command));
    } else {
      command.arg(build(s, env));
    }
  }
  // An update replaces only what it is given, so nothing is required of it, in the groups neither.
  if (for_update)
    for (auto& a : command.args) a.required = false;
  command.with_about("Korvel Agent Proxy");
  command.with_version(std::string(kProgramVersion), false);
  return command;
}

// A fault of the definitions, never of user input.
[[noreturn]] void mismatch(std::string_view id, std::string_view why) {
  // Does not return, and `take` and `take_all` rely on that: they use the parsed value right after
  // the check without another branch.
  runtime::internal_failure("Mismatch between definition and access of `" + std::string(id) + "`. " + std::string(why));
}

// Takes the single value of `id` out of `m`, typed by `parse`; none when the parse result holds none.
template <typename T, typename F>
std::optional<T> take(cmdline::Matches& m, std::string_view id, F parse) {
  // The value is moved out and erased, so asking for the same id again finds nothing. `raw` is
  // kept as a local because the failure message still needs the text after the parse.
  auto it = m.values.find(std::string(id));
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  std::string raw = std::move(it->second.front());
  it->second.erase(it->second.begin());
  auto v = parse(raw);
  if (!v) mismatch(id, "Could not convert the value '" + raw + "': " + v.error().chain_text());
  return T(std::move(*v));
}

// Like `take`, for every value of `id`. No entry at all gives none, whereas an entry without
// values gives an empty list. The entry itself stays in the map, emptied.
template <typename T, typename F>
std::optional<std::vector<T>> take_all(cmdline::Matches& m, std::string_view id, F parse) {
  auto it = m.values.find(std::string(id));
  if (it == m.values.end()) return std::nullopt;
  std::vector<T> out;
  for (auto& raw : it->second) {
    auto v = parse(raw);
    if (!v) mismatch(id, "Could not convert the value '" + raw + "': " + v.error().chain_text());
    out.push_back(T(std::move(*v)));
  }
  it->second.clear();
  return out;
}

bool holds(const cmdline::Matches& m, std::string_view id) { return m.source(id).has_value(); }

Result<std::string> as_text(std::string_view raw) { return std::string(raw); }
// Reads the stored form, not user input, so the wider set of boolean words is deliberately absent
// here.
Result<bool> as_bool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return fail("not a boolean");
}
// Passes no declaration, so the stored text has to be one of the listed names exactly: "info" is
// read, "INFO" is refused.
Result<LogLevel> as_log_level(std::string_view raw) {
  auto v = log_level_value_parser(raw);
  if (!v) return fail(v.error().message);
  return *v;
}
Result<AgentProxyDeploymentModel> as_model(std::string_view raw) {
  auto v = deployment_model_value_parser(raw);
  if (!v) return fail(v.error().message);
  return *v;
}
// These two words have to stay the names that `termination_strategy_name` gives, since the
// option's parser stores its result.
Result<TerminationStrategy> as_termination(std::string_view raw) {
  if (raw == "immediate") return TerminationStrategy::Immediate;
  if (raw == "sigkill") return TerminationStrategy::AwaitSigkill;
  return fail("not a termination strategy");
}

// One member's reading: fresh (`update` false) or update.
class Reader {
 public:
  Reader(cmdline::Matches& m, bool update) : m_(m), update_(update) {}

  // A required single value.
  template <typename T, typename F>
  bool required(T& member, std::string_view id, F parse) {
    if (failed()) return false;
    if (update_ && !holds(m_, id)) return true;
    auto v = take<T>(m_, id, parse);
    if (!v) {
      error_ = cmdline::missing_argument(id);
      return false;
    }
    member = std::move(*v);
    return true;
  }
  template <typename T, typename F>
  void optional(std::optional<T>& member, std::string_view id, F parse) {
    if (failed() || (update_ && !holds(m_, id))) return;
    member = take<T>(m_, id, parse);
  }
  template <typename T, typename F>
  void list(std::vector<T>& member, std::string_view id, F parse) {
    if (failed() || (update_ && !holds(m_, id))) return;
    auto v = take_all<T>(m_, id, parse);
    member = v ? std::move(*v) : std::vector<T>{};
  }
  template <typename T, typename F>
  void optional_list(std::optional<std::vector<T>>& member, std::string_view id, F parse) {
    if (failed() || (update_ && !holds(m_, id))) return;
    // Only a fresh reading gets here without a value, since an update has already returned. The
    // member then becomes unset, which stays distinct from a list that was given but is empty.
    if (!holds(m_, id)) {
      member.reset();
      return;
    }
    auto v = take_all<T>(m_, id, parse);
    member = v ? std::move(*v) : std::vector<T>{};
  }
  // Takes over the outcome of a nested group reading. An earlier error wins, so the first one is
  // the one reported.
  void group(UpdateResult r) {
    if (!failed() && !r) error_ = std::move(r).error();
  }
  bool failed() const { return error_.has_value(); }
  cmdline::Matches& matches() { return m_; }
  // Moves the error out, so call it once, at the end, and only after `failed()` has returned true.
  cmdline::UsageError error() { return std::move(*error_); }

 private:
  cmdline::Matches& m_;
  bool update_;
  std::optional<cmdline::UsageError> error_;
};

void read_kerberos(Reader& r, WindowsKerberosArgs& k) {
  r.required(k.kerberos_attestation_enabled, "kerberos_attestation_enabled", as_bool);
}

// Serves the update only: a fresh reading of this group goes through
// `aws_environment_variables_args_from_matches`. A new member has to be added to both.
void read_aws(Reader& r, AwsEnvironmentVariablesArgs& a) {
  r.required(a.ecs_container_metadata_uri, "ecs_container_metadata_uri", as_text);
  r.optional(a.aws_region, "aws_region", as_text);
  r.optional(a.aws_default_region, "aws_default_region", as_text);
  r.optional(a.aws_container_credentials_full_url, "aws_container_credentials_full_url", as_text);
  r.optional(a.aws_container_credentials_relative_url, "aws_container_credentials_relative_url", as_text);
}

// Reads the members in table order, so when several required values are missing, the first in this
// order is reported. `update` has to equal the flag given to `r`, because the groups are chosen by
// the parameter and the single members by the reader's flag. A new row in the table needs a line
// here to reach the struct.
void read_all(Reader& r, AgentProxyExternalArgs& a, bool update) {
  r.required(a.agent_controller_url, "agent_controller_url", parse_url);
  r.required(a.enable_http_shutdown, "enable_http_shutdown", as_bool);
  r.optional(a.agent_proxy_deployment_model, "agent_proxy_deployment_model", as_model);
  r.required(a.log_level, "log_level", as_log_level);
  r.required(a.dns_listener_port, "dns_listener_port", parse_non_zero_u16);
  r.required(a.http_server_port, "http_server_port", parse_non_zero_u16);
  r.required(a.termination_strategy, "termination_strategy", as_termination);
  r.optional(a.cert_refresh_threshold, "cert_refresh_threshold", parse_u64);
  r.required(a.registration_buffer, "registration_buffer", parse_u64);
  r.required(a.unregistered_delay_window, "unregistered_delay_window", parse_u64);
  r.required(a.agent_proxy_listener_ip, "agent_proxy_listener_ip", parse_ipv4_address);
  r.optional(a.root_store_filepath, "root_store_filepath", as_text);
  r.required(a.pass_through_traffic_before_registration, "pass_through_traffic_before_registration", as_bool);
  r.required(a.max_events, "max_events", parse_u64);
  r.optional(a.destination_host, "destination_host", as_text);
  r.optional(a.destination_address, "destination_address", parse_socket_address);
  r.required(a.service_port, "service_port", parse_non_zero_u16);
  r.required(a.metrics_port, "metrics_port", parse_non_zero_u16);
  // The group functions create a reader of their own, which knows nothing of an error in `r`.
  // Without this check they would go on taking values and changing the struct after a failure.
  if (!r.failed()) {
    // Both branches have to give the same type. The fresh reading returns a struct, so `map`
    // stores it in the member and leaves a result without a value, as the update returns.
    r.group(update ? windows_kerberos_args_update_from_matches(a.kerberos_args, r.matches())
                   : windows_kerberos_args_from_matches(r.matches()).map([&](WindowsKerberosArgs k) {
                       a.kerberos_args = k;
                     }));
  }
  r.optional(a.network_attestor_url, "network_attestor_url", parse_url);
  r.required(a.lambda_wake_up_secs, "lambda_wake_up_secs", parse_u64);
  r.optional(a.resource_set_id, "resource_set_id", as_text);
  r.list(a.steering_hosts, "steering_hosts", as_text);
  r.optional(a.docker_container_cidr, "docker_container_cidr", as_text);
  r.required(a.http_idle_timeout_secs, "http_idle_timeout_secs", parse_non_zero_u64);
  r.optional(a.debug_max_captured_packets_per_device, "debug_max_captured_packets_per_device", parse_non_zero_u64);
  r.required(a.debug_capture_history_secs, "debug_capture_history_secs", parse_non_zero_u64);
  r.required(a.metrics_enabled, "metrics_enabled", as_bool);
  r.required(a.disable_directive_cache, "disable_directive_cache", as_bool);
  r.required(a.process_id_enabled, "process_id_enabled", as_bool);
  r.optional(a.tenant_ca_cert_url, "tenant_ca_cert_url", as_text);
  r.list(a.trusted_issuer_domains, "trusted_issuer_domains", parse_issuer);
  r.required(a.enable_event_sending_endpoint, "enable_event_sending_endpoint", as_bool);
  r.optional_list(a.diagnostic_probe_urls, "diagnostic_probe_urls", parse_url);
  r.optional(a.diagnostic_probe_frequency_secs, "diagnostic_probe_frequency_secs", parse_u64);
  r.required(a.aws_max_buffered_payload_bytes, "aws_max_buffered_payload_bytes", parse_u64);
  if (!r.failed()) {
    if (update) {
      r.group(aws_environment_variables_args_update_from_matches(a.aws_environment_vars, r.matches()));
    } else {
      auto aws = aws_environment_variables_args_from_matches(r.matches());
      // Moving the contents out leaves `aws` still counted as a success, so the `map` below gives
      // an empty success, or passes on the error if there was one.
      if (aws) a.aws_environment_vars = std::move(*aws);
      r.group(aws.map([](const AwsEnvironmentVariablesArgs&) {}));
    }
  }
}

url::Url builtin_url(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) std::abort();  // built-in texts always parse
  return std::move(*u);
}

}  // namespace

// Registers the Kerberos option with its group, for this set and for other commands. An empty
// environment is enough for `build`, as the row has no default computed from one.
cmdline::Command windows_kerberos_args_augment(cmdline::Command command) {
  command.group(cmdline::ArgGroup{"WindowsKerberosArgs", {"kerberos_attestation_enabled"}, false, true});
  command.arg(build(OptionRow{"kerberos_attestation_enabled", "kerberos-attestation-enabled",
                         "KORVEL_KERBEROS_ATTESTATION_ENABLED", Kind::StrictOptional, "false",
                         "Sets whether Kerberos attestation should be enabled", {}},
                    {}));
  return command;
}

cmdline::Command agent_proxy_external_args_augment(cmdline::Command command, const cmdline::Env& env) {
  return register_options(std::move(command), env, false);
}

cmdline::Command agent_proxy_external_args_augment_for_update(cmdline::Command command, const cmdline::Env& env) {
  return register_options(std::move(command), env, true);
}

cmdline::Command agent_proxy_command(const cmdline::Env& env) {
  return agent_proxy_external_args_augment(cmdline::Command("Korvel Agent Proxy"), env);
}

cmdline::Command agent_proxy_command_for_update(const cmdline::Env& env) {
  return agent_proxy_external_args_augment_for_update(cmdline::Command("Korvel Agent Proxy"), env);
}

// Empties `matches` as it reads. After an error the values read up to that point are gone from it
// and the partly filled struct is dropped, so pass a const object to keep the matches intact.
ReadResult agent_proxy_args_from_matches(cmdline::Matches& matches) {
  AgentProxyExternalArgs out;
  Reader r(matches, false);
  read_all(r, out, false);
  if (r.failed()) return tl::unexpected(std::move(r).error());
  return out;
}

ReadResult agent_proxy_args_from_matches(const cmdline::Matches& matches) {
  // The copy has to be non-const: that selects the consuming overload above. With a const copy the
  // function would call itself without end. The const overloads below work the same way.
  cmdline::Matches copy = matches;
  return agent_proxy_args_from_matches(copy);
}

// Writes straight into `args`, so on an error the members read before it have already changed. A
// caller that needs all or nothing should update a copy and assign it on success.
UpdateResult agent_proxy_args_update_from_matches(AgentProxyExternalArgs& args, cmdline::Matches& matches) {
  Reader r(matches, true);
  read_all(r, args, true);
  if (r.failed()) return tl::unexpected(std::move(r).error());
  return {};
}

UpdateResult agent_proxy_args_update_from_matches(AgentProxyExternalArgs& args, const cmdline::Matches& matches) {
  cmdline::Matches copy = matches;
  return agent_proxy_args_update_from_matches(args, copy);
}

tl::expected<WindowsKerberosArgs, cmdline::UsageError> windows_kerberos_args_from_matches(cmdline::Matches& matches) {
  WindowsKerberosArgs out;
  Reader r(matches, false);
  read_kerberos(r, out);
  if (r.failed()) return tl::unexpected(std::move(r).error());
  return out;
}

tl::expected<WindowsKerberosArgs, cmdline::UsageError> windows_kerberos_args_from_matches(
    const cmdline::Matches& matches) {
  cmdline::Matches copy = matches;
  return windows_kerberos_args_from_matches(copy);
}

// Leaves the switch as it is when the matches do not hold its id, and then returns success.
UpdateResult windows_kerberos_args_update_from_matches(WindowsKerberosArgs& args, cmdline::Matches& matches) {
  Reader r(matches, true);
  read_kerberos(r, args);
  if (r.failed()) return tl::unexpected(std::move(r).error());
  return {};
}

UpdateResult windows_kerberos_args_update_from_matches(WindowsKerberosArgs& args, const cmdline::Matches& matches) {
  cmdline::Matches copy = matches;
  return windows_kerberos_args_update_from_matches(args, copy);
}

UpdateResult aws_environment_variables_args_update_from_matches(AwsEnvironmentVariablesArgs& args,
                                                                cmdline::Matches& matches) {
  // The `true` makes even the metadata URI optional here, although a fresh reading demands it.
  Reader r(matches, true);
  read_aws(r, args);
  if (r.failed()) return tl::unexpected(std::move(r).error());
  return {};
}

UpdateResult aws_environment_variables_args_update_from_matches(AwsEnvironmentVariablesArgs& args,
                                                                const cmdline::Matches& matches) {
  cmdline::Matches copy = matches;
  return aws_environment_variables_args_update_from_matches(args, copy);
}

// Settings used when nothing has been parsed. They are written out separately from the option
// table, so changing a default in one leaves the other as it was. Some differ: termination is
// `Immediate` here and "sigkill" in the table, and the destination address is set here but has no
// default there. Members not assigned keep what the struct gives them.
AgentProxyExternalArgs agent_proxy_args_fallback() {
  AgentProxyExternalArgs a;
  a.agent_controller_url = builtin_url("http://localhost:8080");
  a.enable_http_shutdown = false;
  a.agent_proxy_deployment_model = std::nullopt;
  a.log_level = LogLevel::Info;
  a.dns_listener_port = NonZeroU16::of<8053>();
  a.http_server_port = NonZeroU16::of<8000>();
  a.termination_strategy = TerminationStrategy::Immediate;
  a.cert_refresh_threshold = std::nullopt;
  a.registration_buffer = 2000;
  a.unregistered_delay_window = 2;
  a.agent_proxy_listener_ip = Ipv4Address{{127, 0, 0, 1}};
  a.pass_through_traffic_before_registration = true;
  a.max_events = 170000;
  auto destination = parse_socket_address("127.0.0.1:0");
  if (!destination) std::abort();  // built-in text
  a.destination_address = *destination;
  a.service_port = NonZeroU16::of<51234>();
  a.metrics_port = NonZeroU16::of<9099>();
  a.kerberos_args.kerberos_attestation_enabled = false;
  a.lambda_wake_up_secs = 1;
  a.http_idle_timeout_secs = NonZeroU64::of<3600>();
  a.debug_capture_history_secs = NonZeroU64::of<30>();
  a.metrics_enabled = true;
  a.disable_directive_cache = false;
  a.process_id_enabled = false;
  a.enable_event_sending_endpoint = false;
  // 50 * 1024 * 1024 bytes, the same figure as the table's default.
  a.aws_max_buffered_payload_bytes = 52428800;
  a.aws_environment_vars = AwsEnvironmentVariablesArgs{};
  return a;
}

// Starts from the fallback and overrides a few members, so a change to the fallback reaches this
// result too unless the member is set again below. The event queue, for one, shrinks from 170000
// to 100.
AgentProxyExternalArgs agent_proxy_args_default_for_model(AgentProxyDeploymentModel model) {
  AgentProxyExternalArgs a = agent_proxy_args_fallback();
  a.agent_controller_url = builtin_url("http://localhost:5000");
  a.agent_proxy_deployment_model = model;
  auto level = log_level_from_text("info");
  if (!level) std::abort();  // built-in text
  a.log_level = *level;
  a.termination_strategy = TerminationStrategy::AwaitSigkill;
  a.max_events = 100;
  return a;
}

// Stores `args` on the first call and returns true. Later calls return false, drop their argument
// and leave the stored set in place; calls running at the same time wait for the first to finish.
// A null pointer would be stored like any other and then handed to readers.
bool AgentProxyArgsCell::fill(std::shared_ptr<const AgentProxyExternalArgs> args) {
  bool stored = false;
  std::call_once(once_, [&] {
    value_ = std::move(args);
    // Comes after `value_` is written, and the release order makes that write visible to a thread
    // that sees the flag set. Swapping the two lines would let a reader copy a half-written
    // pointer.
    filled_.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

std::shared_ptr<const AgentProxyExternalArgs> AgentProxyArgsCell::get_or_default() const {
  // No lock is needed: once the flag is seen as true, `value_` does not change again.
  if (filled_.load(std::memory_order_acquire)) return value_;
  // Each call before the filling builds a new object, so pointers from two such calls differ, and
  // a caller that keeps one does not see the set stored later.
  return std::make_shared<const AgentProxyExternalArgs>(agent_proxy_args_fallback());
}

AgentProxyArgsCell& agent_proxy_args_cell() {
  // Never destroyed, so threads still running while the process exits can go on using it.
  static auto* cell = new AgentProxyArgsCell();
  return *cell;
}

std::shared_ptr<const AgentProxyExternalArgs> agent_proxy_args_or_default() {
  return agent_proxy_args_cell().get_or_default();
}

}  // namespace korvel::types::options
