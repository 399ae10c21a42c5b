#pragma once
// Value types of the command-line options shared with the proxy agent: the log level, the
// deployment model, the AWS environment options and the Kerberos switch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/cli/cli.hpp"
#include "support/debug/debug.hpp"

namespace korvel::types {

enum class LogLevel { Off, Trace, Debug, Info, Warn, Error };
enum class AgentProxyDeploymentModel { Vm, Kubernetes, EcsFargate, LambdaContainer, VirtualAppliance };

// Command-line texts: "off", ..., "error"; "vm", ..., "virtual_appliance".
std::string_view log_level_name(LogLevel level);
std::string_view deployment_model_name(AgentProxyDeploymentModel model);
// Debug names: "Off", ..., "Error"; "Vm", "Kubernetes", "EcsFargate", "LambdaContainer", "VirtualAppliance".
std::string_view log_level_debug_name(LogLevel level);
std::string_view deployment_model_debug_name(AgentProxyDeploymentModel model);
const std::vector<cmdline::PossibleValue>& log_level_possible_values();
const std::vector<cmdline::PossibleValue>& deployment_model_possible_values();

// The value parsers: the case rule and the display name come from `decl` (case-sensitive, "..."
// without one).
[[nodiscard]]
tl::expected<LogLevel, cmdline::UsageError> log_level_value_parser(std::string_view raw, const cmdline::Arg* decl = nullptr);
[[nodiscard]]
tl::expected<AgentProxyDeploymentModel, cmdline::UsageError> deployment_model_value_parser(std::string_view raw,
                                                                                       const cmdline::Arg* decl = nullptr);

struct AwsEnvironmentVariablesArgs {
  std::string ecs_container_metadata_uri;
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_container_credentials_relative_url;

  friend bool operator==(const AwsEnvironmentVariablesArgs&, const AwsEnvironmentVariablesArgs&) = default;
};

struct WindowsKerberosArgs {
  bool kerberos_attestation_enabled = false;
};

// Adds the group AwsEnvironmentVariablesArgs and its five hidden options to `command`.
cmdline::Command aws_environment_variables_args_augment(cmdline::Command command);
[[nodiscard]]
tl::expected<AwsEnvironmentVariablesArgs, cmdline::UsageError> aws_environment_variables_args_from_matches(
    const cmdline::Matches& matches);

debug::Node aws_environment_variables_args_debug_node(const AwsEnvironmentVariablesArgs& args);
debug::Node windows_kerberos_args_debug_node(const WindowsKerberosArgs& args);
std::string aws_environment_variables_args_debug(const AwsEnvironmentVariablesArgs& args, bool pretty = false);
std::string windows_kerberos_args_debug(const WindowsKerberosArgs& args, bool pretty = false);

}  // namespace korvel::types
