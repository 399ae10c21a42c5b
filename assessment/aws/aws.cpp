/*
 * Converts the AWS evidence records to JSON, back from JSON, and to debug text. The readers
 * describe their fields to a shared record reader, which fills a local record that is returned if
 * reading succeeds. The writers for the single records use the same keys as those readers, so each
 * of these records can make the round trip. The combined assessment has a writer but no reader,
 * and its EC2 part is laid out differently from the others.
 */
#include "assessment/aws/aws.hpp"

#include "support/debug/debug.hpp"
#include "assessment/detail/record_reader.hpp"

namespace korvel::assessment::aws {

using nlohmann::ordered_json;

ordered_json to_json(const AwsEc2Metadata& value) {
  ordered_json j = ordered_json::object();
  j["instanceIdentityDocument"] = value.instance_identity_document;
  j["instanceIdentityDocumentSignature"] = value.instance_identity_document_signature;
  return j;
}

ordered_json to_json(const AwsEcsMetadata& value) {
  ordered_json j = ordered_json::object();
  j["containerMetadata"] = value.container_metadata;
  j["taskMetadata"] = value.task_metadata;
  return j;
}

ordered_json to_json(const AwsLambdaInfo& value) {
  ordered_json j = ordered_json::object();
  j["arn"] = value.arn;
  return j;
}

ordered_json to_json(const StsGetCallerIdentityRequestParameters& value) {
  ordered_json headers = ordered_json::object();
  // Copied in map order, so the header names come out sorted whatever order they were added in.
  for (const auto& [name, v] : value.headers) headers[name] = v;
  ordered_json j = ordered_json::object();
  j["headers"] = std::move(headers);
  j["region"] = value.region;
  return j;
}

ordered_json to_json(const AwsAssessment& value) {
  ordered_json j = ordered_json::object();
  // Written by hand instead of through the EC2 overload, because these two keys belong in the
  // outer object. The key names therefore occur here, in that overload and in the reader, and must
  // be changed together.
  if (value.ec2) {
    j["instanceIdentityDocument"] = value.ec2->instance_identity_document;
    j["instanceIdentityDocumentSignature"] = value.ec2->instance_identity_document_signature;
  }
  // Absent parts add no key at all, so an assessment with no evidence is {} and never contains a
  // null.
  if (value.ecs) j["ecs"] = to_json(*value.ecs);
  if (value.lambda) j["lambda"] = to_json(*value.lambda);
  if (value.sts_get_caller_identity) j["stsGetCallerIdentity"] = to_json(*value.sts_get_caller_identity);
  return j;
}

Result<AwsEc2Metadata> aws_ec2_metadata_from_json(std::string_view text) {
  AwsEc2Metadata out;
  // The field descriptions refer to the members of out, so a successful read leaves the values
  // there. The second argument is the name used in type errors, as in "expected struct
  // AwsEc2Metadata".
  auto r = detail::read_text_record(
      text, "struct AwsEc2Metadata",
      {detail::text_field("instanceIdentityDocument", out.instance_identity_document),
       detail::text_field("instanceIdentityDocumentSignature", out.instance_identity_document_signature)});
  // A failed read returns the error alone, so a partly filled record never reaches the caller.
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<AwsEcsMetadata> aws_ecs_metadata_from_json(std::string_view text) {
  AwsEcsMetadata out;
  auto r = detail::read_text_record(text, "struct AwsEcsMetadata",
                                    {detail::text_field("containerMetadata", out.container_metadata),
                                     detail::text_field("taskMetadata", out.task_metadata)});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<AwsLambdaInfo> aws_lambda_info_from_json(std::string_view text) {
  AwsLambdaInfo out;
  auto r = detail::read_text_record(text, "struct AwsLambdaInfo", {detail::text_field("arn", out.arn)});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<StsGetCallerIdentityRequestParameters> sts_get_caller_identity_request_parameters_from_json(std::string_view text) {
  StsGetCallerIdentityRequestParameters out;
  auto r = detail::read_text_record(text, "struct StsGetCallerIdentityRequestParameters",
                                    {json::required("headers", out.headers, json::read_string_map),
                                     detail::text_field("region", out.region)});
  if (!r) return fail(std::move(r).error());
  return out;
}

std::string debug_string(const AwsEc2Metadata& value) {
  return debug::Node::record(
             "AwsEc2Metadata",
             {{"instance_identity_document", debug::str(value.instance_identity_document)},
              {"instance_identity_document_signature", debug::str(value.instance_identity_document_signature)}})
      .compact();
}

std::string debug_string(const AwsEcsMetadata& value) {
  return debug::Node::record("AwsEcsMetadata", {{"container_metadata", debug::str(value.container_metadata)},
                                                {"task_metadata", debug::str(value.task_metadata)}})
      .compact();
}

std::string debug_string(const AwsLambdaInfo& value) {
  return debug::Node::record("AwsLambdaInfo", {{"arn", debug::str(value.arn)}}).compact();
}

std::string debug_string(const StsGetCallerIdentityRequestParameters& value) {
  std::vector<std::pair<debug::Node, debug::Node>> headers;
  // Takes just the name from each entry, so the header value never enters the debug tree. Names
  // stay visible to show which headers were signed.
  for (const auto& entry : value.headers) headers.emplace_back(debug::str(entry.first), debug::str("**REDACTED**"));
  return debug::Node::record("StsGetCallerIdentityRequestParameters",
                             {{"headers", debug::Node::map(std::move(headers))}, {"region", debug::str(value.region)}})
      .compact();
}

std::string debug_string(const AwsAssessment& value) {
  // Goes through the overloads above, so the STS headers keep their redaction when printed as part
  // of the whole assessment.
  auto show = [](const auto& v) { return debug::Node::raw(debug_string(v)); };
  return debug::Node::record("AwsAssessment",
                             {{"ec2", debug::optional_of(value.ec2, show)},
                              {"ecs", debug::optional_of(value.ecs, show)},
                              {"lambda", debug::optional_of(value.lambda, show)},
                              {"sts_get_caller_identity", debug::optional_of(value.sts_get_caller_identity, show)}})
      .compact();
}

}  // namespace korvel::assessment::aws
