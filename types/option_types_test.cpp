/*
 * Checks the option value types from the outside: texts go through the value parsers or a whole
 * command parse, and results are compared with enum values, error messages, notes and debug text.
 * The parser tests vary the declaration handed in, because the case rule and the name shown in
 * errors come from it. The AWS tests build a small command with the hidden options, parse a
 * command line and an environment given as plain data, then read the struct back from the matches.
 * No test reads the real process environment, so each runs alone and in any order.
 */
#include "types/option_types.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

TEST(OptionTypes, LogLevelParser) {
  // The `true` given to `with_values` makes matching ignore case, and the long name and value name
  // form the `--log-level <LEVEL>` shown in the errors below.
  const auto insensitive = cmdline::Arg::option("log_level", "log-level", "LEVEL")
                               .with_values(log_level_possible_values(), true);
  const std::pair<std::string, LogLevel> good[] = {{"off", LogLevel::Off},   {"trace", LogLevel::Trace},
                                                   {"DEBUG", LogLevel::Debug}, {"Info", LogLevel::Info},
                                                   {"info", LogLevel::Info},   {"wArN", LogLevel::Warn},
                                                   {"error", LogLevel::Error}};
  for (const auto& [text, want] : good) EXPECT_EQ(log_level_value_parser(text, &insensitive).value(), want) << text;
  // "information" starts with the valid "info", so this shows that a value has to match as a whole
  // and not just by its beginning.
  auto bad = log_level_value_parser("information", &insensitive);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value 'information' for '--log-level <LEVEL>'");
  EXPECT_EQ(bad.error().notes, std::vector<std::string>{"  [possible values: off, trace, debug, info, warn, error]"});
  // Without a declaration: exact, shown as "...".
  EXPECT_EQ(log_level_value_parser("info").value(), LogLevel::Info);
  // The case rule is exact when no declaration is passed, so "INFO" fails although the same
  // letters in lower case passed just above.
  EXPECT_EQ(log_level_value_parser("INFO").error().message, "invalid value 'INFO' for '...'");
  // A byte that is not valid UTF-8 appears in the message as U+FFFD, the bytes EF BF BD. The
  // literals are split before "fo" because a hex escape takes as many hex digits as follow, and
  // "f" is one.
  EXPECT_EQ(log_level_value_parser("in\xFF" "fo", &insensitive).error().message,
            "invalid value 'in\xEF\xBF\xBD" "fo' for '--log-level <LEVEL>'");
  // Round trip: each name has to parse back to its own level under the exact rule, so a name
  // changed in one place alone fails here.
  for (auto l : {LogLevel::Off, LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
    EXPECT_EQ(log_level_value_parser(log_level_name(l)).value(), l);
}

TEST(OptionTypes, DeploymentModelParser) {
  const auto sensitive = cmdline::Arg::option("deployment_model", "deployment-model", "MODEL")
                             .with_values(deployment_model_possible_values(), false);
  EXPECT_EQ(deployment_model_value_parser("ecs_fargate", &sensitive).value(), AgentProxyDeploymentModel::EcsFargate);
  EXPECT_EQ(deployment_model_value_parser("virtual_appliance", &sensitive).value(),
            AgentProxyDeploymentModel::VirtualAppliance);
  // One input for each way to miss: wrong case, a hyphen in place of the underscore, a short name
  // in upper case, and the empty text, which is refused like other unknown values and shown as ''.
  for (std::string bad : {"ECS_FARGATE", "ecs-fargate", "VM", ""}) {
    auto r = deployment_model_value_parser(bad, &sensitive);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid value '" + bad + "' for '--deployment-model <MODEL>'");
    EXPECT_EQ(r.error().notes,
              std::vector<std::string>{"  [possible values: vm, kubernetes, ecs_fargate, lambda_container, "
                                       "virtual_appliance]"});
  }
  // `sensitive` is const, so the declaration is copied first and the copy gets the new case rule.
  const auto insensitive = cmdline::Arg(sensitive).with_values(deployment_model_possible_values(), true);
  EXPECT_EQ(deployment_model_value_parser("VM", &insensitive).value(), AgentProxyDeploymentModel::Vm);
}

// Parses `args` against a command holding just the AWS options. The command's own name is put in
// front as the program name, so callers list only the options, and the environment comes from the
// caller.
cmdline::ParseOutcome parse_aws(std::vector<std::string> args, const cmdline::Env& env) {
  cmdline::Command root("t");
  root = aws_environment_variables_args_augment(std::move(root));
  args.insert(args.begin(), "t");
  return cmdline::parse(root, args, env);
}

TEST(OptionTypes, AwsEnvironmentOptions) {
  auto none = parse_aws({}, {});
  ASSERT_EQ(none.kind, cmdline::ParseOutcome::Kind::Matched) << none.text;
  // With nothing given the reading still succeeds: the metadata URI comes out as empty text, while
  // the other members stay unset.
  auto a = aws_environment_variables_args_from_matches(none.matches).value();
  EXPECT_EQ(a, AwsEnvironmentVariablesArgs{});
  EXPECT_EQ(aws_environment_variables_args_debug(a),
            R"(AwsEnvironmentVariablesArgs { ecs_container_metadata_uri: "", aws_region: None, aws_default_region: None, aws_container_credentials_full_url: None, aws_container_credentials_relative_url: None })");

  // The last entry ends in _URL, a name the option does not read. It checks that the variable is
  // not derived from the option's own name, which also ends in "url".
  const cmdline::Env env{{"ECS_CONTAINER_METADATA_URI_V4", "http://127.0.0.1/v4"},
                         {"AWS_REGION", "eu-west-1"},
                         {"AWS_DEFAULT_REGION", "eu-west-2"},
                         {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/full"},
                         {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URL", "/wrong-name"}};
  auto e = parse_aws({"--aws-region", "us-east-1"}, env);
  ASSERT_EQ(e.kind, cmdline::ParseOutcome::Kind::Matched) << e.text;
  auto b = aws_environment_variables_args_from_matches(e.matches).value();
  EXPECT_EQ(b.ecs_container_metadata_uri, "http://127.0.0.1/v4");
  EXPECT_EQ(b.aws_region, "us-east-1");  // the command line wins
  EXPECT_EQ(b.aws_default_region, "eu-west-2");
  EXPECT_EQ(b.aws_container_credentials_full_url, "http://127.0.0.1/full");
  // Only the variable ending in _URI feeds this member, as the next parse shows, so the entry
  // above leaves it unset.
  EXPECT_EQ(b.aws_container_credentials_relative_url, std::nullopt);

  auto rel = parse_aws({}, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}});
  EXPECT_EQ(aws_environment_variables_args_from_matches(rel.matches)->aws_container_credentials_relative_url,
            "/v2/creds");
  auto all = parse_aws({"--ecs-container-metadata-uri", "u", "--aws-default-region", "r",
                        "--aws-container-credentials-full-url", "f", "--aws-container-credentials-relative-url", "l"},
                       {});
  auto c = aws_environment_variables_args_from_matches(all.matches).value();
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(c, (AwsEnvironmentVariablesArgs{"u", std::nullopt, "r", "f", "l"}));
  EXPECT_EQ(aws_environment_variables_args_debug(c, true),
            "AwsEnvironmentVariablesArgs {\n"
            "    ecs_container_metadata_uri: \"u\",\n"
            "    aws_region: None,\n"
            "    aws_default_region: Some(\n"
            "        \"r\",\n"
            "    ),\n"
            "    aws_container_credentials_full_url: Some(\n"
            "        \"f\",\n"
            "    ),\n"
            "    aws_container_credentials_relative_url: Some(\n"
            "        \"l\",\n"
            "    ),\n"
            "}");
}

TEST(OptionTypes, AwsOptionsAreHiddenAndGrouped) {
  cmdline::Command root = aws_environment_variables_args_augment(cmdline::Command("t"));
  ASSERT_EQ(root.args.size(), 5u);
  const char* ids[] = {"ecs_container_metadata_uri", "aws_region", "aws_default_region",
                       "aws_container_credentials_full_url", "aws_container_credentials_relative_url"};
  // The order matters as well as the names, since the index ties each id to its place in the
  // registration.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(root.args[i].id, ids[i]);
    EXPECT_TRUE(root.args[i].hidden);
    EXPECT_FALSE(root.args[i].required);
  }
  // The placeholder follows the option's name and ends in URL, while the variable ends in URI;
  // both spellings are fixed here on purpose of comparison with the parses above.
  EXPECT_EQ(root.args[3].value_name, "AWS_CONTAINER_CREDENTIALS_FULL_URL");
  EXPECT_EQ(root.args[3].env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  ASSERT_EQ(root.groups.size(), 1u);
  EXPECT_EQ(root.groups[0].name, "AwsEnvironmentVariablesArgs");
  EXPECT_TRUE(root.groups[0].multiple);
  EXPECT_EQ(cmdline::render_help(root, "t", {}).find("aws"), std::string::npos);
  // An empty `Matches` never went through a parse, so it lacks even the empty metadata URI that a
  // parse supplies, and the reading reports that member as missing.
  auto missing = aws_environment_variables_args_from_matches(cmdline::Matches{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the following required argument was not provided: ecs_container_metadata_uri");
}

TEST(OptionTypes, Names) {
  const std::tuple<AgentProxyDeploymentModel, std::string, std::string> models[] = {
      {AgentProxyDeploymentModel::Vm, "vm", "Vm"},
      {AgentProxyDeploymentModel::Kubernetes, "kubernetes", "Kubernetes"},
      {AgentProxyDeploymentModel::EcsFargate, "ecs_fargate", "EcsFargate"},
      {AgentProxyDeploymentModel::LambdaContainer, "lambda_container", "LambdaContainer"},
      {AgentProxyDeploymentModel::VirtualAppliance, "virtual_appliance", "VirtualAppliance"},
  };
  // Both names are checked for each model, because the command-line text and the debug name differ
  // in case and underscores: "ecs_fargate" against "EcsFargate".
  for (const auto& [m, name, debug_name] : models) {
    EXPECT_EQ(deployment_model_name(m), name);
    EXPECT_EQ(deployment_model_debug_name(m), debug_name);
  }
  EXPECT_EQ(log_level_name(LogLevel::Warn), "warn");
  EXPECT_EQ(log_level_debug_name(LogLevel::Warn), "Warn");
  EXPECT_EQ(log_level_debug_name(LogLevel::Off), "Off");
}

TEST(OptionTypes, KerberosDebugForm) {
  EXPECT_EQ(windows_kerberos_args_debug({}), "WindowsKerberosArgs { kerberos_attestation_enabled: false }");
  // The pretty form puts the member on its own line, indented by four spaces and followed by a
  // comma.
  EXPECT_EQ(windows_kerberos_args_debug({true}, true), "WindowsKerberosArgs {\n    kerberos_attestation_enabled: true,\n}");
}

}  // namespace
}  // namespace korvel::types
