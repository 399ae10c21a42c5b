/*
 * Builds the ARN of the running Lambda function from environment variables and an account number.
 * The account comes from a callback, for which sts_caller_account can serve: it signs a
 * GetCallerIdentity request with the environment's credentials, sends it to STS and cuts the
 * account out of the XML reply. Each step returns its error at once, so later steps run only on
 * complete input.
 */
#include "assessment/aws/lambda.hpp"

#include "assessment/aws/sts.hpp"
#include "support/debug/debug.hpp"
#include "support/http/client.hpp"

namespace korvel::assessment::aws {
namespace {

// Keeps an absent variable apart from one that is not Unicode; the second error quotes the value
// so that the odd bytes can be seen.
Result<std::string> variable(const helper::EnvironmentSource& environment, std::string_view name) {
  helper::EnvironmentValue v = environment.lookup(name);
  switch (v.state) {
    case helper::EnvironmentValue::State::kText: return v.text;
    case helper::EnvironmentValue::State::kNotUnicode:
      return fail("environment variable was not valid unicode: " + debug::quote(v.text));
    case helper::EnvironmentValue::State::kAbsent: break;
  }
  return fail("environment variable not found");
}

}  // namespace

Result<std::string> caller_identity_account(std::string_view reply) {
  constexpr std::string_view open = "<Account>";
  constexpr std::string_view close = "</Account>";
  auto begin = reply.find(open);
  if (begin == std::string_view::npos) return fail("GetCallerIdentity reply holds no account");
  // Moves past the opening tag. For "<Account>123</Account>" begin becomes 9 and end is 12, so
  // three characters are taken. For "<Account></Account>" both are 9, which counts as no account.
  begin += open.size();
  auto end = reply.find(close, begin);
  if (end == std::string_view::npos || end == begin) return fail("GetCallerIdentity reply holds no account");
  return std::string(reply.substr(begin, end - begin));
}

Result<std::string> sts_caller_account(const helper::EnvironmentSource& environment) {
  auto credentials = read_aws_env_credentials(environment);
  if (!credentials) return fail(std::move(credentials).error());
  // Default settings: the standard AWS domain and the system clock.
  StsSettings settings;
  auto signed_headers = sign_sts_get_caller_identity(*credentials, settings);
  if (!signed_headers) return fail(std::move(signed_headers).error());
  http::Request request;
  request.method = "POST";
  // The host must be the one that was signed, built there from the same region and domain, or STS
  // rejects the signature.
  request.url = "https://sts." + credentials->region + "." + settings.aws_service_domain + "/";
  for (const auto& [name, value] : signed_headers->headers) request.headers.push_back({name, value});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  // Must stay byte for byte the payload signed in sts.cpp, because the signature covers its hash.
  request.body = "Action=GetCallerIdentity&Version=2011-06-15";
  request.proxy = http::ProxySetting::from_environment();
  auto reply = http::fetch(request);
  if (!reply) return fail(std::move(reply).error());
  if (!reply->success()) return fail("GetCallerIdentity failed with status " + http::status_text(reply->status));
  return caller_identity_account(reply->body);
}

std::string lambda_function_arn(std::string function_name, std::string version, std::string region,
                                std::string account) {
  std::string arn = "arn:aws:lambda:" + region + ":" + account + ":function:" + function_name;
  if (version != "$LATEST") arn += ":" + version;
  return arn;
}

Result<AwsLambdaInfo> fetch_aws_lambda_info(const helper::EnvironmentSource& environment,
                                            const CallerAccountLookup& account) {
  auto name = variable(environment, "AWS_LAMBDA_FUNCTION_NAME");
  if (!name) return fail(std::move(name).error());
  auto version = variable(environment, "AWS_LAMBDA_FUNCTION_VERSION");
  if (!version) return fail(std::move(version).error());
  auto region = variable(environment, "AWS_REGION");
  // A value that is not Unicode also leads to the fallback. If both fail, the error of the second
  // is reported.
  if (!region) region = variable(environment, "AWS_DEFAULT_REGION");
  if (!region) return fail(std::move(region).error());
  // Asked last, since the lookup may go over the network and is wasted if a variable is missing.
  auto id = account();
  if (!id) return fail(std::move(id).error());
  // caller_identity_account never yields an empty text, but another lookup might.
  if (id->empty()) return fail("GetCallerIdentity reply holds no account");
  return AwsLambdaInfo{lambda_function_arn(std::move(*name), std::move(*version), std::move(*region), std::move(*id))};
}

}  // namespace korvel::assessment::aws
