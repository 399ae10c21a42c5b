/*
 * Writes the attested pair out as JSON for the assessment and as a compact debug record, copying
 * both strings as they stand without decoding the document.
 */
#include "assessment/korvel_edge/kerberos_assessment.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment {

nlohmann::ordered_json to_json(const KerberosAssessment& assessment) {
  // Insertion order is kept, so document precedes signature.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["document"] = assessment.document;
  j["signature"] = assessment.signature;
  return j;
}

std::string debug_string(const KerberosAssessment& assessment) {
  return debug::Node::record("KerberosAssessment",
                             {{"document", debug::str(assessment.document)}, {"signature", debug::str(assessment.signature)}})
      .compact();
}

}  // namespace korvel::assessment
