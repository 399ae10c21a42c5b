/*
 * Checks how gathering settings are built and printed, which variables reach the environment map,
 * and how the live environment reports its outcomes. The map rules run as a table against
 * SnapshotEnvironment, so they do not depend on the variables of the machine running the test. The
 * live test instead changes the real process environment first and then reads it back through
 * LiveEnvironment and snapshot_process_environment.
 */
#include "assessment/helper/params.hpp"

#include <gtest/gtest.h>

namespace korvel::assessment::helper {
namespace {

using types::AgentProxyDeploymentModel;

// Settings for the table below, in which only the model and the resource set ID vary; the AWS
// arguments are left at their defaults.
AssessmentGatheringParameters params(std::optional<AgentProxyDeploymentModel> model,
                                     std::optional<std::string> resource_set_id = std::nullopt) {
  auto id = types::client_id_from_str("korvel:prod:acme:identity:github_idtoken:0b8c1c2e-6f3c-4a4e-9d44-0f1a2b3c4d5e");
  EXPECT_TRUE(id);
  return assessment_gathering_parameters_new(*id, {trusted_oidc_tokens::TrustedOidcTokenKind::Github, "tok"}, {},
                                             std::move(resource_set_id), model);
}

TEST(EnvironmentMap, Rules) {
  struct Case {
    const char* name;
    EnvironmentSnapshot env;
    std::optional<AgentProxyDeploymentModel> model;
    std::optional<std::string> resource_set_id;
    std::map<std::string, std::string> expected;
  };
  // The last two rows cover values and names that must not get through: the byte ff can never
  // occur in valid UTF-8, so that variable is dropped without affecting its neighbour, and a
  // lower-case name or one with a trailing space is not the listed name.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt, {}},
      {"listed variables", {{"CLIENT_WORKLOAD_ID", "w1"}, {"KORVEL_RESOURCE_SET_ID", "rs-env"}, {"HOME", "/root"}},
       std::nullopt, std::nullopt, {{"CLIENT_WORKLOAD_ID", "w1"}, {"KORVEL_RESOURCE_SET_ID", "rs-env"}}},
      {"parameters win", {{"KORVEL_RESOURCE_SET_ID", "rs-env"}}, std::nullopt, "rs-param",
       {{"KORVEL_RESOURCE_SET_ID", "rs-param"}}},
      {"parameters only", {}, AgentProxyDeploymentModel::Vm, "rs-param", {{"KORVEL_RESOURCE_SET_ID", "rs-param"}}},
      {"kubernetes variables", {{"K8S_NAMESPACE", "ns"}, {"K8S_POD_NAME", "pod"}, {"KUBERNETES_PROVIDER_ID", "p"}},
       AgentProxyDeploymentModel::Kubernetes, std::nullopt,
       {{"K8S_NAMESPACE", "ns"}, {"K8S_POD_NAME", "pod"}, {"KUBERNETES_PROVIDER_ID", "p"}}},
      {"kubernetes variables ignored with vm", {{"K8S_NAMESPACE", "ns"}}, AgentProxyDeploymentModel::Vm, std::nullopt, {}},
      {"kubernetes variables ignored without model", {{"K8S_NAMESPACE", "ns"}}, std::nullopt, std::nullopt, {}},
      {"empty value kept", {{"CLIENT_WORKLOAD_ID", ""}}, std::nullopt, std::nullopt, {{"CLIENT_WORKLOAD_ID", ""}}},
      {"not Unicode left out", {{"CLIENT_WORKLOAD_ID", "\xff"}, {"KORVEL_RESOURCE_SET_ID", "ok"}}, std::nullopt,
       std::nullopt, {{"KORVEL_RESOURCE_SET_ID", "ok"}}},
      {"name matched exactly", {{"client_workload_id", "x"}, {"CLIENT_WORKLOAD_ID ", "y"}}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SnapshotEnvironment env(c.env);
    // The row's name is printed on failure, and EXPECT lets the remaining rows still run.
    EXPECT_EQ(build_environment_map(env, params(c.model, c.resource_set_id)), c.expected) << c.name;
  }
}

TEST(GatheringParameters, KerberosAndNetworkAttestationAlwaysOff) {
  types::AwsEnvironmentVariablesArgs aws;
  aws.aws_region = "eu-west-1";
  auto id = types::client_id_from_str("korvel:prod:acme:identity:gcp_idtoken:0b8c1c2e-6f3c-4a4e-9d44-0f1a2b3c4d5e");
  ASSERT_TRUE(id);
  // The payload is a distinctive text, so the search in the debug output below can show that it is
  // not printed.
  const trusted_oidc_tokens::TrustedOidcToken token{trusted_oidc_tokens::TrustedOidcTokenKind::Gcp, "secret.jwt"};
  auto p = assessment_gathering_parameters_new(*id, token, aws, "rs", AgentProxyDeploymentModel::Vm);
  EXPECT_FALSE(p.kerberos_args.kerberos_attestation_enabled);
  EXPECT_FALSE(p.agent_controller_url);
  EXPECT_FALSE(p.network_attestor_url);
  EXPECT_EQ(p.trusted_oidc_token, token);
  EXPECT_EQ(p.client_id, *id);
  EXPECT_EQ(p.aws_environment_vars, aws);
  EXPECT_EQ(p.resource_set_id, "rs");
  const std::string text = debug_string(p);
  EXPECT_TRUE(text.starts_with("AssessmentGatheringParameters { agent_proxy_deployment_model: Some(Vm), ")) << text;
  EXPECT_EQ(text.find("secret.jwt"), std::string::npos);
  EXPECT_NE(text.find("trusted_oidc_token: Some(Gcp(<redacted>))"), std::string::npos) << text;
}

TEST(LiveEnvironmentSource, ThreeOutcomes) {
  ::setenv("KORVEL_TEST_LIVE_TEXT", "v", 1);
  ::setenv("KORVEL_TEST_LIVE_BAD", "\xc3(", 1);
  ::unsetenv("KORVEL_TEST_LIVE_ABSENT");
  LiveEnvironment env;
  EXPECT_EQ(env.lookup("KORVEL_TEST_LIVE_TEXT").unicode(), "v");
  // The byte c3 opens a two-byte UTF-8 sequence and '(' is not a continuation byte, so the value
  // is invalid.
  EXPECT_EQ(env.lookup("KORVEL_TEST_LIVE_BAD").state, EnvironmentValue::State::kNotUnicode);
  EXPECT_EQ(env.lookup("KORVEL_TEST_LIVE_ABSENT").state, EnvironmentValue::State::kAbsent);
  EXPECT_EQ(env.lookup("A=B").state, EnvironmentValue::State::kAbsent);
  // at() throws when the name is missing, which fails the test as well.
  EXPECT_EQ(snapshot_process_environment().at("KORVEL_TEST_LIVE_TEXT"), "v");
}

}  // namespace
}  // namespace korvel::assessment::helper
