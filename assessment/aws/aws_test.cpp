/*
 * Checks that the four AWS records survive being written and read back, and that bad input gives
 * exact error messages. Each reader is wrapped in a lambda with a common signature, so one table
 * can drive them all.
 */
#include "assessment/aws/aws.hpp"

#include <gtest/gtest.h>

namespace korvel::assessment::aws {
namespace {

TEST(AwsRecordReaders, RoundTripAndMessages) {
  const AwsAssessment all{AwsEc2Metadata{"ZG9j", "sig"}, AwsEcsMetadata{"c", "t"}, AwsLambdaInfo{"arn:aws:lambda:x"},
                          StsGetCallerIdentityRequestParameters{{{"authorization", "a"}, {"x-amz-date", "d"}}, "eu-west-1"}};
  // Compares whole records, so a key spelled differently in the writer and the reader would show
  // up here.
  EXPECT_EQ(aws_ec2_metadata_from_json(to_json(*all.ec2).dump()).value(), *all.ec2);
  EXPECT_EQ(aws_ecs_metadata_from_json(to_json(*all.ecs).dump()).value(), *all.ecs);
  EXPECT_EQ(aws_lambda_info_from_json(to_json(*all.lambda).dump()).value(), *all.lambda);
  EXPECT_EQ(sts_get_caller_identity_request_parameters_from_json(to_json(*all.sts_get_caller_identity).dump()).value(),
            *all.sts_get_caller_identity);

  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing and so convert
    // to it.
    Result<void> (*read)(std::string_view);
    const char* text;
    const char* expected;
  };
  // Drops the value and keeps the error, which gives readers with different result types the same
  // return type.
  auto ec2 = [](std::string_view t) -> Result<void> {
    auto r = aws_ec2_metadata_from_json(t);
    return r ? Result<void>() : fail(r.error());
  };
  auto ecs = [](std::string_view t) -> Result<void> {
    auto r = aws_ecs_metadata_from_json(t);
    return r ? Result<void>() : fail(r.error());
  };
  auto lambda = [](std::string_view t) -> Result<void> {
    auto r = aws_lambda_info_from_json(t);
    return r ? Result<void>() : fail(r.error());
  };
  auto sts = [](std::string_view t) -> Result<void> {
    auto r = sts_get_caller_identity_request_parameters_from_json(t);
    return r ? Result<void>() : fail(r.error());
  };
  const Case cases[] = {
      {lambda, R"("x")", "invalid type: string \"x\", expected struct AwsLambdaInfo at line 1 column 3"},
      {ec2, "5", "invalid type: integer `5`, expected struct AwsEc2Metadata at line 1 column 1"},
      {ecs, "null", "invalid type: null, expected struct AwsEcsMetadata at line 1 column 4"},
      {sts, "true", "invalid type: boolean `true`, expected struct StsGetCallerIdentityRequestParameters at line 1 column 4"},
      {lambda, "{}", "missing field `arn` at line 1 column 2"},
      {ecs, R"({"containerMetadata":"c"})", "missing field `taskMetadata` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace korvel::assessment::aws
