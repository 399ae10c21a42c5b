/*
 * Checks how an AWS STS GetCallerIdentity request is built and signed, from the choice of
 * credential source to the exact headers that come out. The gathering cases hand
 * generate_sts_request_parameters a snapshot environment, a deployment model, a metadata gatherer
 * and settings with a fixed clock, so the signatures are reproducible. A scripted loopback HTTP
 * peer plays the instance-metadata service or the ECS credentials endpoint and records what it was
 * asked, which lets a case prove both the result and the requests behind it. The last two cases
 * skip the gathering and call the signer and the environment reader directly.
 */
#include "assessment/aws/sts.hpp"

#include <gtest/gtest.h>

#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment::aws {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;
using types::AgentProxyDeploymentModel;

// Failure texts begin with this prefix; ECS Fargate failures put kEcsPrefix right after it and
// then the reason, so the tests can compare whole messages.
constexpr const char* kPrefix = "Unable to generate AWS STS GetCallerIdentity request parameters: ";
constexpr const char* kEcsPrefix = "No metadata for STS role attestation found in ECS Fargate. Reason: ";

// 2015-08-30T12:36:00Z
StsSettings settings_at_fixed_time(std::string ecs_endpoint = "http://127.0.0.1:9") {
  StsSettings s;
  // A default WallTime is the epoch, so adding the seconds gives an absolute time. The date goes
  // into the credential scope (20150830) and into x-amz-date, so another value here would change
  // the known signatures below.
  s.clock = std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + std::chrono::seconds(1440938160));
  s.ecs_credentials_endpoint = std::move(ecs_endpoint);
  s.ecs_timeout_ms = 5000;  // loopback peers on a loaded machine
  return s;
}

helper::AssessmentGatheringParameters params(std::optional<AgentProxyDeploymentModel> model,
                                             types::AwsEnvironmentVariablesArgs aws = {}) {
  helper::AssessmentGatheringParameters p;
  p.agent_proxy_deployment_model = model;
  p.aws_environment_vars = std::move(aws);
  return p;
}

// Answers for the four steps of an instance-role lookup: the PUT that yields a session token, the
// region, the name of the role, and the credentials found under that name. The body "web-role" is
// also the last segment of the fourth path, so the two must change together or the credentials
// request finds no route.
json imds_routes() {
  return {{"PUT /latest/api/token", {{"body", "imds-token"}}},
          {"GET /2024-04-11/meta-data/placement/region", {{"body", "eu-central-1"}}},
          {"GET /2024-04-11/meta-data/iam/security-credentials", {{"body", "web-role"}}},
          {"GET /2024-04-11/meta-data/iam/security-credentials/web-role",
           {{"body", R"({"Code":"Success","AccessKeyId":"ASIAROLE","SecretAccessKey":"rolesecret","Token":"roletoken","Expiration":"2030-01-01T00:00:00Z"})"}}}};
}

// Pins the signed output byte for byte, both as the header map and as compact JSON. The credential
// scope 20150830/us-east-1/sts/aws4_request combines the fixed date with the region from
// AWS_DEFAULT_REGION. The host header is named in SignedHeaders but is not among the returned
// headers, so whoever sends the request has to supply the host that was signed.
TEST(StsRequestParameters, KnownAnswerFromTheEnvironment) {
  // The peer is fully scripted with other values (eu-central-1, ASIAROLE), so a wrong turn to
  // instance metadata would show in the region and the credentials as well as in the request list.
  ScriptedHttpPeer peer(imds_routes());
  helper::SnapshotEnvironment env({{"AWS_DEFAULT_REGION", "us-east-1"},
                                   {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                   {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}});
  auto sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::Vm), AwsAssessmentGatherer(peer.host(), 5000),
                                             settings_at_fixed_time());
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_EQ(sts->region, "us-east-1");
  EXPECT_EQ(sts->headers,
            (std::map<std::string, std::string>{
                {"authorization",
                 "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, SignedHeaders=host;x-amz-date, "
                 "Signature=6f5b24efd725b4b1346d20ecef0d9907d33fb68d3ee5cc640fd6eb2da4505d57"},
                {"x-amz-date", "20150830T123600Z"}}));
  EXPECT_TRUE(peer.requests().empty());  // a complete environment sends nothing
  EXPECT_EQ(to_json(*sts).dump(),
            R"({"headers":{"authorization":"AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, )"
            R"(SignedHeaders=host;x-amz-date, Signature=6f5b24efd725b4b1346d20ecef0d9907d33fb68d3ee5cc640fd6eb2da4505d57",)"
            R"("x-amz-date":"20150830T123600Z"},"region":"us-east-1"})");
}

