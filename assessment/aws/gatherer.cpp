/*
 * Gathers the EC2 evidence in three requests that must go in this order: a session token, then the
 * identity document and its signature, both read with that token. The first failure ends the run.
 */
#include "assessment/aws/gatherer.hpp"

#include "assessment/aws/imds.hpp"
#include "support/log/log.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::aws {

namespace {
constexpr const char* kTarget = "korvel_assessment::aws";

// Copies the cause's message into a new error instead of nesting it, so callers see one flat text,
// the same as the one logged.
Error ec2_failure(const Error& cause) {
  std::string text = "Failed to get AWS EC2 assessment: " + cause.message();
  log::warn(kTarget, "{}", text);
  return Error(std::move(text));
}
}  // namespace

Result<AwsEc2Metadata> AwsAssessmentGatherer::fetch_aws_ec2_metadata() const {
  log::info(kTarget, "Getting AWS EC2 assessment.");
  auto token = fetch_imds_token(imds_host_, {}, timeout_ms_);
  if (!token) return fail(ec2_failure(token.error()));
  auto document = fetch_ec2_metadata_path(imds_host_, "/latest/dynamic/instance-identity/document", *token, timeout_ms_);
  if (!document) return fail(ec2_failure(document.error()));
  std::string encoded = text::base64_encode(*document);
  // Unlike the document, the signature is not encoded again.
  auto signature = fetch_ec2_metadata_path(imds_host_, "/latest/dynamic/instance-identity/signature", *token, timeout_ms_);
  if (!signature) return fail(ec2_failure(signature.error()));
  return AwsEc2Metadata{std::move(encoded), std::move(*signature)};
}

}  // namespace korvel::assessment::aws
