/*
 * Converts the log level and deployment model enums to and from their option names, and takes a
 * group of AWS settings from option declaration to filled struct to debug text. Each enum has a
 * name table indexed by the enumerator's value, and lookup and parsing share it. For the AWS
 * settings, the augment function has to run on the command before its matches are read, because
 * both sides meet through the option ids.
 */
#include "types/option_types.hpp"

#include <array>

namespace korvel::types {
namespace {

// The position is the enum value in both directions: "info" at index 3 parses to the enumerator
// with value 3, and that enumerator prints as "info". Names must therefore follow the enum's
// order, and a name inserted in the middle shifts all later ones.
constexpr std::array<std::string_view, 6> kLogLevels = {"off", "trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 5> kModels = {"vm", "kubernetes", "ecs_fargate", "lambda_container",
                                                     "virtual_appliance"};

template <std::size_t N>
std::vector<cmdline::PossibleValue> values_of(const std::array<std::string_view, N>& names) {
  std::vector<cmdline::PossibleValue> out;
  for (auto n : names) out.push_back({std::string(n), ""});
  return out;
}

// Matching is left to match_possible_value; this function then turns the matched name into its
// index and casts that to E. Case is ignored only when decl is given and asks for it. A null decl
// is allowed and puts "..." in place of the usage text.
template <typename E, std::size_t N>
tl::expected<E, cmdline::UsageError> parse_enum(std::string_view raw, const cmdline::Arg* decl,
                                            const std::vector<cmdline::PossibleValue>& values,
                                            const std::array<std::string_view, N>& names) {
  auto m = cmdline::match_possible_value(raw, values, decl != nullptr && decl->ignore_case,
                                     decl != nullptr ? decl->usage() : "...");
  if (!m) return tl::unexpected(std::move(m).error());
  // The comparison is exact, so the match has to carry the table's own spelling even when the user
  // typed another case.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *m) return static_cast<E>(i);
  // Reached only when a matched value is absent from names. Callers avoid that by building values
  // from the same table.
  return tl::unexpected(cmdline::invalid_value(raw, "...", values));
}

// The id is the key under which the parsed value is later fetched; long_name is the spelling used
// on the command line.
struct AwsOption {
  const char* id;
  const char* long_name;
  const char* value_name;
  const char* env;
};

// The variable names can't be derived from the other columns: the two credentials entries end in
// URL as options but in URI as variables, and the first entry's variable adds _V4. The ids are
// repeated as literals in aws_environment_variables_args_from_matches, so a renamed id must change
// there too.
constexpr std::array<AwsOption, 5> kAwsOptions = {{
    {"ecs_container_metadata_uri", "ecs-container-metadata-uri", "ECS_CONTAINER_METADATA_URI",
     "ECS_CONTAINER_METADATA_URI_V4"},
    {"aws_region", "aws-region", "AWS_REGION", "AWS_REGION"},
    {"aws_default_region", "aws-default-region", "AWS_DEFAULT_REGION", "AWS_DEFAULT_REGION"},
    {"aws_container_credentials_full_url", "aws-container-credentials-full-url", "AWS_CONTAINER_CREDENTIALS_FULL_URL",
     "AWS_CONTAINER_CREDENTIALS_FULL_URI"},
    {"aws_container_credentials_relative_url", "aws-container-credentials-relative-url",
     "AWS_CONTAINER_CREDENTIALS_RELATIVE_URL", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"},
}};

}  // namespace

// Indexes without a range check, so the level must be one of the enumerators that kLogLevels
// covers.
std::string_view log_level_name(LogLevel level) { return kLogLevels[static_cast<std::size_t>(level)]; }
std::string_view deployment_model_name(AgentProxyDeploymentModel model) {
  return kModels[static_cast<std::size_t>(model)];
}

std::string_view log_level_debug_name(LogLevel level) {
  // Debug spelling of the same enum, in the same order as kLogLevels; a new level needs an entry
  // in both tables.
  static constexpr std::array<std::string_view, 6> kNames = {"Off", "Trace", "Debug", "Info", "Warn", "Error"};
  return kNames[static_cast<std::size_t>(level)];
}

std::string_view deployment_model_debug_name(AgentProxyDeploymentModel model) {
  static constexpr std::array<std::string_view, 5> kNames = {"Vm", "Kubernetes", "EcsFargate", "LambdaContainer",
                                                             "VirtualAppliance"};
  return kNames[static_cast<std::size_t>(model)];
}

const std::vector<cmdline::PossibleValue>& log_level_possible_values() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid even while static objects are being destroyed.
  static const auto* values = new std::vector<cmdline::PossibleValue>(values_of(kLogLevels));
  return *values;
}

const std::vector<cmdline::PossibleValue>& deployment_model_possible_values() {
  static const auto* values = new std::vector<cmdline::PossibleValue>(values_of(kModels));
  return *values;
}

tl::expected<LogLevel, cmdline::UsageError> log_level_value_parser(std::string_view raw, const cmdline::Arg* decl) {
  return parse_enum<LogLevel>(raw, decl, log_level_possible_values(), kLogLevels);
}

tl::expected<AgentProxyDeploymentModel, cmdline::UsageError> deployment_model_value_parser(std::string_view raw,
                                                                                       const cmdline::Arg* decl) {
  return parse_enum<AgentProxyDeploymentModel>(raw, decl, deployment_model_possible_values(), kModels);
}

cmdline::Command aws_environment_variables_args_augment(cmdline::Command command) {
  cmdline::ArgGroup group{"AwsEnvironmentVariablesArgs", {}, false, true};
  // The group refers to its options by id, and the loop after it adds the options themselves from
  // the same table, which keeps the two in step.
  for (const auto& o : kAwsOptions) group.args.push_back(o.id);
  command.group(std::move(group));
  for (const auto& o : kAwsOptions) {
    auto arg = cmdline::Arg::option(o.id, o.long_name, o.value_name).with_env(o.env).make_hidden();
    // The one option with a default. Its field in the struct is a plain string, while the other
    // four are optional and may stay unset.
    if (std::string_view(o.id) == "ecs_container_metadata_uri") {
      arg.with_default("").with_help(
          "Task and Container metadata endpoint paths available to ECS containers. This is exposed by the ECS "
          "environment and isn't something tweaked by the user");
    }
    command.arg(std::move(arg));
  }
  return command;
}

tl::expected<AwsEnvironmentVariablesArgs, cmdline::UsageError> aws_environment_variables_args_from_matches(
    const cmdline::Matches& matches) {
  AwsEnvironmentVariablesArgs out;
  auto ecs = matches.get_one("ecs_container_metadata_uri");
  // A missing value is an error here only; for the remaining options absence is carried into the
  // struct as an empty optional.
  if (!ecs) return tl::unexpected(cmdline::missing_argument("ecs_container_metadata_uri"));
  out.ecs_container_metadata_uri = std::move(*ecs);
  out.aws_region = matches.get_one("aws_region");
  out.aws_default_region = matches.get_one("aws_default_region");
  out.aws_container_credentials_full_url = matches.get_one("aws_container_credentials_full_url");
  out.aws_container_credentials_relative_url = matches.get_one("aws_container_credentials_relative_url");
  return out;
}

debug::Node aws_environment_variables_args_debug_node(const AwsEnvironmentVariablesArgs& a) {
  // The labels repeat the field names by hand, so a field added to the struct shows up in the
  // debug text only once it is listed here.
  return debug::Node::record(
      "AwsEnvironmentVariablesArgs",
      {{"ecs_container_metadata_uri", debug::str(a.ecs_container_metadata_uri)},
       {"aws_region", debug::optional_str(a.aws_region)},
       {"aws_default_region", debug::optional_str(a.aws_default_region)},
       {"aws_container_credentials_full_url", debug::optional_str(a.aws_container_credentials_full_url)},
       {"aws_container_credentials_relative_url", debug::optional_str(a.aws_container_credentials_relative_url)}});
}

debug::Node windows_kerberos_args_debug_node(const WindowsKerberosArgs& a) {
  return debug::Node::record("WindowsKerberosArgs",
                             {{"kerberos_attestation_enabled", debug::boolean(a.kerberos_attestation_enabled)}});
}

std::string aws_environment_variables_args_debug(const AwsEnvironmentVariablesArgs& a, bool pretty) {
  // The node is the same for both styles; pretty changes only how it is rendered.
  auto n = aws_environment_variables_args_debug_node(a);
  return pretty ? n.pretty() : n.compact();
}

std::string windows_kerberos_args_debug(const WindowsKerberosArgs& a, bool pretty) {
  auto n = windows_kerberos_args_debug_node(a);
  return pretty ? n.pretty() : n.compact();
}

}  // namespace korvel::types
