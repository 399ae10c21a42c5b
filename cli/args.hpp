#pragma once
// The program's command line: korvel credentials get with its options, and the global options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/cli/cli.hpp"
#include "types/option_types.hpp"

namespace korvel::cli {

enum class OutputFormat { ShExport, ShEnv, PowershellEnv };

inline constexpr std::string_view kProgramName = "Korvel Agent CLI";
inline constexpr std::string_view kDefaultStackDomain = "korvel.cloud";

struct CredentialsGetArgs {
  std::string client_id;
  std::optional<std::string> id_token;
  std::optional<std::string> resource_set_id;
  std::string server_workload_host;
  std::uint16_t server_workload_port = 0;  // never 0 once parsed
  std::vector<std::string> credential_names;
  OutputFormat output_format = OutputFormat::PowershellEnv;
  std::optional<types::AgentProxyDeploymentModel> deployment_model;
};

struct CredentialsArgs {
  CredentialsGetArgs get;  // the only subcommand
};

struct AgentCliArgs {
  CredentialsArgs credentials;  // the only command
  std::optional<types::LogLevel> log_level;
  std::string stack_domain;
  types::AwsEnvironmentVariablesArgs aws_environment_vars;
};

// The command-line name and help text of a format.
cmdline::PossibleValue output_format_possible_value(OutputFormat format);
[[nodiscard]]
tl::expected<OutputFormat, cmdline::UsageError> parse_output_format(std::string_view value, bool ignore_case);

// "1" to "65535" with an optional leading '+'; the reason of a refusal otherwise.
[[nodiscard]] Result<std::uint16_t> parse_port(std::string_view text);

cmdline::Command build_agent_cli_command(cmdline::Command command);
cmdline::Command agent_cli_command();

// What parsing gave: the records, or the text to print and the status to exit with.
struct ParsedCommandLine {
  std::optional<AgentCliArgs> args;
  cmdline::ParseOutcome outcome;  // when `args` is empty
};

ParsedCommandLine parse_agent_cli_args(const std::vector<std::string>& argv, const cmdline::Env& env);

// Reads matched values into the records; errors carry the usage of a fresh definition.
[[nodiscard]] tl::expected<AgentCliArgs, cmdline::UsageError> read_agent_cli_args(const cmdline::Matches& matches);

}  // namespace korvel::cli
