#include "assessment/kerberos.hpp"

#include <nlohmann/json.hpp>

#include "support/text/base64.hpp"

namespace korvel::assessment {

Result<std::int64_t> kerberos_document_expires_at(const KerberosAssessment& assessment) {
  auto decoded = text::base64_decode(assessment.document);
  if (!decoded) return fail("Invalid Base64 in the attested document");
  nlohmann::json doc = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("Invalid JSON in the attested document");
  const char* missing = "No field 'expiresAt' in decoded JSON";
  if (!doc.is_object()) return fail(missing);
  auto it = doc.find("expiresAt");
  if (it == doc.end()) return fail(missing);
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
    return std::int64_t(it->get<std::uint64_t>());
  }
  return fail(missing);
}

}  // namespace korvel::assessment
