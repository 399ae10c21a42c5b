#pragma once
// The Kerberos attested document: the gathering interface and the reading of the document's expiry.

#include <cstdint>

#include "assessment/korvel_edge/kerberos_assessment.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment {

class KerberosAssessmentGathering {
 public:
  virtual ~KerberosAssessmentGathering() = default;
  [[nodiscard]] virtual Result<KerberosAssessment> get() const = 0;
};

// The integer "expiresAt" (seconds since 1970) of the Base64 JSON `document`; anything but an
// integer in the signed 64-bit range gives "No field 'expiresAt' in decoded JSON".
[[nodiscard]] Result<std::int64_t> kerberos_document_expires_at(const KerberosAssessment& assessment);

}  // namespace korvel::assessment
