/*
 * Finds AWS credentials and signs a GetCallerIdentity request with them, returning the headers and
 * region without sending anything to STS. generate_sts_request_parameters picks the source: the
 * container endpoint for ECS Fargate, otherwise the environment and then the instance role. All
 * sources yield the same AwsSigningCredentials, so signing does not depend on where they came
 * from. The signing step can also be called alone with credentials already at hand.
 */
#include "assessment/aws/sts.hpp"

#include "assessment/aws/imds.hpp"
#include "assessment/metadata.hpp"
#include "support/json/read_helpers.hpp"
#include "support/url/url.hpp"
#include "types/signing/sigv4.hpp"

namespace korvel::assessment::aws {

namespace {

constexpr const char* kPrefix = "Unable to generate AWS STS GetCallerIdentity request parameters: ";
// The payload covered by the signature. Whoever sends the request must use exactly this text as
// its body.
constexpr const char* kBody = "Action=GetCallerIdentity&Version=2011-06-15";

// The reply of the container endpoint. Only the key, the secret and the token go on to signing;
// the role ARN and the expiry are read as part of the record.
struct EcsContainerCredentials {
  std::string role_arn;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> token;
  std::string expiration;
};

// All members but Token are required, so a reply lacking, say, Expiration is an error even though
// signing does not use it.
json::Read<EcsContainerCredentials> read_ecs_credentials(json::Deserializer& d) {
  EcsContainerCredentials out;
  auto r = json::read_record(d, "struct EcsContainerCredentials",
                             {json::required("RoleArn", out.role_arn, json::read_string),
                              json::required("AccessKeyId", out.access_key_id, json::read_string),
                              json::required("SecretAccessKey", out.secret_access_key, json::read_string),
                              json::optional("Token", out.token, json::read_optional_string),
                              json::required("Expiration", out.expiration, json::read_string)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

Result<AwsSigningCredentials> fetch_ecs_container_credentials(const types::AwsEnvironmentVariablesArgs& aws,
                                                              const StsSettings& settings) {
  // The steps sit in a lambda so that every early return passes through one place below, which
  // adds the common text to the reason.
  auto inner = [&]() -> Result<AwsSigningCredentials> {
    std::string url_text;
    // The relative form wins if both are set. It is appended to the endpoint as it stands, so it
    // has to bring its own leading slash, as in "/v2/credentials/x".
    if (aws.aws_container_credentials_relative_url) {
      url_text = settings.ecs_credentials_endpoint + *aws.aws_container_credentials_relative_url;
    } else if (aws.aws_container_credentials_full_url) {
      url_text = *aws.aws_container_credentials_full_url;
    } else {
      return fail("Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
    }
    auto url = url::Url::parse(url_text);
    if (!url) return fail(url.error().message());
    MetadataRequest request;
    request.url = url->href();
    auto body = fetch_metadata_url(request, settings.ecs_timeout_ms);
    if (!body) return fail(body.error().message());
    auto credentials = json::from_text<EcsContainerCredentials>(*body, read_ecs_credentials);
    if (!credentials) return fail(credentials.error().text());
    // AWS_REGION goes before AWS_DEFAULT_REGION. The endpoint's reply has no region, so without
    // either variable the credentials just fetched cannot be used.
    std::optional<std::string> region = aws.aws_region ? aws.aws_region : aws.aws_default_region;
    if (!region) return fail("No AWS region found in environment");
    return AwsSigningCredentials{std::move(*region), std::move(credentials->access_key_id),
                                 std::move(credentials->secret_access_key), std::move(credentials->token)};
  };
  auto result = inner();
  if (!result) {
    return fail("No metadata for STS role attestation found in ECS Fargate. Reason: " + result.error().message() + ")");
  }
  return result;
}

// Reads the instance role's credentials from the metadata service with one token for all three
// reads: the region, the role name, then that role's keys. The order matters for the last two,
// since the name is part of the final path.
Result<AwsSigningCredentials> fetch_imds_role_credentials(const AwsAssessmentGatherer& gatherer) {
  const std::string& host = gatherer.imds_host();
  const auto timeout = gatherer.timeout_ms();
  auto token = fetch_imds_token(host, {}, timeout);
  if (!token) return fail(std::move(token).error());
  auto region = fetch_ec2_metadata_path(host, imds_region_path(), *token, timeout);
  if (!region) return fail(std::move(region).error());
  auto role = fetch_ec2_metadata_path(host, imds_security_credentials_path(), *token, timeout);
  if (!role) return fail(std::move(role).error());
  // The whole body of the previous reply becomes the last path segment. With the reply "app-role"
  // the path ends in "/iam/security-credentials/app-role".
  auto body = fetch_ec2_metadata_path(host, imds_security_credentials_path() + "/" + *role, *token, timeout);
  if (!body) return fail(std::move(body).error());
  auto value = json::from_text<nlohmann::json>(*body, [](json::Deserializer& d) { return json::read_json_value(d); });
  if (!value) return fail(value.error().text());
  auto access_key_id = extract_json_field(*value, "AccessKeyId");
  if (!access_key_id) return fail(std::move(access_key_id).error());
  auto secret_access_key = extract_json_field(*value, "SecretAccessKey");
  if (!secret_access_key) return fail(std::move(secret_access_key).error());
  // Required here, unlike in the other two sources: role credentials are temporary, and AWS does
  // not accept them without their session token.
  auto session_token = extract_json_field(*value, "Token");
  if (!session_token) return fail(std::move(session_token).error());
  return AwsSigningCredentials{std::move(*region), std::move(*access_key_id), std::move(*secret_access_key),
                               std::move(*session_token)};
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and concurrent first calls are harmless.
const std::string& imds_region_path() {
  static const std::string path = std::string("/") + "2024-04-11" + "/meta-data/placement/region";
  return path;
}

const std::string& imds_security_credentials_path() {
  static const std::string path = std::string("/") + "2024-04-11" + "/meta-data/iam/security-credentials";
  return path;
}

Result<AwsSigningCredentials> read_aws_env_credentials(const helper::EnvironmentSource& environment) {
  AwsSigningCredentials out;
  // Pairs each variable with the field it fills. They are tried in this order, so if several are
  // missing the error names the first: with none set, AWS_DEFAULT_REGION.
  const std::pair<const char*, std::string*> required[] = {{"AWS_DEFAULT_REGION", &out.region},
                                                           {"AWS_ACCESS_KEY_ID", &out.access_key_id},
                                                           {"AWS_SECRET_ACCESS_KEY", &out.secret_access_key}};
  for (const auto& [name, slot] : required) {
    auto value = environment.lookup(name).unicode();
    if (!value) return fail(std::string("environment variable not found: ") + name);
    *slot = std::move(*value);
  }
  // May be absent: long-term keys have no session token.
  out.session_token = environment.lookup("AWS_SESSION_TOKEN").unicode();
  return out;
}

Result<std::string> extract_json_field(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find(std::string(name));
    // A member of another type, such as a number or null, gives the same error as a missing one.
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return fail("Unable to extract field from JSON.");
}

Result<StsGetCallerIdentityRequestParameters> sign_sts_get_caller_identity(const AwsSigningCredentials& credentials,
                                                                           const StsSettings& settings) {
  const std::string host = "sts." + credentials.region + "." + settings.aws_service_domain;
  const std::string uri = "https://" + host;
  // The region goes into the host: it must not change where the request points.
  auto url = url::Url::parse(uri);
  // Parses the URL back and accepts it only if the host is unchanged and nothing else has
  // appeared. "eu-west-1" gives "sts.eu-west-1.amazonaws.com" and passes. A region "a/b" would cut
  // the host to "sts.a", and "a@b" would turn "sts.a" into a user name and leave "b.amazonaws.com"
  // as the host; both are refused.
  if (!url || url->host_text() != host || url->path() != "/" || url->query() || url->fragment() || url->port() ||
      !url->username().empty() || !url->password().empty()) {
    return fail("Invalid signable request");
  }

  types::signing::SigningParams params;
  params.algorithm = types::signing::SigningAlgorithm::V4;
  params.identity = {credentials.access_key_id, credentials.secret_access_key, credentials.session_token, "Static"};
  params.region = credentials.region;
  params.service_name = "sts";
  // The time is part of what is signed, so a test that needs a repeatable signature passes its own
  // clock. A null clock means the system clock.
  params.time = settings.clock ? settings.clock->wall_now() : runtime::system_clock()->wall_now();

  types::signing::SignableRequest request;
  request.method = "POST";
  request.uri = uri;
  request.payload = kBody;

  auto signed_request = types::signing::sign_request(request, params);
  // The signer's own error is not passed on; callers see only this text.
  if (!signed_request) return fail("Signing STS request failed");
  StsGetCallerIdentityRequestParameters out;
  // Headers are stored by name, so if a name came twice the later value would stay.
  for (auto& header : signed_request->headers) out.headers[header.name] = std::move(header.value);
  out.region = credentials.region;
  return out;
}

Result<StsGetCallerIdentityRequestParameters> generate_sts_request_parameters(
    const helper::EnvironmentSource& environment, const helper::AssessmentGatheringParameters& parameters,
    const AwsAssessmentGatherer& gatherer, const StsSettings& settings) {
  // A Result needs a value or an error from the start; both branches below replace this one before
  // it is read.
  Result<AwsSigningCredentials> credentials = fail("");
  // On Fargate the container endpoint is the only source: if it fails, neither the environment nor
  // the instance role is tried.
  if (parameters.agent_proxy_deployment_model == types::AgentProxyDeploymentModel::EcsFargate) {
    credentials = fetch_ecs_container_credentials(parameters.aws_environment_vars, settings);
  } else {
    credentials = read_aws_env_credentials(environment);
    // The first error is dropped here. If the instance role fails as well, the message gives that
    // failure and not the missing variable.
    if (!credentials) credentials = fetch_imds_role_credentials(gatherer);
  }
  if (!credentials) return fail(kPrefix + credentials.error().message());
  auto signed_parameters = sign_sts_get_caller_identity(*credentials, settings);
  if (!signed_parameters) return fail(kPrefix + signed_parameters.error().message());
  return signed_parameters;
}

}  // namespace korvel::assessment::aws