// A session token adds a third header and joins SignedHeaders, so it changes the signature too and
// cannot be added or dropped after signing.
TEST(StsRequestParameters, SessionTokenIsSignedAndKept) {
  helper::SnapshotEnvironment env({{"AWS_DEFAULT_REGION", "eu-west-1"},
                                   {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                   {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                                   {"AWS_SESSION_TOKEN", "IQoJb3JpZ2luX2VjEXAMPLE"}});
  // The gatherer points at a port where the test runs no peer; the complete environment makes it
  // unneeded, also for the Lambda container model.
  auto sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::LambdaContainer),
                                             AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time());
  ASSERT_TRUE(sts) << sts.error().message();
  ASSERT_EQ(sts->headers.size(), 3u);
  // The headers are walked in name order, so authorization comes before x-amz-date and
  // x-amz-security-token.
  auto it = sts->headers.begin();
  EXPECT_EQ((it++)->first, "authorization");
  EXPECT_EQ((it++)->first, "x-amz-date");
  EXPECT_EQ(it->first, "x-amz-security-token");
  EXPECT_EQ(it->second, "IQoJb3JpZ2luX2VjEXAMPLE");
  EXPECT_EQ(sts->headers["authorization"],
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/sts/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, "
            "Signature=061ebc4efaea30b4076b0de83c52e1247401586dd821ea9d828e8d375a8b1d0e");
  // The debug form must leave out the session token and the signature, since both would otherwise
  // end up wherever that text is written.
  const std::string debug = debug_string(*sts);
  EXPECT_EQ(debug.find("IQoJ"), std::string::npos);
  EXPECT_EQ(debug.find("Signature="), std::string::npos);
}

// The two sources are not mixed: with AWS_DEFAULT_REGION absent, the access key and AWS_REGION
// from the environment are both passed over, and region, key and token come from instance
// metadata.
TEST(StsRequestParameters, InstanceRoleWhenTheEnvironmentIsIncomplete) {
  ScriptedHttpPeer peer(imds_routes());
  // AWS_REGION alone does not make the environment complete.
  helper::SnapshotEnvironment env({{"AWS_REGION", "us-east-1"},
                                   {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                   {"AWS_SECRET_ACCESS_KEY", "secret"}});
  auto sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::Vm), AwsAssessmentGatherer(peer.host(), 5000),
                                             settings_at_fixed_time());
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_EQ(sts->region, "eu-central-1");
  EXPECT_EQ(sts->headers.at("x-amz-security-token"), "roletoken");
  EXPECT_TRUE(sts->headers.at("authorization").starts_with("AWS4-HMAC-SHA256 Credential=ASIAROLE/20150830/eu-central-1/sts/"));
  const auto requests = peer.requests();
  // The order matters as well as the count: the token has to exist before the other requests, and
  // the role name has to be read before the credentials path can be formed.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["target"], "/latest/api/token");
  EXPECT_EQ(requests[1]["target"], "/2024-04-11/meta-data/placement/region");
  EXPECT_EQ(requests[2]["target"], "/2024-04-11/meta-data/iam/security-credentials");
  EXPECT_EQ(requests[3]["target"], "/2024-04-11/meta-data/iam/security-credentials/web-role");
  // Starts at 1 because request 0 is the PUT that obtains the token; the three GETs after it must
  // send it along as their sole own header.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(korvel::testing::own_headers(requests[i]),
              (std::vector<std::pair<std::string, std::string>>{{"X-aws-ec2-metadata-token", "imds-token"}}));
  }
}

