#include "assessment/aws/lambda.hpp"

namespace korvel::assessment::aws {
namespace {

Result<std::string> variable(const helper::EnvironmentSource& environment, std::string_view name) {
  helper::EnvironmentValue v = environment.lookup(name);
  switch (v.state) {
    case helper::EnvironmentValue::State::kText: return v.text;
    case helper::EnvironmentValue::State::kNotUnicode: return fail("environment variable was not valid unicode");
    case helper::EnvironmentValue::State::kAbsent: break;
  }
  return fail("environment variable not found");
}

}  // namespace

std::string lambda_function_arn(std::string function_name, std::string version, std::string region,
                                std::string account) {
  std::string arn = "arn:aws:lambda:" + region + ":" + account + ":function:" + function_name;
  if (version != "$LATEST") arn += ":" + version;
  return arn;
}

Result<AwsLambdaInfo> fetch_aws_lambda_info(const helper::EnvironmentSource& environment,
                                            const CallerAccountLookup& account) {
  auto name = variable(environment, "AWS_LAMBDA_FUNCTION_NAME");
  if (!name) return fail(name.error());
  auto version = variable(environment, "AWS_LAMBDA_FUNCTION_VERSION");
  if (!version) return fail(version.error());
  auto region = variable(environment, "AWS_REGION");
  if (!region) region = variable(environment, "AWS_DEFAULT_REGION");
  if (!region) return fail(region.error());
  auto id = account();
  if (!id) return fail(id.error());
  if (id->empty()) return fail("GetCallerIdentity reply holds no account");
  return AwsLambdaInfo{lambda_function_arn(std::move(*name), std::move(*version), std::move(*region), std::move(*id))};
}

}  // namespace korvel::assessment::aws
