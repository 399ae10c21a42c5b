/*
 * Checks the command line mostly from argv to finished records, passing the environment in as an
 * argument. The `parse` helper supplies a complete `credentials get` line, so a test adds only the
 * options it is about. parse_port, the format functions and read_agent_cli_args are also called
 * directly, to pin their exact messages and the checks made on matches built by hand.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

using types::AgentProxyDeploymentModel;
using types::LogLevel;

// The options marked as required in build_agent_cli_command. A newly required option has to be
// added here, or the tests built on this list stop matching.
const std::vector<std::string> kRequired = {"--client-id", "korvel:s:t:identity:gcp_idtoken:u",
                                            "--server-workload-host", "db", "--server-workload-port", "5432"};

// `extra` goes after the required options. With with_required false, only the program path and the
// two subcommand words are left, which gives the missing-arguments error.
ParsedCommandLine parse(std::vector<std::string> extra, const cmdline::Env& env = {}, bool with_required = true) {
  std::vector<std::string> argv{"/usr/local/bin/korvel", "credentials", "get"};
  if (with_required) argv.insert(argv.end(), kRequired.begin(), kRequired.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return parse_agent_cli_args(argv, env);
}

// Pins the defaults of the command definition, and that options without one stay nullopt instead
// of becoming empty strings.
TEST(Args, Defaults) {
  auto p = parse({});
  // Stops the test before the empty optional would be dereferenced, and prints the parser's own
  // text as the reason.
  ASSERT_TRUE(p.args) << p.outcome.text;
  const auto& a = *p.args;
  const auto& g = a.credentials.get;
  EXPECT_EQ(g.client_id, "korvel:s:t:identity:gcp_idtoken:u");
  EXPECT_EQ(g.id_token, std::nullopt);
  EXPECT_EQ(g.resource_set_id, std::nullopt);
  EXPECT_EQ(g.server_workload_host, "db");
  EXPECT_EQ(g.server_workload_port, 5432);
  EXPECT_EQ(g.credential_names, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(g.output_format, OutputFormat::PowershellEnv);
  EXPECT_EQ(g.deployment_model, std::nullopt);
  EXPECT_EQ(a.log_level, LogLevel::Warn);
  EXPECT_EQ(a.stack_domain, "korvel.cloud");
  EXPECT_EQ(a.aws_environment_vars, types::AwsEnvironmentVariablesArgs{});
}

TEST(Args, EveryOptionRead) {
  // The global options stand after `get` on purpose, "DEBUG" shows that log levels match in any
  // case, and the names are split over two options with another one between them.
  auto p = parse({"--id-token", "tok", "--resource-set-id", "rs", "--credential-names", "A,B", "--log-level", "DEBUG",
                  "--credential-names=C", "--output-format", "sh-env", "--deployment-model", "ecs_fargate",
                  "--stack-domain", "korvel.test:8443"});
  ASSERT_TRUE(p.args) << p.outcome.text;
  const auto& g = p.args->credentials.get;
  EXPECT_EQ(g.id_token, "tok");
  EXPECT_EQ(g.resource_set_id, "rs");
  EXPECT_EQ(g.credential_names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(g.output_format, OutputFormat::ShEnv);
  EXPECT_EQ(g.deployment_model, AgentProxyDeploymentModel::EcsFargate);
  EXPECT_EQ(p.args->log_level, LogLevel::Debug);
  EXPECT_EQ(p.args->stack_domain, "korvel.test:8443");
}

TEST(Args, CredentialNameListsKeepEmptyPieces) {
  // "A,,B," splits into four pieces, "A", "", "B" and "", and the second option's empty value adds
  // a fifth. Parsing lets empty names through; valid_variable_name in cli/output.cpp refuses them.
  auto p = parse({"--credential-names", "A,,B,", "--credential-names", ""});
  ASSERT_TRUE(p.args);
  EXPECT_EQ(p.args->credentials.get.credential_names, (std::vector<std::string>{"A", "", "B", "", ""}));
}

TEST(Args, EnvironmentFallbacks) {
  // The relative address is set under two names, ending in _URI and _URL. The records must take
  // the _URI one, although their fields end in _url, and a full address set only under the _URL
  // name must leave its field empty.
  cmdline::Env env{{"KORVEL_CLIENT_ID", "from-env"},
                   {"KORVEL_LOG_LEVEL", "Info"},
                   {"KORVEL_RESOURCE_SET_ID", ""},
                   {"KORVEL_STACK_DOMAIN", "example.test"},
                   {"ECS_CONTAINER_METADATA_URI_V4", "http://127.0.0.1:1/v4"},
                   {"AWS_REGION", "eu-west-1"},
                   {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/rel"},
                   {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URL", "/ignored"},
                   {"AWS_CONTAINER_CREDENTIALS_FULL_URL", "http://ignored"}};
  auto p = parse_agent_cli_args({"korvel", "credentials", "get", "--server-workload-host", "h",
                                 "--server-workload-port", "1"},
                                env);
  ASSERT_TRUE(p.args) << p.outcome.text;
  EXPECT_EQ(p.args->credentials.get.client_id, "from-env");
  EXPECT_EQ(p.args->credentials.get.resource_set_id, "");  // set but empty counts as given
  EXPECT_EQ(p.args->log_level, LogLevel::Info);
  EXPECT_EQ(p.args->stack_domain, "example.test");
  const auto& aws = p.args->aws_environment_vars;
  EXPECT_EQ(aws.ecs_container_metadata_uri, "http://127.0.0.1:1/v4");
  EXPECT_EQ(aws.aws_region, "eu-west-1");
  EXPECT_EQ(aws.aws_default_region, std::nullopt);
  EXPECT_EQ(aws.aws_container_credentials_full_url, std::nullopt);
  EXPECT_EQ(aws.aws_container_credentials_relative_url, "/rel");

  // The command line wins over the environment.
  auto q = parse_agent_cli_args({"korvel", "--aws-region", "us-east-2", "credentials", "get", "--client-id", "cli",
                                 "--server-workload-host", "h", "--server-workload-port", "1"},
                                env);
  ASSERT_TRUE(q.args) << q.outcome.text;
  EXPECT_EQ(q.args->credentials.get.client_id, "cli");
  EXPECT_EQ(q.args->aws_environment_vars.aws_region, "us-east-2");
}

TEST(Args, Ports) {
  // 65535 here and 65536 below stand on either side of the limit, and "00080" shows that leading
  // zeros neither change the value nor mean octal.
  const std::pair<std::string, std::uint16_t> good[] = {{"443", 443}, {"+443", 443}, {"1", 1}, {"65535", 65535},
                                                        {"00080", 80}};
  for (const auto& [text, want] : good) EXPECT_EQ(parse_port(text).value(), want) << text;
  // The message depends on which check comes first. "+" is empty once its sign is gone, while
  // "++1" fails on the second sign; both give the same text. The twenty nines are refused at the
  // fifth digit, 99999, long before the sum could wrap.
  const std::pair<std::string, std::string> bad[] = {
      {"", "cannot parse integer from empty string"}, {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},        {"80a", "invalid digit found in string"},
      {" 80", "invalid digit found in string"},       {"++1", "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"0", "number would be zero for non-zero type"}, {"+000", "number would be zero for non-zero type"},
  };
  for (const auto& [text, why] : bad) EXPECT_EQ(parse_port(text).error().chain_text(), why) << text;
}

TEST(Args, OutputFormats) {
  const std::tuple<OutputFormat, std::string, std::string> table[] = {
      {OutputFormat::ShExport, "sh-export", "Exported POSIX-compatible env vars, e.g. `export KEY=val`"},
      {OutputFormat::ShEnv, "sh-env", "Raw, POSIX-compatible env vars, e.g. `KEY=val`"},
      {OutputFormat::PowershellEnv, "powershell-env", ""},
  };
  // Goes from enumerator to name and back, so a row of formats() that is out of step with the enum
  // fails here.
  for (const auto& [format, name, help] : table) {
    EXPECT_EQ(output_format_possible_value(format).name, name);
    EXPECT_EQ(output_format_possible_value(format).help, help);
    EXPECT_EQ(parse_output_format(name, false).value(), format);
  }
  EXPECT_EQ(parse_output_format("SH-ENV", true).value(), OutputFormat::ShEnv);
  // The same text is refused once case counts, and the note lists the accepted names in table
  // order.
  auto bad = parse_output_format("SH-ENV", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value 'SH-ENV' for '...'");
  EXPECT_EQ(bad.error().notes, std::vector<std::string>{"  [possible values: sh-export, sh-env, powershell-env]"});
}

// Builds the matches by hand, without the parser, to reach the reader's own checks for absent or
// unknown subcommands and absent options.
TEST(Args, ReadingErrorsCarryTheUsage) {
  cmdline::Matches top;
  top.command = "Korvel Agent CLI";
  auto r = read_agent_cli_args(top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");
  cmdline::Matches other;
  other.command = "other";
  top.sub.push_back(other);
  EXPECT_EQ(read_agent_cli_args(top).error().message, "the subcommand 'other' wasn't recognized");
  cmdline::Matches credentials;
  credentials.command = "credentials";
  cmdline::Matches get;
  get.command = "get";
  credentials.sub.push_back(get);
  // Replaces the "other" entry. `get` had to be put into `credentials` first, because the lists
  // hold copies and a later change to the local would not show.
  top.sub = {credentials};
  // `get` holds no values at all, so the reader reports the first one it looks up.
  EXPECT_EQ(read_agent_cli_args(top).error().message,
            "the following required argument was not provided: client_id");
  // With an empty third argument, the usage line is that of the top command and not of
  // `credentials get`.
  EXPECT_EQ(cmdline::render_error(agent_cli_command(), "korvel", {}, read_agent_cli_args(top).error()),
            "error: the following required argument was not provided: client_id\n\n"
            "Usage: korvel [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
}

// Help, version and usage errors leave `args` empty; status and stream tell them apart.
TEST(Args, HelpVersionAndErrorsAreOutcomes) {
  auto help = parse_agent_cli_args({"korvel", "--help"}, {});
  EXPECT_FALSE(help.args);
  EXPECT_EQ(help.outcome.status, 0);
  EXPECT_TRUE(help.outcome.to_stdout);
  auto version = parse_agent_cli_args({"korvel", "credentials", "get", "--version"}, {});
  EXPECT_EQ(version.outcome.text, "Korvel Agent CLI 1.31.4670\n");
  EXPECT_TRUE(version.outcome.to_stdout);
  auto none = parse_agent_cli_args({"korvel"}, {});
  EXPECT_EQ(none.outcome.status, 2);
  EXPECT_FALSE(none.outcome.to_stdout);
  // A bare call prints the same text as --help, but with status 2 and away from stdout.
  EXPECT_EQ(none.outcome.text, help.outcome.text);
  auto missing = parse({}, {}, false);
  EXPECT_EQ(missing.outcome.status, 2);
  // 59 is the length of this first line with its newline, so the list of arguments after it is not
  // compared.
  EXPECT_EQ(missing.outcome.text.substr(0, 59), "error: the following required arguments were not provided:\n");
}

}  // namespace
}  // namespace korvel::cli
