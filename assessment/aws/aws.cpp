#include "assessment/aws/aws.hpp"

#include "assessment/detail/debug_text.hpp"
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
  for (const auto& [name, v] : value.headers) headers[name] = v;
  ordered_json j = ordered_json::object();
  j["headers"] = std::move(headers);
  j["region"] = value.region;
  return j;
}

ordered_json to_json(const AwsAssessment& value) {
  ordered_json j = ordered_json::object();
  if (value.ec2) {
    j["instanceIdentityDocument"] = value.ec2->instance_identity_document;
    j["instanceIdentityDocumentSignature"] = value.ec2->instance_identity_document_signature;
  }
  if (value.ecs) j["ecs"] = to_json(*value.ecs);
  if (value.lambda) j["lambda"] = to_json(*value.lambda);
  if (value.sts_get_caller_identity) j["stsGetCallerIdentity"] = to_json(*value.sts_get_caller_identity);
  return j;
}

Result<AwsEc2Metadata> aws_ec2_metadata_from_json(std::string_view text) {
  static const json::Field kFields[] = {{"instanceIdentityDocument"}, {"instanceIdentityDocumentSignature"}};
  AwsEc2Metadata out;
  auto r = detail::read_text_record(text, "struct AwsEc2Metadata", kFields,
                                    {&out.instance_identity_document, &out.instance_identity_document_signature});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<AwsEcsMetadata> aws_ecs_metadata_from_json(std::string_view text) {
  static const json::Field kFields[] = {{"containerMetadata"}, {"taskMetadata"}};
  AwsEcsMetadata out;
  auto r = detail::read_text_record(text, "struct AwsEcsMetadata", kFields, {&out.container_metadata, &out.task_metadata});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<AwsLambdaInfo> aws_lambda_info_from_json(std::string_view text) {
  static const json::Field kFields[] = {{"arn"}};
  AwsLambdaInfo out;
  auto r = detail::read_text_record(text, "struct AwsLambdaInfo", kFields, {&out.arn});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<StsGetCallerIdentityRequestParameters> sts_get_caller_identity_request_parameters_from_json(std::string_view text) {
  static const json::Field kFields[] = {{"headers"}, {"region"}};
  StsGetCallerIdentityRequestParameters out;
  auto r = json::read_text(text, [&](json::Deserializer& d) -> json::Read<void> {
    return json::read_record(d, "struct StsGetCallerIdentityRequestParameters", kFields,
                             [&](std::size_t i, json::Deserializer& field) -> json::Read<void> {
                               if (i == 0) {
                                 auto headers = json::read_string_map(field);
                                 if (!headers) return json::read_fail(std::move(headers).error());
                                 out.headers = std::move(*headers);
                                 return {};
                               }
                               auto s = field.string();
                               if (!s) return json::read_fail(std::move(s).error());
                               out.region = std::move(*s);
                               return {};
                             });
  });
  if (!r) return fail(r.error().text());
  return out;
}

using detail::debug_quote;

std::string debug_string(const AwsEc2Metadata& value) {
  return detail::record_debug(
      "AwsEc2Metadata", {{"instance_identity_document", debug_quote(value.instance_identity_document)},
                         {"instance_identity_document_signature", debug_quote(value.instance_identity_document_signature)}});
}

std::string debug_string(const AwsEcsMetadata& value) {
  return detail::record_debug("AwsEcsMetadata", {{"container_metadata", debug_quote(value.container_metadata)},
                                                 {"task_metadata", debug_quote(value.task_metadata)}});
}

std::string debug_string(const AwsLambdaInfo& value) {
  return detail::record_debug("AwsLambdaInfo", {{"arn", debug_quote(value.arn)}});
}

std::string debug_string(const StsGetCallerIdentityRequestParameters& value) {
  return detail::record_debug(
      "StsGetCallerIdentityRequestParameters",
      {{"headers", detail::map_debug(value.headers, [](const std::string&) { return debug_quote("**REDACTED**"); })},
       {"region", debug_quote(value.region)}});
}

std::string debug_string(const AwsAssessment& value) {
  auto show = [](const auto& v) { return debug_string(v); };
  return detail::record_debug("AwsAssessment",
                              {{"ec2", detail::optional_debug(value.ec2, show)},
                               {"ecs", detail::optional_debug(value.ecs, show)},
                               {"lambda", detail::optional_debug(value.lambda, show)},
                               {"sts_get_caller_identity", detail::optional_debug(value.sts_get_caller_identity, show)}});
}

}  // namespace korvel::assessment::aws
