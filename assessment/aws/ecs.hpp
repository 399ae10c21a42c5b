#pragma once
// Amazon ECS evidence: the container and task metadata of the container the client runs in.

#include <string>

#include "assessment/aws/aws.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::aws {

// GET <uri> and <uri>/task (200 ms each), both bodies in Base64. An empty URI sends nothing and
// fails with "Failed to get AWS ECS assessment: ECS container metadata URI is empty".
[[nodiscard]] Result<AwsEcsMetadata> fetch_aws_ecs_metadata(const std::string& container_metadata_uri);

}  // namespace korvel::assessment::aws
