#pragma once
// The AWS evidence of an assessment: the EC2 identity document, ECS metadata, the Lambda function and the
// signed-but-unsent STS GetCallerIdentity headers.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"

namespace korvel::assessment::aws {

struct AwsEc2Metadata {
  std::string instance_identity_document;            // Base64 (standard, padded) of the document as received
  std::string instance_identity_document_signature;  // as received
  friend bool operator==(const AwsEc2Metadata&, const AwsEc2Metadata&) = default;
};

struct AwsEcsMetadata {
  std::string container_metadata;  // Base64 of the container metadata response
  std::string task_metadata;       // Base64 of the task metadata response
  friend bool operator==(const AwsEcsMetadata&, const AwsEcsMetadata&) = default;
};

struct AwsLambdaInfo {
  std::string arn;
  friend bool operator==(const AwsLambdaInfo&, const AwsLambdaInfo&) = default;
};

struct StsGetCallerIdentityRequestParameters {
  // The headers signing added, by name; the values hold the signature and maybe a session token.
  std::map<std::string, std::string> headers;
  std::string region;
  friend bool operator==(const StsGetCallerIdentityRequestParameters&,
                         const StsGetCallerIdentityRequestParameters&) = default;
};

struct AwsAssessment {
  std::optional<AwsEc2Metadata> ec2;
  std::optional<AwsEcsMetadata> ecs;
  std::optional<AwsLambdaInfo> lambda;
  std::optional<StsGetCallerIdentityRequestParameters> sts_get_caller_identity;
  friend bool operator==(const AwsAssessment&, const AwsAssessment&) = default;
};

nlohmann::ordered_json to_json(const AwsEc2Metadata& value);
nlohmann::ordered_json to_json(const AwsEcsMetadata& value);
nlohmann::ordered_json to_json(const AwsLambdaInfo& value);
nlohmann::ordered_json to_json(const StsGetCallerIdentityRequestParameters& value);
// The EC2 members are flattened into the object; absent members are left out.
nlohmann::ordered_json to_json(const AwsAssessment& value);

// Readers of the JSON forms ("struct AwsEc2Metadata", ... in their messages); nothing here reads them.
[[nodiscard]] Result<AwsEc2Metadata> aws_ec2_metadata_from_json(std::string_view text);
[[nodiscard]] Result<AwsEcsMetadata> aws_ecs_metadata_from_json(std::string_view text);
[[nodiscard]] Result<AwsLambdaInfo> aws_lambda_info_from_json(std::string_view text);
[[nodiscard]]
Result<StsGetCallerIdentityRequestParameters> sts_get_caller_identity_request_parameters_from_json(std::string_view text);

std::string debug_string(const AwsEc2Metadata& value);
std::string debug_string(const AwsEcsMetadata& value);
std::string debug_string(const AwsLambdaInfo& value);
// Header values show as "**REDACTED**".
std::string debug_string(const StsGetCallerIdentityRequestParameters& value);
std::string debug_string(const AwsAssessment& value);

}  // namespace korvel::assessment::aws
