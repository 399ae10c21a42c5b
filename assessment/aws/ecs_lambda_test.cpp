/*
 * Checks the ECS metadata fetch against a scripted HTTP peer, and the Lambda ARN path against an
 * in-memory environment with stub account lookups, so none of it needs AWS. The ECS tests compare
 * both the returned Base64 and the requests the peer recorded, in the order they were sent. The
 * Lambda tests go from the parts to the whole: the account cut out of an XML reply, the ARN text,
 * then fetch_aws_lambda_info, whose environment is filled in steps between expectations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/aws/ecs.hpp"
#include "assessment/aws/lambda.hpp"
#include "assessment/testing/log_lines.hpp"
#include "support/testing/scripted_http_peer.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::aws {
namespace {

using ::testing::ElementsAre;
using testing::log_lines;
using korvel::testing::ScriptedHttpPeer;

TEST(Ecs, ContainerAndTaskMetadataInBase64) {
  ScriptedHttpPeer peer;
  peer.route("/v4/abc", 200, R"({"DockerId":"c1"})");
  peer.route("/v4/abc/task", 200, R"({"TaskARN":"t1"})");
  auto m = fetch_aws_ecs_metadata(peer.base() + "/v4/abc");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(text::base64_decode(m->container_metadata), R"({"DockerId":"c1"})");
  EXPECT_EQ(text::base64_decode(m->task_metadata), R"({"TaskARN":"t1"})");
  auto requests = peer.requests();
  // Exactly two requests, the container path before the task path.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/v4/abc");
  EXPECT_EQ(requests[1]["target"], "/v4/abc/task");
}

// The task URL is made by plain joining: "/v4/abc/" plus "/task" gives "/v4/abc//task". Only that
// spelling is routed, so a fetch that tidied the double slash would get a 404 here.
TEST(Ecs, TrailingSlashGivesTwoSlashesBeforeTask) {
  ScriptedHttpPeer peer;
  peer.route("/v4/abc/", 200, "c");
  peer.route("/v4/abc//task", 200, "t");
  auto m = fetch_aws_ecs_metadata(peer.base() + "/v4/abc/");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(peer.requests().at(1)["target"], "/v4/abc//task");
}

TEST(Ecs, Failures) {
  log::ScopedCapture capture;
  EXPECT_EQ(fetch_aws_ecs_metadata(""), fail("Failed to get AWS ECS assessment: ECS container metadata URI is empty"));
  // The INFO line is written before the URI is checked, so even an empty URI logs the start and
  // then one WARN.
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("INFO korvel_assessment::aws Getting AWS ECS assessment.",
                          "WARN korvel_assessment::aws Failed to get AWS ECS assessment: ECS container metadata URI is "
                          "empty"));
  ScriptedHttpPeer peer;
  peer.route("/v4/abc", 200, "c");
  log::ScopedCapture second;
  auto m = fetch_aws_ecs_metadata(peer.base() + "/v4/abc");  // the task path is not routed: 404
  // This error is returned without the "Failed to get AWS ECS assessment: " prefix, which only the
  // log line carries. The empty-URI error above has the prefix in both places.
  std::string text = "Non-success status code (404) while accessing metadata URL: " + peer.base() + "/v4/abc/task";
  EXPECT_EQ(m, fail(text));
  EXPECT_EQ(log_lines(second.sink()).back(), "WARN korvel_assessment::aws Failed to get AWS ECS assessment: " + text);
  EXPECT_FALSE(fetch_aws_ecs_metadata("not a url").has_value());
}

// An environment whose variables a test can change between calls. A name that is not in the map
// gives a default value, which the code under test reports as not found; a present one is
// classified by the helper, so bad UTF-8 can be tried too.
struct MapEnvironment : helper::EnvironmentSource {
  std::map<std::string, std::string> vars;
  helper::EnvironmentValue lookup(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return {};
    return helper::classify_environment_value(it->second);
  }
};

TEST(Lambda, AccountOfTheReply) {
  EXPECT_EQ(caller_identity_account("<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>x</Arn>"
                                    "<Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"),
            std::string("123456789012"));
  // An empty element fails in the same way as a reply with no account element.
  EXPECT_EQ(caller_identity_account("<Account></Account>"), fail("GetCallerIdentity reply holds no account"));
  EXPECT_EQ(caller_identity_account("<Error/>"), fail("GetCallerIdentity reply holds no account"));
}

// The lookup stops at the first required variable, AWS_DEFAULT_REGION. AWS_REGION does not stand
// in for it here, although fetch_aws_lambda_info accepts either.
TEST(Lambda, AccountLookupNeedsCredentialsAndSendsNothingWithout) {
  MapEnvironment env;
  env.vars = {{"AWS_REGION", "eu-west-1"}};
  EXPECT_FALSE(sts_caller_account(env).has_value());
}

TEST(Lambda, ArnForms) {
  EXPECT_EQ(lambda_function_arn("f", "$LATEST", "eu-west-1", "123"), "arn:aws:lambda:eu-west-1:123:function:f");
  EXPECT_EQ(lambda_function_arn("f", "7", "eu-west-1", "123"), "arn:aws:lambda:eu-west-1:123:function:f:7");
  // The comparison with "$LATEST" is exact, so the lower-case form is kept as an ordinary version.
  EXPECT_EQ(lambda_function_arn("f", "$latest", "r", "1"), "arn:aws:lambda:r:1:function:f:$latest");
}

TEST(Lambda, EnvironmentAndAccount) {
  MapEnvironment env;
  auto account = []() -> Result<std::string> { return std::string("123456789012"); };
  EXPECT_EQ(fetch_aws_lambda_info(env, account), fail("environment variable not found"));
  env.vars = {{"AWS_LAMBDA_FUNCTION_NAME", "fn"}, {"AWS_LAMBDA_FUNCTION_VERSION", "3"}};
  // Name and version are now found; this failure comes from the two region variables.
  EXPECT_EQ(fetch_aws_lambda_info(env, account), fail("environment variable not found"));
  env.vars["AWS_DEFAULT_REGION"] = "us-east-2";
  EXPECT_EQ(fetch_aws_lambda_info(env, account), (AwsLambdaInfo{"arn:aws:lambda:us-east-2:123456789012:function:fn:3"}));
  // AWS_DEFAULT_REGION is still set, so the changed ARN shows that AWS_REGION wins.
  env.vars["AWS_REGION"] = "eu-central-1";
  EXPECT_EQ(fetch_aws_lambda_info(env, account)->arn, "arn:aws:lambda:eu-central-1:123456789012:function:fn:3");
  // The byte 0xFF cannot occur in UTF-8. The error must show it escaped, not raw.
  env.vars["AWS_LAMBDA_FUNCTION_VERSION"] = "v\xFF";
  EXPECT_EQ(fetch_aws_lambda_info(env, account), fail("environment variable was not valid unicode: \"v\\xFF\""));
  env.vars["AWS_LAMBDA_FUNCTION_VERSION"] = "$LATEST";
  EXPECT_EQ(fetch_aws_lambda_info(env, []() -> Result<std::string> { return fail("no credentials"); }),
            fail("no credentials"));
  // A lookup that succeeds with an empty account is still refused, since the ARN would have a
  // blank account field.
  EXPECT_EQ(fetch_aws_lambda_info(env, []() -> Result<std::string> { return std::string(); }),
            fail("GetCallerIdentity reply holds no account"));
}

}  // namespace
}  // namespace korvel::assessment::aws
