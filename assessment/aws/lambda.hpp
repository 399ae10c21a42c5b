#pragma once
// AWS Lambda evidence: the ARN of the function the client runs in.

#include <functional>
#include <string>
#include <string_view>

#include "assessment/aws/aws.hpp"
#include "assessment/helper/environment.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::aws {

// "arn:aws:lambda:<region>:<account>:function:<name>", then ":<version>" unless it is "$LATEST".
std::string lambda_function_arn(std::string function_name, std::string version, std::string region,
                                std::string account);

// The account of the credentials the AWS configuration chain finds (STS GetCallerIdentity).
using CallerAccountLookup = std::function<Result<std::string>()>;

// The "Account" of a GetCallerIdentity reply (XML).
[[nodiscard]] Result<std::string> caller_identity_account(std::string_view reply);

// GetCallerIdentity sent to STS of the region, signed with the credentials of the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN; the Lambda run time sets them).
[[nodiscard]] Result<std::string> sts_caller_account(const helper::EnvironmentSource& environment);

// Name and version from AWS_LAMBDA_FUNCTION_NAME and AWS_LAMBDA_FUNCTION_VERSION, the region from
// AWS_REGION else AWS_DEFAULT_REGION, the account from `account`.
[[nodiscard]]
Result<AwsLambdaInfo> fetch_aws_lambda_info(const helper::EnvironmentSource& environment,
                                            const CallerAccountLookup& account);

}  // namespace korvel::assessment::aws
