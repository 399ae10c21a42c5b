/*
 * Defines the command tree for `credentials get`, runs the parser over argv and the environment,
 * and turns the matches into typed records. parse_agent_cli_args builds the command, calls
 * cmdline::parse and, only on a Matched outcome, hands the matches to read_agent_cli_args. The
 * reader looks values up by the id strings that build_agent_cli_command gives to Arg::option, so
 * an id has to change in both places. Port and format texts are checked against the same rules
 * while parsing and again while reading.
 */
#include "cli/args.hpp"
#include "types/shared_user_agent.hpp"

#include <array>

namespace korvel::cli {
namespace {

// Rows stand in the order of OutputFormat's enumerators, because the code casts between index and
// enumerator in both directions: index 1 is both "sh-env" and OutputFormat::ShEnv. Reordering or
// inserting on one side alone would silently give a name the wrong format.
const std::array<cmdline::PossibleValue, 3>& formats() {
  static const std::array<cmdline::PossibleValue, 3> values = {{
      {"sh-export", "Exported POSIX-compatible env vars, e.g. `export KEY=val`"},
      {"sh-env", "Raw, POSIX-compatible env vars, e.g. `KEY=val`"},
      {"powershell-env", ""},
  }};
  return values;
}

std::vector<cmdline::PossibleValue> format_values() { return {formats().begin(), formats().end()}; }

}  // namespace

// The index is unchecked, so a new enumerator needs its row in formats() before it can be passed
// here.
cmdline::PossibleValue output_format_possible_value(OutputFormat format) {
  return formats()[static_cast<std::size_t>(format)];
}

// Matches the text first and then finds the matched name's index. With ignore_case, "SH-ENV" comes
// back from the match as "sh-env", which the loop finds at index 1.
tl::expected<OutputFormat, cmdline::UsageError> parse_output_format(std::string_view value, bool ignore_case) {
  auto m = cmdline::match_possible_value(value, format_values(), ignore_case);
  if (!m) return tl::unexpected(std::move(m).error());
  for (std::size_t i = 0; i < formats().size(); ++i)
    if (formats()[i].name == *m) return static_cast<OutputFormat>(i);
  // Reached only if the matched name has no row in formats(). This function isn't told which
  // option the text came from, hence the "..." in its place.
  return tl::unexpected(cmdline::invalid_value(value, "...", format_values()));
}

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one sign is dropped: "++1" leaves "+1", whose '+' then fails the digit test.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + std::uint32_t(c - '0');
    // Testing after each digit keeps the sum from wrapping: a step starts from at most 65535, so
    // it reaches at most 655359, far inside 32 bits. It also decides which refusal wins: "65536x"
    // is too large before the 'x' is seen.
    if (value > 65535) return fail("number too large to fit in target type");
  }
  // Zero can be told only after the last digit, since leading zeros are allowed: "00080" gives 80,
  // while "+000" ends here.
  if (value == 0) return fail("number would be zero for non-zero type");
  return static_cast<std::uint16_t>(value);
}

cmdline::Command build_agent_cli_command(cmdline::Command command) {
  using cmdline::Arg;
  cmdline::Command get("get");
  get.with_about("Get credentials from Korvel for authenticating to Server Workloads");
  get.arg(Arg::option("client_id", "client-id", "KORVEL_CLIENT_ID")
              .with_env("KORVEL_CLIENT_ID")
              .make_required()
              .with_help("The Korvel-generated OAuth client ID. In the format: "
                         "korvel:<stack>:<tenant>:identity:<id type>:<uuid>"));
  get.arg(Arg::option("id_token", "id-token", "TOKEN")
              .with_help("The OIDC token from the platform associated with the Trust Provider"));
  get.arg(Arg::option("resource_set_id", "resource-set-id", "ID")
              .with_env("KORVEL_RESOURCE_SET_ID")
              .with_help("An optional Resource Set within your Korvel Tenant. Set this value if your Access Policy "
                         "resides within a Resource Set"));
  get.arg(Arg::option("server_workload_host", "server-workload-host", "HOST")
              .make_required()
              .with_help("The server hostname or IP address, used to match an Access Policy"));
  get.arg(Arg::option("server_workload_port", "server-workload-port", "PORT")
              .make_required()
              .with_parser([](std::string_view raw) -> Result<std::string> {
                // Hands back the number's plain text, so "+443" becomes "443" and "00080" becomes
                // "80". read_agent_cli_args runs parse_port on the text once more to get the
                // integer.
                auto port = parse_port(raw);
                if (!port) return fail(std::move(port).error());
                return std::to_string(*port);
              })
              .with_help("The server port number, used to match an Access Policy"));
  // Commas and repeated options feed one list: "A,B" followed by "C" gives A, B, C. Given names
  // replace the default instead of joining it.
  get.arg(Arg::option("credential_names", "credential-names", "NAMES")
              .make_repeatable()
              .with_delimiter(',')
              .with_default("TOKEN")
              .with_help("The names to give each of the credentials received from the Credential Provider. Multiple "
                         "names can be specified, separated by commas"));
  // The false makes the match case-sensitive, as in the reader's own call of parse_output_format.
  // The default has to be a name from formats(), since it is parsed like a given value.
  get.arg(Arg::option("output_format", "output-format", "FORMAT")
              .with_values(format_values(), false)
              .with_default("powershell-env"));
  get.arg(Arg::option("deployment_model", "deployment-model", "MODEL")
              .with_values(types::deployment_model_possible_values(), false)
              .with_help("Deployment model that CLI will assume when gathering assessments"));

  cmdline::Command credentials("credentials");
  // `get` is moved into its parent here, so its options must all be added before this point.
  credentials.subcommand(std::move(get)).require_subcommand();

  command.subcommand(std::move(credentials)).require_subcommand();
  // Being global, the option may follow `credentials get` and is still found in the top-level
  // matches, where the reader looks for it. Unlike the output format, its values match in any
  // case.
  command.arg(Arg::option("log_level", "log-level", "LEVEL")
                  .with_env("KORVEL_LOG_LEVEL")
                  .with_default("warn")
                  .make_global()
                  .with_values(types::log_level_possible_values(), true)
                  .with_help("The log level to use"));
  command.arg(Arg::option("stack_domain", "stack-domain", "KORVEL_STACK_DOMAIN")
                  .with_env("KORVEL_STACK_DOMAIN")
                  .with_default(std::string(kDefaultStackDomain))
                  .make_global()
                  .make_hidden()
                  .with_help("The domain suffix to use when connecting to the Korvel control plane"));
  command = types::aws_environment_variables_args_augment(std::move(command));
  command.with_version(std::string(types::kProgramVersion), true);
  return command;
}

