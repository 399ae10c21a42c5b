#pragma once
// The signed but unsent STS GetCallerIdentity request: AWS credentials found on the host (the ECS
// container-credentials endpoint, the environment, or the instance role) sign a POST to the regional STS
// endpoint; only the signed headers and the region are kept. Nothing is sent to STS.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assessment/aws/aws.hpp"
#include "assessment/aws/gatherer.hpp"
#include "assessment/helper/environment.hpp"
#include "assessment/helper/params.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::aws {

// What every credential source yields. Deliberately without a debug form: it holds the secret key.
struct AwsSigningCredentials {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct StsSettings {
  std::string ecs_credentials_endpoint = "http://169.254.170.2";
  std::string aws_service_domain = "amazonaws.com";
  std::uint64_t ecs_timeout_ms = 200;  // longer only in tests
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

// "/2024-04-11/meta-data/placement/region" and "/2024-04-11/meta-data/iam/security-credentials".
const std::string& imds_region_path();
const std::string& imds_security_credentials_path();

// AWS_DEFAULT_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (required), AWS_SESSION_TOKEN (optional).
[[nodiscard]] Result<AwsSigningCredentials> read_aws_env_credentials(const helper::EnvironmentSource& environment);

// The text member `name`, or "Unable to extract field from JSON.".
[[nodiscard]] Result<std::string> extract_json_field(const nlohmann::json& value, std::string_view name);

// Signs POST https://sts.<region>.<domain> with the GetCallerIdentity body at the clock's time.
[[nodiscard]]
Result<StsGetCallerIdentityRequestParameters> sign_sts_get_caller_identity(const AwsSigningCredentials& credentials,
                                                                           const StsSettings& settings);

// Errors begin "Unable to generate AWS STS GetCallerIdentity request parameters: ".
[[nodiscard]]
Result<StsGetCallerIdentityRequestParameters> generate_sts_request_parameters(
    const helper::EnvironmentSource& environment, const helper::AssessmentGatheringParameters& parameters,
    const AwsAssessmentGatherer& gatherer, const StsSettings& settings = {});

}  // namespace korvel::assessment::aws
