#include "assessment/korvel_edge/kerberos_assessment.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment {

nlohmann::ordered_json to_json(const KerberosAssessment& assessment) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["document"] = assessment.document;
  j["signature"] = assessment.signature;
  return j;
}

std::string debug_string(const KerberosAssessment& assessment) {
  using detail::debug_quote;
  return detail::record_debug("KerberosAssessment",
                              {{"document", debug_quote(assessment.document)}, {"signature", debug_quote(assessment.signature)}});
}

}  // namespace korvel::assessment
