/*
 * Fetches the ECS container metadata and then the task metadata, and returns both bodies in
 * Base64. It is all or nothing: the first failure is logged as a warning and returned.
 */
#include "assessment/aws/ecs.hpp"

#include "assessment/metadata.hpp"
#include "support/log/log.hpp"
#include "support/text/base64.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment::aws {
namespace {

constexpr std::string_view kTarget = "korvel_assessment::aws";
// Given to each fetch separately, so the two requests do not share one limit.
constexpr std::uint64_t kTimeoutMs = 200;

// The body is encoded as received, without being parsed. A bad URL fails before any request is
// made.
Result<std::string> get_base64(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  MetadataRequest request;
  request.method = "GET";
  request.url = parsed->href();
  auto body = fetch_metadata_url(request, kTimeoutMs);
  if (!body) return fail(std::move(body).error());
  return text::base64_encode(*body);
}

}  // namespace

Result<AwsEcsMetadata> fetch_aws_ecs_metadata(const std::string& container_metadata_uri) {
  log::info(kTarget, "Getting AWS ECS assessment.");
  if (container_metadata_uri.empty()) {
    std::string text = "Failed to get AWS ECS assessment: ECS container metadata URI is empty";
    log::warn(kTarget, "{}", text);
    return fail(text);
  }
  std::string task_uri = container_metadata_uri + "/task";
  auto container = get_base64(container_metadata_uri);
  if (!container) {
    log::warn(kTarget, "Failed to get AWS ECS assessment: {}", container.error().message());
    return fail(std::move(container).error());
  }
  // Runs only after the container fetch has succeeded; if this one fails, the container result is
  // dropped.
  auto task = get_base64(task_uri);
  if (!task) {
    log::warn(kTarget, "Failed to get AWS ECS assessment: {}", task.error().message());
    return fail(std::move(task).error());
  }
  return AwsEcsMetadata{std::move(*container), std::move(*task)};
}

}  // namespace korvel::assessment::aws
