/*
 * Reads the expiry time out of an attested document by decoding its Base64, parsing the JSON and
 * looking up one top-level member.
 */
#include "assessment/kerberos.hpp"

#include "support/json/reader.hpp"

#include "support/text/base64.hpp"

namespace korvel::assessment {

Result<std::int64_t> kerberos_document_expires_at(const KerberosAssessment& assessment) {
  auto decoded = text::base64_decode(assessment.document);
  if (!decoded) return fail("Invalid Base64 in the attested document");
  auto doc = json::parse_content(*decoded);
  if (!doc) return fail(doc.error().text());
  // Shared by a non-object, an absent key and an unfitting value, so callers cannot tell these
  // apart.
  const char* missing = "No field 'expiresAt' in decoded JSON";
  if (doc->kind != json::Content::Kind::Map) return fail(missing);
  const json::Content* value = nullptr;
  for (const auto& [key, member] : doc->map) {
    if (key == "expiresAt") value = &member;  // of a key given twice the last one counts
  }
  if (value == nullptr) return fail(missing);
  if (value->kind == json::Content::Kind::I64) return value->i64;
  // 9223372036854775807 still fits; one more is refused instead of turning negative.
  if (value->kind == json::Content::Kind::U64 && value->u64 <= std::uint64_t(INT64_MAX)) return std::int64_t(value->u64);
  return fail(missing);
}

}  // namespace korvel::assessment