// Breaks one step of the instance-role lookup at a time and expects the cause after kPrefix. A
// missing and a wrongly typed credential field give the same text, while a body that is not JSON
// gives the parser's message with its position.
TEST(StsRequestParameters, InstanceRoleFailures) {
  ScriptedHttpPeer peer;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;  // after the prefix; {url} is the peer's base URL
  };
  const Case cases[] = {
      {"no role attached", [](json& r) { r.erase("GET /2024-04-11/meta-data/iam/security-credentials"); },
       "Non-success status code (404) while accessing metadata URL: {url}/2024-04-11/meta-data/iam/security-credentials"},
      {"token missing",
       [](json& r) {
         // Only the two keys are present. Token is required on this path, unlike the ECS path,
         // where a missing or null Token is accepted.
         r["GET /2024-04-11/meta-data/iam/security-credentials/web-role"]["body"] = R"({"AccessKeyId":"a","SecretAccessKey":"s"})";
       },
       "Unable to extract field from JSON."},
      {"key not a text",
       [](json& r) {
         // The access key is a number; it is refused, not converted to text.
         r["GET /2024-04-11/meta-data/iam/security-credentials/web-role"]["body"] =
             R"({"AccessKeyId":1,"SecretAccessKey":"s","Token":"t"})";
       },
       "Unable to extract field from JSON."},
      {"not JSON",
       [](json& r) { r["GET /2024-04-11/meta-data/iam/security-credentials/web-role"]["body"] = "<html>"; },
       "expected value at line 1 column 1"},
      {"token refused", [](json& r) { r["PUT /latest/api/token"]["status"] = 403; },
       "Non-success status code (403) while accessing metadata URL: {url}/latest/api/token"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy of the routes, so a change cannot leak into the next case
    // through the shared peer.
    json routes = imds_routes();
    c.change(routes);
    peer.set_routes(routes);
    auto sts = generate_sts_request_parameters(helper::SnapshotEnvironment({}), params(AgentProxyDeploymentModel::Vm),
                                               AwsAssessmentGatherer(peer.host(), 5000), settings_at_fixed_time());
    ASSERT_FALSE(sts) << c.name;
    std::string expected = kPrefix + c.expected;
    // The peer's address is known only at run time, so the 5 characters of "{url}" are swapped for
    // it here; cases without the placeholder stay as written.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, peer.url(""));
    EXPECT_EQ(sts.error().message(), expected) << c.name;
  }
  // With no peer behind the address, the rest of the message depends on how the connection fails,
  // so only the prefix is fixed.
  auto none = generate_sts_request_parameters(helper::SnapshotEnvironment({}), params(AgentProxyDeploymentModel::Vm),
                                              AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(kPrefix));
}

TEST(StsRequestParameters, EcsFargateContainerCredentials) {
  const std::string with_token =
      R"({"RoleArn":"arn:aws:iam::1:role/t","AccessKeyId":"ASIAECS","SecretAccessKey":"ecssecret","Token":"ecstoken","Expiration":"2030-01-01T00:00:00Z"})";
  const std::string null_token =
      R"({"RoleArn":"r","AccessKeyId":"ASIAECS","SecretAccessKey":"s","Token":null,"Expiration":"x"})";
  const std::string no_token = R"({"RoleArn":"r","AccessKeyId":"ASIAECS","SecretAccessKey":"s","Expiration":"x"})";
  ScriptedHttpPeer peer(json{{"GET /v2/credentials/rel", {{"body", with_token}}},
                             {"GET /full", {{"body", null_token}}},
                             {"GET /none", {{"body", no_token}}}});
  const std::string endpoint = "http://127.0.0.1";  // the relative URI brings ":port/..." itself
  const std::string port = ":" + peer.host().substr(peer.host().find(':') + 1);

  // Sets both members of each pair to show which one wins: the relative URL over the full one, and
  // aws_region over aws_default_region.
  types::AwsEnvironmentVariablesArgs both;
  both.aws_container_credentials_relative_url = port + "/v2/credentials/rel";
  both.aws_container_credentials_full_url = peer.url("/full");
  both.aws_region = "us-west-2";
  both.aws_default_region = "us-east-1";
  // This environment is complete and would serve for a Vm, yet under EcsFargate its region
  // ap-south-1 and key A must not appear in the result.
  helper::SnapshotEnvironment env({{"AWS_DEFAULT_REGION", "ap-south-1"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  auto sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::EcsFargate, both),
                                             AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time(endpoint));
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_EQ(sts->region, "us-west-2");
  EXPECT_EQ(sts->headers.at("x-amz-security-token"), "ecstoken");
  EXPECT_TRUE(sts->headers.at("authorization").starts_with("AWS4-HMAC-SHA256 Credential=ASIAECS/20150830/us-west-2/sts/"));
  // A single request shows that the full URL was not tried as well. It carries no headers of its
  // own, as this path has no token step.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0]["target"], "/v2/credentials/rel");
  EXPECT_TRUE(korvel::testing::own_headers(peer.requests()[0]).empty());

  // With the relative URL and aws_region unset, the full URL and aws_default_region take over.
  types::AwsEnvironmentVariablesArgs full;
  full.aws_container_credentials_full_url = peer.url("/full");
  full.aws_default_region = "us-east-1";
  sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::EcsFargate, full),
                                        AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time(endpoint));
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_EQ(sts->region, "us-east-1");
  EXPECT_EQ(sts->headers.size(), 2u);  // Token null: no session token

  // A reply without the Token member must behave like one where it is null.
  full.aws_container_credentials_full_url = peer.url("/none");
  sts = generate_sts_request_parameters(env, params(AgentProxyDeploymentModel::EcsFargate, full),
                                        AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time(endpoint));
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_EQ(sts->headers.size(), 2u);
}

