#pragma once
// The proxy agent's option set: its registration on a command, its reading from a parse result
// (fresh or as an update), the built-in sets and the process-wide cell its code reads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/cli/cli.hpp"
#include "support/url/url.hpp"
#include "types/option_types.hpp"
#include "types/options/values.hpp"

namespace korvel::types::options {

inline bool operator==(const WindowsKerberosArgs& a, const WindowsKerberosArgs& b) {
  return a.kerberos_attestation_enabled == b.kerberos_attestation_enabled;
}

// Members in declaration order; the readings and the JSON form keep it.
struct AgentProxyExternalArgs {
  url::Url agent_controller_url;
  bool enable_http_shutdown = false;
  std::optional<AgentProxyDeploymentModel> agent_proxy_deployment_model;
  LogLevel log_level = LogLevel::Info;
  NonZeroU16 dns_listener_port = NonZeroU16::of<8053>();
  NonZeroU16 http_server_port = NonZeroU16::of<8000>();
  TerminationStrategy termination_strategy = TerminationStrategy::Immediate;
  std::optional<std::uint64_t> cert_refresh_threshold;
  std::uint64_t registration_buffer = 2000;
  std::uint64_t unregistered_delay_window = 2;
  Ipv4Address agent_proxy_listener_ip{{127, 0, 0, 1}};
  std::optional<std::string> root_store_filepath;
  bool pass_through_traffic_before_registration = true;
  std::uint64_t max_events = 170000;
  std::optional<std::string> destination_host;
  std::optional<SocketAddress> destination_address;
  NonZeroU16 service_port = NonZeroU16::of<51234>();
  NonZeroU16 metrics_port = NonZeroU16::of<9099>();
  WindowsKerberosArgs kerberos_args;
  std::optional<url::Url> network_attestor_url;
  std::uint64_t lambda_wake_up_secs = 1;
  std::optional<std::string> resource_set_id;
  std::vector<std::string> steering_hosts;
  std::optional<std::string> docker_container_cidr;
  NonZeroU64 http_idle_timeout_secs = NonZeroU64::of<3600>();
  std::optional<NonZeroU64> debug_max_captured_packets_per_device;
  NonZeroU64 debug_capture_history_secs = NonZeroU64::of<30>();
  bool metrics_enabled = true;
  bool disable_directive_cache = false;
  bool process_id_enabled = false;
  std::optional<std::string> tenant_ca_cert_url;
  std::vector<IssuerHost> trusted_issuer_domains;
  bool enable_event_sending_endpoint = false;
  std::optional<std::vector<url::Url>> diagnostic_probe_urls;
  std::optional<std::uint64_t> diagnostic_probe_frequency_secs;
  std::uint64_t aws_max_buffered_payload_bytes = 52428800;
  AwsEnvironmentVariablesArgs aws_environment_vars;

  friend bool operator==(const AgentProxyExternalArgs&, const AgentProxyExternalArgs&) = default;
};

// Registrations. `env` is the environment the computed defaults of log_level and
// http_idle_timeout_secs are taken from (KORVEL_LOG, KORVEL_HTTP_IDLE_TIMEOUT_SEC); pass the
// environment the command is then parsed with.
cmdline::Command agent_proxy_external_args_augment(cmdline::Command command, const cmdline::Env& env);
// The same definitions, none required.
cmdline::Command agent_proxy_external_args_augment_for_update(cmdline::Command command, const cmdline::Env& env);
cmdline::Command windows_kerberos_args_augment(cmdline::Command command);

// The command "Korvel Agent Proxy" with the option set registered.
cmdline::Command agent_proxy_command(const cmdline::Env& env);
cmdline::Command agent_proxy_command_for_update(const cmdline::Env& env);

// Readings. The `Matches&` forms take the values out of the parse result; the const forms leave it
// as it is. A value of the wrong form for its member is a fault of the definitions: the process
// stops with "Mismatch between definition and access of `<id>`. ...".
using ReadResult = tl::expected<AgentProxyExternalArgs, cmdline::UsageError>;
using UpdateResult = tl::expected<void, cmdline::UsageError>;
[[nodiscard]] ReadResult agent_proxy_args_from_matches(cmdline::Matches& matches);
[[nodiscard]] ReadResult agent_proxy_args_from_matches(const cmdline::Matches& matches);
// Replaces, in declaration order, the members whose options the parse result holds; on an error the
// members before the failing one keep their new values.
[[nodiscard]]
UpdateResult agent_proxy_args_update_from_matches(AgentProxyExternalArgs& args, cmdline::Matches& matches);
[[nodiscard]]
UpdateResult agent_proxy_args_update_from_matches(AgentProxyExternalArgs& args, const cmdline::Matches& matches);
[[nodiscard]]
tl::expected<WindowsKerberosArgs, cmdline::UsageError> windows_kerberos_args_from_matches(cmdline::Matches& matches);
[[nodiscard]]
tl::expected<WindowsKerberosArgs, cmdline::UsageError> windows_kerberos_args_from_matches(
    const cmdline::Matches& matches);
[[nodiscard]]
UpdateResult windows_kerberos_args_update_from_matches(WindowsKerberosArgs& args, cmdline::Matches& matches);
[[nodiscard]]
UpdateResult windows_kerberos_args_update_from_matches(WindowsKerberosArgs& args, const cmdline::Matches& matches);
[[nodiscard]]
UpdateResult aws_environment_variables_args_update_from_matches(AwsEnvironmentVariablesArgs& args,
                                                                cmdline::Matches& matches);
[[nodiscard]]
UpdateResult aws_environment_variables_args_update_from_matches(AwsEnvironmentVariablesArgs& args,
                                                                const cmdline::Matches& matches);

// The built-in sets: the fallback (controller http://localhost:8080, termination Immediate) and the
// one for a deployment model (controller http://localhost:5000, AwaitSigkill, max_events 100).
AgentProxyExternalArgs agent_proxy_args_fallback();
AgentProxyExternalArgs agent_proxy_args_default_for_model(AgentProxyDeploymentModel model);

// A cell that is filled at most once and read without a lock afterwards.
class AgentProxyArgsCell {
 public:
  // False when the cell was already filled (the value is then dropped).
  bool fill(std::shared_ptr<const AgentProxyExternalArgs> args);
  // The stored set, or a new fallback set each time while the cell is empty.
  std::shared_ptr<const AgentProxyExternalArgs> get_or_default() const;

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<const AgentProxyExternalArgs> value_;
};

// The process-wide cell (AGENT_PROXY_ARGS), created empty on first use.
AgentProxyArgsCell& agent_proxy_args_cell();
std::shared_ptr<const AgentProxyExternalArgs> agent_proxy_args_or_default();

}  // namespace korvel::types::options
