#pragma once
// The AWS evidence gatherer: the EC2 instance identity document and its signature.

#include <cstdint>
#include <memory>
#include <string>

#include "assessment/aws/aws.hpp"
#include "assessment/aws/imds.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::aws {

class AwsAssessmentGathering {
 public:
  virtual ~AwsAssessmentGathering() = default;
  [[nodiscard]] virtual Result<AwsEc2Metadata> fetch_aws_ec2_metadata() const = 0;
};

class AwsAssessmentGatherer : public AwsAssessmentGathering {
 public:
  explicit AwsAssessmentGatherer(std::string imds_host = "169.254.169.254", std::uint64_t timeout_ms = kImdsTimeoutMs)
      : imds_host_(std::move(imds_host)), timeout_ms_(timeout_ms) {}

  const std::string& imds_host() const { return imds_host_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // A new token, the document (Base64 of its bytes) and the signature (as received). Any failure gives
  // "Failed to get AWS EC2 assessment: <cause>", logged at WARN.
  [[nodiscard]] Result<AwsEc2Metadata> fetch_aws_ec2_metadata() const override;

 private:
  std::string imds_host_;
  std::uint64_t timeout_ms_;
};

}  // namespace korvel::assessment::aws