TEST(StsRequestParameters, EcsFargateFailures) {
  const std::string no_expiration = R"({"RoleArn":"r","AccessKeyId":"a","SecretAccessKey":"s","Token":"t"})";
  ScriptedHttpPeer peer(json{{"GET /ok", {{"body", R"({"RoleArn":"r","AccessKeyId":"a","SecretAccessKey":"s","Expiration":"x"})"}}},
                             {"GET /noexp", {{"body", no_expiration}}},
                             {"GET /array", {{"body", R"(["r","a","s"])"}}}});
  struct Case {
    const char* name;
    types::AwsEnvironmentVariablesArgs aws;
    std::string reason;
  };
  // Leaves the relative URL and aws_region unset, so each case turns on the full URL and the
  // default region alone.
  auto args = [&](std::optional<std::string> full, std::optional<std::string> region) {
    types::AwsEnvironmentVariablesArgs a;
    a.aws_container_credentials_full_url = std::move(full);
    a.aws_default_region = std::move(region);
    return a;
  };
  // The "no region" case uses a route with a valid reply, so the region is the one thing missing.
  // A missing field is reported at the closing brace, hence a column equal to the body's length.
  // The array form is read by position and so fails on its length, 3 of 5; its text has 13
  // characters, which gives column 13.
  const Case cases[] = {
      {"neither URI", args(std::nullopt, "us-east-1"),
       "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"},
      {"no region", args(peer.url("/ok"), std::nullopt), "No AWS region found in environment"},
      {"no expiration", args(peer.url("/noexp"), "us-east-1"),
       "missing field `Expiration` at line 1 column " + std::to_string(no_expiration.size())},
      {"array form", args(peer.url("/array"), "us-east-1"),
       "invalid length 3, expected struct EcsContainerCredentials with 5 elements at line 1 column 13"},
      {"not found", args(peer.url("/missing"), "us-east-1"),
       "Non-success status code (404) while accessing metadata URL: " + peer.url("/missing")},
  };
  for (const auto& c : cases) {
    auto sts = generate_sts_request_parameters(helper::SnapshotEnvironment({}), params(AgentProxyDeploymentModel::EcsFargate, c.aws),
                                               AwsAssessmentGatherer("127.0.0.1:9"), settings_at_fixed_time());
    ASSERT_FALSE(sts) << c.name;
    EXPECT_EQ(sts.error().message(), std::string(kPrefix) + kEcsPrefix + c.reason + ")") << c.name;
  }
}

// The region ends up inside the endpoint's host name, where these characters have a meaning of
// their own: /, ? and # end the host, : starts a port, and @ turns what precedes it into user
// information. Signing has to fail instead of producing a request for another host.
TEST(StsRequestParameters, RegionThatWouldMoveTheEndpointIsRefused) {
  for (const char* region : {"us-east-1/evil", "x@evil", "a?b", "a#b", "a:1"}) {
    AwsSigningCredentials credentials{region, "AKID", "SECRET", std::nullopt};
    auto sts = sign_sts_get_caller_identity(credentials, settings_at_fixed_time());
    ASSERT_FALSE(sts) << region;
    EXPECT_EQ(sts.error().message(), "Invalid signable request") << region;
  }
}

// An incomplete set, here without the secret key, yields no credentials at all. A session token
// that is not valid UTF-8, such as the lone byte 0xff, is dropped while the other three values
// still count. The two paths fix the metadata version that the routes above rely on.
TEST(StsRequestParameters, EnvironmentCredentials) {
  helper::SnapshotEnvironment partial({{"AWS_DEFAULT_REGION", "r"}, {"AWS_ACCESS_KEY_ID", "a"}});
  EXPECT_FALSE(read_aws_env_credentials(partial));
  helper::SnapshotEnvironment bad_token(
      {{"AWS_DEFAULT_REGION", "r"}, {"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "\xff"}});
  auto credentials = read_aws_env_credentials(bad_token);
  ASSERT_TRUE(credentials);
  EXPECT_FALSE(credentials->session_token);
  EXPECT_EQ(imds_region_path(), "/2024-04-11/meta-data/placement/region");
  EXPECT_EQ(imds_security_credentials_path(), "/2024-04-11/meta-data/iam/security-credentials");
}

}  // namespace
}  // namespace korvel::assessment::aws
