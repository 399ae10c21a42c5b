#include "types/signature.hpp"

#include "support/json/read_helpers.hpp"

namespace korvel::types {

std::string_view aws_signature_version_display(AwsSignatureVersion v) {
  return v == AwsSignatureVersion::V4 ? "V4" : "V4a";
}

namespace {

constexpr std::string_view kKinds[] = {"aws"};
constexpr std::string_view kVersions[] = {"4", "4a"};
constexpr json::Field kAwsFields[] = {{"version"},     {"serviceName"},     {"region"},
                                      {"accessKeyId"}, {"secretAccessKey"}, {"sessionToken"}};
constexpr std::string_view kAwsExpected = "struct variant SignatureKind::Aws";

json::Read<void> read_aws_field(AwsSignature& aws, std::size_t i, json::Deserializer& v) {
  switch (i) {
    case 0: {
      auto index = json::read_unit_enum(v, kVersions);
      if (!index) return json::read_fail(std::move(index).error());
      aws.version = *index == 0 ? AwsSignatureVersion::V4 : AwsSignatureVersion::V4a;
      return {};
    }
    case 1:
    case 2: {
      auto s = v.string("a string");
      if (!s) return json::read_fail(std::move(s).error());
      (i == 1 ? aws.service_name.name : aws.region) = std::move(*s);
      return {};
    }
    default: {
      auto r = deserialize_resolvable_value(v);
      if (!r) return json::read_fail(std::move(r).error());
      (i == 3 ? aws.access_key_id : i == 4 ? aws.secret_access_key : aws.session_token) = std::move(*r);
      return {};
    }
  }
}

}  // namespace

json::Read<SignatureKind> deserialize_signature_kind(json::Deserializer& d) {
  SignatureKind out;
  auto field = [&](std::size_t i, json::Deserializer& v) { return read_aws_field(out.aws, i, v); };
  auto r = d.enumeration(kKinds, [&](std::size_t, json::VariantAccess& variant) {
    return variant.struct_variant(
        kAwsExpected, [&](json::SeqAccess& s) { return json::visit_record_seq(s, kAwsExpected, kAwsFields, field); },
        [&](json::MapAccess& m) { return json::visit_record_map(m, kAwsFields, field); });
  });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace korvel::types