cmdline::Command agent_cli_command() { return build_agent_cli_command(cmdline::Command(std::string(kProgramName))); }

// Walks from the top matches to `credentials` to `get`, checking the name at each level, and stops
// at the first problem, so an error names one missing argument even if several are absent.
tl::expected<AgentCliArgs, cmdline::UsageError> read_agent_cli_args(const cmdline::Matches& top) {
  auto missing = [](std::string_view id) { return tl::unexpected(cmdline::missing_argument(id)); };
  const cmdline::Matches* credentials = top.subcommand();
  if (credentials == nullptr) return tl::unexpected(cmdline::UsageError{"a subcommand is required but one was not provided", {}, {}});
  if (credentials->command != "credentials")
    return tl::unexpected(cmdline::UsageError{"the subcommand '" + credentials->command + "' wasn't recognized", {}, {}});
  const cmdline::Matches* get = credentials->subcommand();
  if (get == nullptr) return tl::unexpected(cmdline::UsageError{"a subcommand is required but one was not provided", {}, {}});
  if (get->command != "get")
    return tl::unexpected(cmdline::UsageError{"the subcommand '" + get->command + "' wasn't recognized", {}, {}});

  AgentCliArgs out;
  CredentialsGetArgs& g = out.credentials.get;
  auto client_id = get->get_one("client_id");
  if (!client_id) return missing("client_id");
  g.client_id = std::move(*client_id);
  g.id_token = get->get_one("id_token");
  g.resource_set_id = get->get_one("resource_set_id");
  auto host = get->get_one("server_workload_host");
  if (!host) return missing("server_workload_host");
  g.server_workload_host = std::move(*host);
  auto port_text = get->get_one("server_workload_port");
  if (!port_text) return missing("server_workload_port");
  auto port = parse_port(*port_text);
  if (!port) return missing("server_workload_port");
  g.server_workload_port = *port;
  // An absent list becomes an empty one; the "TOKEN" default comes from the command definition,
  // not from here.
  g.credential_names = get->get_many("credential_names").value_or(std::vector<std::string>{});
  auto format = get->get_one("output_format");
  if (!format) return missing("output_format");
  auto parsed_format = parse_output_format(*format, false);
  if (!parsed_format) return tl::unexpected(std::move(parsed_format).error());
  g.output_format = *parsed_format;
  if (auto model = get->get_one("deployment_model")) {
    auto m = types::deployment_model_value_parser(*model);
    if (!m) return tl::unexpected(std::move(m).error());
    g.deployment_model = *m;
  }
  // Global options are read from `top`, not from `get`.
  if (auto level = top.get_one("log_level")) {
    auto l = types::log_level_value_parser(*level);
    if (!l) return tl::unexpected(std::move(l).error());
    out.log_level = *l;
  }
  auto domain = top.get_one("stack_domain");
  if (!domain) return missing("stack_domain");
  out.stack_domain = std::move(*domain);
  auto aws = types::aws_environment_variables_args_from_matches(top);
  if (!aws) return tl::unexpected(std::move(aws).error());
  out.aws_environment_vars = std::move(*aws);
  return out;
}

ParsedCommandLine parse_agent_cli_args(const std::vector<std::string>& argv, const cmdline::Env& env) {
  ParsedCommandLine result;
  const cmdline::Command command = agent_cli_command();
  result.outcome = cmdline::parse(command, argv, env);
  // Help, version and usage errors already carry their text and status, so they go back unchanged
  // with `args` empty.
  if (result.outcome.kind != cmdline::ParseOutcome::Kind::Matched) return result;
  auto args = read_agent_cli_args(result.outcome.matches);
  if (!args) {
    // Without a '/', rfind gives npos and adding 1 wraps to 0, which keeps the whole name:
    // "/usr/local/bin/korvel" and "korvel" both give "korvel".
    std::string bin = argv.empty() ? std::string(kProgramName) : argv[0].substr(argv[0].rfind('/') + 1);
    // The outcome still says Matched from the parse, so each field is overwritten to look like a
    // usage error: status 2 and not on stdout.
    result.outcome.kind = cmdline::ParseOutcome::Kind::Error;
    result.outcome.text = cmdline::render_error(agent_cli_command(), bin, {}, args.error());
    result.outcome.status = 2;
    result.outcome.to_stdout = false;
    return result;
  }
  result.args = std::move(*args);
  return result;
}

}  // namespace korvel::cli
