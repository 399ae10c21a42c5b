/*
 * Reads a signature description from JSON into a SignatureKind. The enum's single variant, "aws",
 * is read through a table of rows that ties each JSON field to its reader and its place in the
 * result.
 */
#include "types/signature.hpp"

#include <array>

#include "support/json/read_helpers.hpp"

namespace korvel::types {

std::string_view aws_signature_version_display(AwsSignatureVersion v) {
  return v == AwsSignatureVersion::V4 ? "V4" : "V4a";
}

namespace {

constexpr std::string_view kKinds[] = {"aws"};
constexpr std::string_view kVersions[] = {"4", "4a"};
constexpr std::string_view kAwsExpected = "struct variant SignatureKind::Aws";

json::Read<AwsSignatureVersion> deserialize_aws_signature_version(json::Deserializer& d) {
  // The index is the position in kVersions, so reordering that list would swap the versions.
  auto index = json::read_unit_enum(d, kVersions);
  if (!index) return json::read_fail(std::move(index).error());
  return *index == 0 ? AwsSignatureVersion::V4 : AwsSignatureVersion::V4a;
}

std::array<json::Row, 6> aws_rows(AwsSignature& aws) {
  return {json::required("version", aws.version, deserialize_aws_signature_version),
          json::required("serviceName", aws.service_name.name, json::read_string),
          json::required("region", aws.region, json::read_string),
          json::required("accessKeyId", aws.access_key_id, deserialize_resolvable_value),
          json::required("secretAccessKey", aws.secret_access_key, deserialize_resolvable_value),
          json::required("sessionToken", aws.session_token, deserialize_resolvable_value)};
}

}  // namespace

json::Read<SignatureKind> deserialize_signature_kind(json::Deserializer& d) {
  SignatureKind out;
  // The rows refer to fields of out, so out must exist before them and outlive the read.
  const auto rows = aws_rows(out.aws);
  // The variant index is ignored because kKinds has one name; a second name would need a branch
  // here.
  auto r = d.enumeration(kKinds, [&](std::size_t, json::VariantAccess& variant) {
    // The fields may come as a sequence or as a map, and both forms use the same rows.
    return variant.struct_variant(
        kAwsExpected, [&](json::SeqAccess& s) { return json::visit_record_seq(s, kAwsExpected, rows); },
        [&](json::MapAccess& m) { return json::visit_record_map(m, rows); });
  });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace korvel::types
